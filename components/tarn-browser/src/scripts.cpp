/*
 * Holds page scripts as text, each a parenthesised function expression, so that an argument list
 * can follow it directly. The snapshot has to run first: it writes the data-tarn-ref marks that
 * the click and focus scripts look up, and a newly loaded document starts without them. An element
 * keeps the mark it already carries, and the counter goes on from the last number handed out, so
 * after a snapshot that ended at e4 a second one names the same button e4 again and gives a new
 * element e5. A hidden element is skipped together with its whole subtree.
 */
#include "tarn/browser/tools.hpp"

namespace tarn::browser {

// Lists the visible elements under the scope as "eN kind "text" [extras]" lines. Refs live in
// the page as data-tarn-ref; window.__tarnRefSeq holds the last number handed out.
const std::string_view kSnapshotScript = R"JS((function (sel) {
  var scope = sel === null ? document.body : document.querySelector(sel);
  if (!scope) return "(selector không khớp element nào)";
  var seq = window.__tarnRefSeq || 0;
  var MAX_ELEMENTS = 150, MAX_CHARS = 12000;
  var lines = [], count = 0, chars = 0, clipped = false;
  var TAGS = { a: 1, button: 1, input: 1, select: 1, textarea: 1, h1: 1, h2: 1, h3: 1, h4: 1,
               h5: 1, h6: 1, label: 1, summary: 1, img: 1 };
  function clean(s, n) { return String(s || "").trim().replace(/\s+/g, " ").slice(0, n); }
  function hasOwnText(el) {
    for (var c = el.firstChild; c; c = c.nextSibling)
      if (c.nodeType === 3 && c.nodeValue.trim() !== "") return true;
    return false;
  }
  function walk(parent, depth) {
    for (var el = parent.firstElementChild; el; el = el.nextElementSibling) {
      if (count >= MAX_ELEMENTS || chars >= MAX_CHARS) { clipped = true; return false; }
      var cs = getComputedStyle(el);
      if (cs.display === "none" || cs.visibility === "hidden") continue;
      var tag = el.tagName.toLowerCase();
      var listed = TAGS[tag] === 1 || el.hasAttribute("role") || el.hasAttribute("onclick") ||
                   hasOwnText(el);
      if (listed) {
        var ref = el.getAttribute("data-tarn-ref");
        if (!ref) { seq += 1; ref = "e" + seq; el.setAttribute("data-tarn-ref", ref); }
        var role = el.getAttribute("role");
        var text;
        if (el.tagName === "INPUT" || el.tagName === "TEXTAREA") text = el.value || el.placeholder || "";
        else if (el.tagName === "IMG") text = el.alt || "";
        else text = el.textContent;
        var extras = [];
        var href = el.getAttribute("href");
        if (href) extras.push("href=" + href.slice(0, 60));
        var ph = el.getAttribute("placeholder");
        if (ph) extras.push("placeholder=" + ph.slice(0, 40));
        if (el.tagName === "INPUT") extras.push("type=" + el.type);
        var line = "  ".repeat(Math.min(depth, 6)) + ref + " " + (role ? role : tag) + " \"" +
                   clean(text, 80) + "\"" + (extras.length ? " [" + extras.join(" ") + "]" : "");
        lines.push(line);
        chars += line.length + 1;
        count += 1;
      }
      if (!walk(el, listed ? depth + 1 : depth)) return false;
    }
    return true;
  }
  walk(scope, 0);
  window.__tarnRefSeq = seq;
  if (lines.length === 0) return "(không có element hiển thị trong scope)";
  return lines.join("\n") + (clipped ? "\n…(đã cắt bớt)" : "");
}))JS";

// The centre of the element with the ref, in viewport pixels after scrolling it into view.
const std::string_view kClickPointScript = R"JS((function (ref) {
  var el = document.querySelector('[data-tarn-ref="' + ref + '"]');
  if (!el) return null;
  el.scrollIntoView({ block: 'center' });
  var r = el.getBoundingClientRect();
  return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
}))JS";

// Gives false when no element carries the ref, for instance because the page was replaced after
// the snapshot. True tells only that an element was found and focus() was called on it: a plain
// heading without a tabindex is found too, yet the focus stays where it was. For ref e7 the
// selector becomes [data-tarn-ref="e7"], and the first match in document order is used.
const std::string_view kFocusScript = R"JS((function (ref) {
  var el = document.querySelector('[data-tarn-ref="' + ref + '"]');
  if (!el) return false;
  el.focus();
  return true;
}))JS";

} // namespace tarn::browser
