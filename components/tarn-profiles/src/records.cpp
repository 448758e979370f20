// Member tables of the stored profile records.
#include "tarn/profiles/records.hpp"

namespace tarn::profiles {

// Describes how each stored record maps to JSON, in one table per type that is built on first use
// and then shared. The unnamed tag argument only selects the overload.
const json::RecordSpec<StoredUserDataProfile>& record_spec(json::Tag<StoredUserDataProfile>) {
  using P = StoredUserDataProfile;
  // The order of the rows matters: members are written in it, and a profile given as an array is
  // read by it. omit_when_absent() applies to the row just before it.
  static const auto spec = json::RecordSpec<P>("StoredUserDataProfile")
                               .required("name", &P::name)
                               .with_default("location", &P::location)
                               .with_default("useDefaultFlags", &P::use_default_flags)
                               .omit_when_absent()
                               .with_default("icon", &P::icon)
                               .with_default("shortName", &P::short_name)
                               .with_default("extra", &P::extra);
  return spec;
}

const json::RecordSpec<StoredProfileAssociations>&
record_spec(json::Tag<StoredProfileAssociations>) {
  using A = StoredProfileAssociations;
  // Unknown members are ignored on reading, so renaming a key would silently drop what is already
  // saved under it.
  static const auto spec = json::RecordSpec<A>("StoredProfileAssociations")
                               .with_default("workspaces", &A::workspaces)
                               .omit_when_absent()
                               .with_default("empty_windows", &A::empty_windows)
                               .omit_when_absent();
  return spec;
}

} // namespace tarn::profiles
