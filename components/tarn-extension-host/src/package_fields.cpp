// The one-pass reader of package.json's discovery members. It walks the text with the JSON
// reader's own steps, in the order parse() takes them, so both accept and refuse the same texts;
// containers are tracked on a stack of their own (no native recursion), and only values at the
// places below are kept.
#include "package_fields.hpp"

#include <set>

#include "tarn/json/text_reader.hpp"

namespace tarn::extension_host {
namespace {

// What the value about to be read is for.
enum class Slot {
  none,        // stepped over
  top,         // the document
  text,        // a string member of the top object
  events,      // "activationEvents"
  event,       // one of its elements
  contributes, // "contributes"
};

struct Open {
  bool object;
  bool first = true;
  Slot slot; // the slot of the container itself
};

} // namespace

std::expected<PackageFields, json::TextError> read_package_fields(std::string_view text) {
  json::TextReader r(text);
  PackageFields f;
  std::set<std::string, std::less<>> contributes;
  std::vector<Open> open;
  Slot next = Slot::top;
  std::optional<std::string>* text_member = nullptr;
  json::Value scratch;
  using Fail = std::unexpected<json::TextError>;

  while (true) {
    // One value, for `next`.
    const int c = r.peek_ws();
    if (next == Slot::text)
      text_member->reset(); // a repeated key starts afresh; a string sets it below
    if (next == Slot::events)
      f.activation_events.clear();
    if (next == Slot::contributes)
      contributes.clear();
    if (c == '[' || c == '{') {
      if (auto ok = r.enter(); !ok)
        return Fail(std::move(ok.error()));
      r.eat();
      const bool object = c == '{';
      Slot kept = Slot::none;
      if ((next == Slot::top && object) || (next == Slot::events && !object) ||
          (next == Slot::contributes && object))
        kept = next;
      open.push_back({object, true, kept});
    } else if (c == '"') {
      r.eat();
      auto s = r.parse_string();
      if (!s)
        return Fail(std::move(s.error()));
      if (next == Slot::text)
        *text_member = std::string(*s);
      else if (next == Slot::event)
        f.activation_events.emplace_back(*s);
    } else if (auto ok = r.parse_value(scratch); !ok) {
      return Fail(std::move(ok.error()));
    }

    // Close what the value completed, then find the next value.
    while (true) {
      if (open.empty()) {
        if (auto ok = r.end(); !ok)
          return Fail(std::move(ok.error()));
        f.contributes_keys.assign(contributes.begin(), contributes.end());
        return f;
      }
      Open& o = open.back();
      if (!o.object) {
        auto more = r.seq_has_next(o.first);
        if (!more)
          return Fail(std::move(more.error()));
        if (*more) {
          next = o.slot == Slot::events ? Slot::event : Slot::none;
          break;
        }
        open.pop_back();
        r.leave();
        if (auto ok = r.end_seq(); !ok)
          return Fail(std::move(ok.error()));
        continue;
      }
      auto more = r.map_has_next_key(o.first);
      if (!more)
        return Fail(std::move(more.error()));
      if (!*more) {
        open.pop_back();
        r.leave();
        if (auto ok = r.end_map(); !ok)
          return Fail(std::move(ok.error()));
        continue;
      }
      r.eat();
      auto key = r.parse_string();
      if (!key)
        return Fail(std::move(key.error()));
      next = Slot::none;
      if (o.slot == Slot::contributes) {
        if (!contributes.contains(*key))
          contributes.emplace(*key);
      } else if (o.slot == Slot::top) {
        const std::string_view k = *key;
        std::optional<std::string>* member = k == "name"          ? &f.name
                                             : k == "publisher"   ? &f.publisher
                                             : k == "displayName" ? &f.display_name
                                             : k == "version"     ? &f.version
                                             : k == "main"        ? &f.main
                                             : k == "browser"     ? &f.browser
                                                                  : nullptr;
        if (member) {
          next = Slot::text;
          text_member = member;
        } else if (k == "activationEvents") {
          next = Slot::events;
        } else if (k == "contributes") {
          next = Slot::contributes;
        }
      }
      if (auto ok = r.colon(); !ok)
        return Fail(std::move(ok.error()));
      break;
    }
  }
}

} // namespace tarn::extension_host
