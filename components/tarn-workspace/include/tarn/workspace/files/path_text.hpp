// The text path model: how a path string from the interface splits into a prefix (drive, UNC,
// device, verbatim), a root and name components, with both '\' and '/' as separators, and how
// such paths are joined, built and asked for their file name and parent. It is pure text and never
// touches the file system; commands whose contract is about path text use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::workspace::text_path {

enum class PrefixKind { VerbatimUnc, VerbatimDisk, Verbatim, Device, Unc, Disk };

enum class ComponentKind { Prefix, Root, Current, Parent, Normal };

struct Component {
  ComponentKind kind;
  std::string_view text; // as written (a view into the path); empty for an implied root
  PrefixKind prefix_kind = PrefixKind::Disk; // Prefix only
  std::string_view part1;                    // Prefix only: drive letter, server or name
  std::string_view part2;                    // Prefix only: share of a UNC form
};

// The components of a path in order: optional prefix, optional root, then current, parent and
// normal components (empty texts and non-leading '.' dropped, except in verbatim paths).
std::vector<Component> components(std::string_view path);

// Same kind and same text; prefixes by their parts, drive letters ignoring ASCII case.
bool component_equal(const Component& a, const Component& b);

bool is_absolute(std::string_view path);
bool has_prefix(std::string_view path);

// The last component when it is a normal one.
std::optional<std::string_view> file_name(std::string_view path);

// The path before its last component, or none when that is a prefix or a root.
std::optional<std::string_view> parent(std::string_view path);

// Joins `piece` onto `path` by the text rules (a prefixed or absolute piece replaces the path, a
// rooted piece keeps only the path's prefix, otherwise a backslash goes between them).
std::string join(std::string_view path, std::string_view piece);

// Builds a path from components: prefixes as written, roots as '\', the rest by their text.
std::string build(const std::vector<Component>& parts);

} // namespace tarn::workspace::text_path
