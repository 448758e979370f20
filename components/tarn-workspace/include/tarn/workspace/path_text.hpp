// The text path model: how a path string from the interface splits into a prefix (drive, UNC,
// device, verbatim), a root and name components, with both '\' and '/' as separators. It is pure
// text and never touches the file system; commands whose contract is about path text use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::workspace::text_path {

enum class PrefixKind { VerbatimUnc, VerbatimDisk, Verbatim, Device, Unc, Disk };

enum class ComponentKind { Prefix, Root, Current, Parent, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text;                     // as written; for Root the separator
  PrefixKind prefix_kind = PrefixKind::Disk; // Prefix only
};

// The components of a path in order: optional prefix, optional root, then current, parent and
// normal components (empty texts and non-leading '.' dropped, except in verbatim paths).
std::vector<Component> components(std::string_view path);

} // namespace tarn::workspace::text_path
