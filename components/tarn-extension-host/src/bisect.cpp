// The bisection's halving and the view every bisection command answers with.
#include "tarn/extension_host/bisect.hpp"

#include <cmath>

#include "common.hpp"

namespace tarn::extension_host {

// Narrows a list of suspect extensions by halves. While a session is active with two or more
// suspects, the front half is enabled and the rest disabled. A bad or good verdict then moves the
// cleared side to the confirmed-good list and keeps the other as suspects. view() reports the
// split the next verdict refers to, so start() comes first; verdicts without an active session
// change nothing.
const json::RecordSpec<BisectView>& record_spec(json::Tag<BisectView>) {
  using T = BisectView;
  static const auto spec = json::RecordSpec<T>("BisectView")
                               .required("active", &T::active)
                               .required("round", &T::round)
                               .required("totalRounds", &T::total_rounds)
                               .required("allExtensionIds", &T::all_extension_ids)
                               .required("enabledIds", &T::enabled_ids)
                               .required("disabledIds", &T::disabled_ids)
                               .required("confirmedBad", &T::confirmed_bad)
                               .required("confirmedGood", &T::confirmed_good);
  return spec;
}

void BisectState::start(std::vector<std::string> ids) {
  *this = BisectState{};
  active_ = true;
  // Copied before the move below empties `ids`. The order of the ids decides which half each falls
  // in.
  all_extension_ids_ = ids;
  suspects_ = std::move(ids);
}

void BisectState::mark_bad() {
  if (!active_)
    return;
  if (suspects_.empty()) {
    active_ = false;
    return;
  }
  // Only a session started with a single id gets here; the steps below close a session once they
  // cut it to one suspect.
  if (suspects_.size() == 1) {
    confirmed_bad_.push_back(suspects_.front());
    active_ = false;
    return;
  }
  const std::size_t h = half();
  // The fault showed with the front half enabled, so the disabled tail is cleared. It must be
  // copied out before resize() drops it.
  confirmed_good_.insert(confirmed_good_.end(), suspects_.begin() + static_cast<long>(h),
                         suspects_.end());
  suspects_.resize(h);
  round_ = saturating_inc(round_);
  if (suspects_.size() == 1) {
    confirmed_bad_.push_back(suspects_.front());
    active_ = false;
  }
}

void BisectState::mark_good() {
  if (!active_)
    return;
  if (suspects_.size() < 2) {
    active_ = false;
    return;
  }
  const std::size_t h = half();
  // The enabled front half worked, so it is cleared and the disabled half stays suspect.
  confirmed_good_.insert(confirmed_good_.end(), suspects_.begin(),
                         suspects_.begin() + static_cast<long>(h));
  suspects_.erase(suspects_.begin(), suspects_.begin() + static_cast<long>(h));
  round_ = saturating_inc(round_);
  if (suspects_.size() <= 1)
    active_ = false;
}

std::vector<std::string> BisectState::disabled_half() const {
  if (!active_ || suspects_.size() < 2)
    return {};
  return {suspects_.begin() + static_cast<long>(half()), suspects_.end()};
}

BisectView BisectState::view() const {
  BisectView v;
  v.active = active_;
  v.round = round_;
  // Counted from the suspects still left: 5 give ceil(2.32) + 1 = 4, and 1 gives 1. An empty list
  // is handled apart because log2(0) is minus infinity, which has no valid integer conversion.
  v.total_rounds = suspects_.empty() ? 0
                                     : static_cast<std::uint32_t>(std::ceil(
                                           std::log2(static_cast<double>(suspects_.size())))) +
                                           1;
  v.all_extension_ids = all_extension_ids_;
  if (active_ && !suspects_.empty())
    v.enabled_ids = suspects_.size() == 1
                        ? suspects_
                        : std::vector<std::string>(suspects_.begin(),
                                                   suspects_.begin() + static_cast<long>(half()));
  else
    v.enabled_ids = all_extension_ids_;
  v.disabled_ids = disabled_half();
  v.confirmed_bad = confirmed_bad_;
  v.confirmed_good = confirmed_good_;
  return v;
}

} // namespace tarn::extension_host
