// Line diff (see diff.hpp).
//
// The forward pass keeps, per step d and diagonal k = x - y, the furthest old-line index x that a
// path with d edits reaches (V). The path to (N, M) goes through one such furthest point per step,
// each one's parent chosen from the two neighbouring diagonals of the step before (a step down
// when V[k-1] < V[k+1], else a step right). Keeping all of V per step costs (N + M) x D memory;
// here the pass keeps two rows and, to learn which diagonal the path used at a middle step h,
// carries for every diagonal the diagonal its chain crossed at h. Halving recursively yields the
// whole path. Each sub-pass only computes the diagonals the end point depends on (a cone that
// narrows by one diagonal per step), so the total work stays a small multiple of one pass.
//
// Values outside the grid (x > N or y > M) are all reduced to one "out" mark. That changes no
// value that lies inside the grid and no parent choice on the path: a point inside the grid only
// ever comes from neighbours inside it, and an out value can only make its successors out. It also
// lets the pass ignore the diagonals that lie wholly outside the grid (k < -M or k > N).
#include "tarn/text/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace tarn::text {

std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

namespace {

using i64 = std::int64_t;
constexpr i64 kOut = INT64_MAX / 4;
constexpr i64 kUnbounded = INT64_MAX / 8;
constexpr i64 kDirect = 48;  // ranges this short keep all their rows and walk back directly
constexpr size_t kParts = 4; // a pass leaves between kParts and 2 x kParts checkpoints

// One step's values on diagonals lo, lo + 2, ..., hi (all of the step's parity). Diagonals beyond
// the ends are out of the grid when the matching flag is set (leading and trailing out values are
// trimmed away, since out-ness only spreads outwards from them).
struct Row {
  i64 d = 0;
  i64 lo = 0, hi = -2;
  bool out_below = false, out_above = false;
  std::vector<i64> x;
  std::vector<i64> label; // labelled passes: the diagonal each chain crossed at the last checkpoint

  bool has(i64 k) const { return k >= lo && k <= hi; }
  size_t index(i64 k) const { return static_cast<size_t>((k - lo) / 2); }
  i64 at(i64 k) const { return x[index(k)]; }
};

struct Checkpoint {
  Row row;
  std::vector<i64> back; // per diagonal of row: the diagonal its chain crossed one checkpoint back
};

class Solver {
public:
  Solver(std::vector<std::uint32_t> a, std::vector<std::uint32_t> b)
      : a_(std::move(a)), b_(std::move(b)), n_(static_cast<i64>(a_.size())),
        m_(static_cast<i64>(b_.size())) {}

  std::vector<Hunk> run() {
    if (n_ + m_ == 0)
      return {};
    Row r0;
    r0.lo = r0.hi = 0;
    r0.x = {snake(0, 0)};
    // The pass for the whole range ends where the end point is reached, which gives D.
    path_.clear();
    path_.push_back({0, 0, r0.x[0]});
    if (!(r0.has(n_ - m_) && r0.at(n_ - m_) >= n_))
      solve(r0, -1, n_ - m_);
    std::sort(path_.begin(), path_.end(), [](const Point& p, const Point& q) { return p.d < q.d; });
    std::vector<Hunk> edits;
    edits.reserve(path_.size());
    for (size_t i = 1; i < path_.size(); ++i) {
      const Point& prev = path_[i - 1];
      const auto x = static_cast<size_t>(prev.x), y = static_cast<size_t>(prev.x - prev.k);
      if (path_[i].k == prev.k + 1)
        edits.push_back({x, 1, y, 0});
      else
        edits.push_back({x, 0, y, 1});
    }
    return edits;
  }

private:
  struct Point {
    i64 d, k, x;
  };

  i64 snake(i64 x, i64 k) const {
    i64 y = x - k;
    while (x < n_ && y < m_ && a_[static_cast<size_t>(x)] == b_[static_cast<size_t>(y)])
      ++x, ++y;
    return x;
  }

  bool done(const Row& r) const {
    const i64 k = n_ - m_;
    return r.has(k) && r.at(k) >= n_;
  }

  static bool steps_down(i64 d, i64 k, i64 left, i64 right) {
    return k == -d || (k != d && left < right);
  }

  // Value of diagonal j in a row: the value, kOut beyond the grid or a trimmed end, or nothing
  // when the row did not compute it.
  bool neighbour(const Row& row, i64 j, i64& v) const {
    if (j < -m_ || j > n_ || (j < row.lo && row.out_below) || (j > row.hi && row.out_above)) {
      v = kOut;
      return true;
    }
    if (!row.has(j))
      return false;
    v = row.at(j);
    return true;
  }

  // Computes step d from `prev` on the diagonals within [want_lo, want_hi] that it can. With
  // `labels`, each value carries its parent's label (or the parent's diagonal when `prev` has
  // none).
  void step(const Row& prev, Row& out, i64 d, i64 want_lo, i64 want_hi, bool labels) const {
    i64 lo = std::max({-d, -m_, want_lo});
    i64 hi = std::min({d, n_, want_hi});
    if (((lo - d) % 2 + 2) % 2 != 0)
      ++lo;
    if (((hi - d) % 2 + 2) % 2 != 0)
      --hi;
    auto computable = [&](i64 k) {
      i64 v;
      return (k == -d || neighbour(prev, k - 1, v)) && (k == d || neighbour(prev, k + 1, v));
    };
    while (lo <= hi && !computable(lo))
      lo += 2;
    while (hi >= lo && !computable(hi))
      hi -= 2;
    out.d = d;
    out.lo = lo;
    out.hi = hi;
    out.out_below = lo > -d;
    out.out_above = hi < d;
    out.x.clear();
    out.label.clear();
    if (lo > hi)
      return;
    const size_t count = static_cast<size_t>((hi - lo) / 2 + 1);
    out.x.resize(count);
    if (labels)
      out.label.resize(count);
    const i64* px = prev.x.data();
    const i64* pl = prev.label.empty() ? nullptr : prev.label.data();
    const i64 psize = static_cast<i64>(prev.x.size());
    const i64 base = (lo - 1 - prev.lo) / 2; // index in prev of diagonal lo - 1 (may be -1)
    // Within the computable range, a neighbour outside prev is out of the grid or trimmed.
    auto value = [&](i64 idx) { return idx >= 0 && idx < psize ? px[idx] : kOut; };
    i64* ox = out.x.data();
    i64* ol = labels ? out.label.data() : nullptr;
    auto general = [&](size_t i) {
      const i64 k = lo + 2 * static_cast<i64>(i);
      const i64 li = base + static_cast<i64>(i), ri = li + 1;
      const i64 left = k == -d ? 0 : value(li);
      const i64 right = k == d ? 0 : value(ri);
      const bool down = steps_down(d, k, left, right);
      i64 x;
      if (left >= kOut || right >= kOut) {
        x = kOut; // the needed candidate, or the larger of the two, lies beyond the grid
      } else {
        x = down ? right : left + 1;
        x = (x > n_ || x - k > m_) ? kOut : snake(x, k);
      }
      ox[i] = x;
      if (ol) {
        const i64 pi = down ? ri : li;
        ol[i] = pl ? (pi >= 0 && pi < psize ? pl[pi] : 0) : (down ? k + 1 : k - 1);
      }
    };
    // The interior, where both neighbours lie inside prev and neither end rule applies, runs
    // without the bounds and end tests.
    size_t first = 0, last = count;
    while (first < last &&
           (lo + 2 * static_cast<i64>(first) == -d || base + static_cast<i64>(first) < 0))
      general(first++);
    while (last > first && (lo + 2 * static_cast<i64>(last - 1) == d ||
                            base + static_cast<i64>(last - 1) + 1 >= psize))
      general(--last);
    for (size_t i = first; i < last; ++i) {
      const i64 k = lo + 2 * static_cast<i64>(i);
      const i64 li = base + static_cast<i64>(i);
      const i64 left = px[li], right = px[li + 1];
      const bool down = left < right;
      i64 x = down ? right : left + 1;
      if (left >= kOut || right >= kOut || x > n_ || x - k > m_)
        x = kOut;
      else if (x < n_ && x - k < m_ && a_[static_cast<size_t>(x)] == b_[static_cast<size_t>(x - k)])
        x = snake(x, k);
      ox[i] = x;
      if (ol)
        ol[i] = pl ? pl[down ? li + 1 : li] : (down ? k + 1 : k - 1);
    }
    // Trim out values at both ends.
    // Trim out values at both ends.
    first = 0;
    last = count;
    while (first < last && out.x[first] >= kOut)
      ++first;
    while (last > first && out.x[last - 1] >= kOut)
      --last;
    if (first > 0 || last < count) {
      out.out_below = out.out_below || first > 0;
      out.out_above = out.out_above || last < count;
      out.lo += 2 * static_cast<i64>(first);
      out.hi = out.lo + 2 * (static_cast<i64>(last - first) - 1);
      out.x.erase(out.x.begin() + static_cast<long>(last), out.x.end());
      out.x.erase(out.x.begin(), out.x.begin() + static_cast<long>(first));
      if (labels) {
        out.label.erase(out.label.begin() + static_cast<long>(last), out.label.end());
        out.label.erase(out.label.begin(), out.label.begin() + static_cast<long>(first));
      }
    }
  }

  // Finds the path from the start row's point to (b, kb) (b < 0: to the end point, wherever the
  // pass reaches it). One labelled pass leaves a few checkpoints on the way and tells which
  // diagonal the path crossed at each; the ranges between them are solved the same way.
  void solve(const Row& start, i64 b, i64 kb) {
    const i64 a = start.d;
    const bool open = b < 0;
    if (!open && b - a <= kDirect) {
      solve_direct(start, b, kb);
      return;
    }
    i64 spacing =
        open ? 1
             : std::max<i64>(1, (b - a + static_cast<i64>(kParts) - 1) / static_cast<i64>(kParts));
    std::vector<Checkpoint> cps;
    Row cur, next;
    const Row* prev = &start;
    for (i64 d = a + 1;; ++d) {
      const i64 want_lo = open ? -kUnbounded : kb - (b - d);
      const i64 want_hi = open ? kUnbounded : kb + (b - d);
      step(*prev, next, d, want_lo, want_hi, true);
      std::swap(cur, next);
      prev = &cur;
      if (open ? done(cur) : d == b)
        break;
      if ((d - a) % spacing == 0) {
        Checkpoint cp;
        cp.back = std::move(cur.label);
        cur.label.clear(); // the next step starts chains at this row's diagonals
        cp.row.d = cur.d;
        cp.row.lo = cur.lo;
        cp.row.hi = cur.hi;
        cp.row.out_below = cur.out_below;
        cp.row.out_above = cur.out_above;
        cp.row.x = cur.x;
        cps.push_back(std::move(cp));
        if (cps.size() == 2 * kParts) {
          // Keep every second checkpoint, pointing its chains through the dropped one.
          std::vector<Checkpoint> kept;
          for (size_t j = 1; j < cps.size(); j += 2) {
            const Checkpoint& dropped = cps[j - 1];
            Checkpoint& keep = cps[j];
            for (auto& k : keep.back)
              k = dropped.back[dropped.row.index(k)];
            kept.push_back(std::move(keep));
          }
          cps = std::move(kept);
          spacing *= 2;
        }
      }
    }
    const i64 end_d = cur.d;
    const i64 end_k = open ? n_ - m_ : kb;
    if (open)
      path_.push_back({end_d, end_k, cur.at(end_k)});
    std::vector<i64> cp_k(cps.size());
    i64 k = cur.label[cur.index(end_k)];
    for (size_t j = cps.size(); j-- > 0;) {
      const Row& r = cps[j].row;
      cp_k[j] = k;
      path_.push_back({r.d, k, r.at(k)});
      k = cps[j].back[r.index(k)];
    }
    cur = Row();
    next = Row();
    const Row* from = &start;
    for (size_t j = 0; j < cps.size(); ++j) {
      cps[j].back = {};
      solve(*from, cps[j].row.d, cp_k[j]);
      from = &cps[j].row;
    }
    solve(*from, end_d, end_k);
  }

  // Keeps every row of a short range and walks back as the trace-based backtrack does.
  void solve_direct(const Row& start, i64 b, i64 kb) {
    const i64 a = start.d;
    std::vector<Row> rows;
    rows.reserve(static_cast<size_t>(b - a));
    const Row* prev = &start;
    for (i64 d = a + 1; d <= b; ++d) {
      Row r;
      step(*prev, r, d, kb - (b - d), kb + (b - d), false);
      rows.push_back(std::move(r));
      prev = &rows.back();
    }
    i64 k = kb;
    for (i64 d = b; d > a + 1; --d) {
      const Row& before = rows[static_cast<size_t>(d - 2 - a)];
      i64 left = 0, right = 0;
      if (k != -d)
        neighbour(before, k - 1, left);
      if (k != d)
        neighbour(before, k + 1, right);
      k = steps_down(d, k, left, right) ? k + 1 : k - 1;
      path_.push_back({d - 1, k, before.at(k)});
    }
  }

  std::vector<std::uint32_t> a_, b_;
  i64 n_, m_;
  std::vector<Point> path_;
};

} // namespace

std::vector<Hunk> edit_script(const std::vector<std::string_view>& old_lines,
                              const std::vector<std::string_view>& new_lines) {
  // Lines compare byte for byte; interning them makes each comparison one integer test.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (auto l : lines)
      out.push_back(ids.emplace(l, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  };
  auto a = intern(old_lines);
  auto b = intern(new_lines);
  return Solver(std::move(a), std::move(b)).run();
}

std::vector<Hunk> merge_hunks(const std::vector<Hunk>& edits) {
  std::vector<Hunk> out;
  if (edits.empty())
    return out;
  Hunk cur = edits[0];
  for (size_t i = 1; i < edits.size(); ++i) {
    const Hunk& h = edits[i];
    if (h.old_start > cur.old_start + cur.old_len || h.new_start > cur.new_start + cur.new_len) {
      out.push_back(cur);
      cur = h;
    } else {
      cur.old_len = std::max(h.old_start + h.old_len, cur.old_start + cur.old_len) - cur.old_start;
      cur.new_len = std::max(h.new_start + h.new_len, cur.new_start + cur.new_len) - cur.new_start;
    }
  }
  out.push_back(cur);
  return out;
}

namespace {

// Walks the operations of the merged regions in order without building them.
template <class Emit>
void for_each_op(const std::vector<Hunk>& hunks, size_t n, size_t m, Emit&& emit) {
  size_t x = 0, y = 0;
  for (const Hunk& h : hunks) {
    while (x < h.old_start && y < h.new_start)
      emit(DiffOp::Kind::Equal, x++, y++);
    const size_t common = std::min(h.old_len, h.new_len);
    for (size_t i = 0; i < common; ++i)
      emit(DiffOp::Kind::Modified, h.old_start + i, h.new_start + i);
    for (size_t i = common; i < h.old_len; ++i)
      emit(DiffOp::Kind::Removed, h.old_start + i, size_t{0});
    for (size_t i = common; i < h.new_len; ++i)
      emit(DiffOp::Kind::Added, size_t{0}, h.new_start + i);
    x = h.old_start + h.old_len;
    y = h.new_start + h.new_len;
  }
  while (x < n && y < m)
    emit(DiffOp::Kind::Equal, x++, y++);
}

} // namespace

std::vector<DiffOp> diff_lines(const std::vector<std::string_view>& old_lines,
                               const std::vector<std::string_view>& new_lines) {
  const auto hunks = merge_hunks(edit_script(old_lines, new_lines));
  std::vector<DiffOp> ops;
  for_each_op(hunks, old_lines.size(), new_lines.size(), [&](DiffOp::Kind k, size_t x, size_t y) {
    switch (k) {
    case DiffOp::Kind::Equal:
    case DiffOp::Kind::Removed:
      ops.push_back({k, std::string(old_lines[x]), {}});
      break;
    case DiffOp::Kind::Added:
      ops.push_back({k, {}, std::string(new_lines[y])});
      break;
    case DiffOp::Kind::Modified:
      ops.push_back({k, std::string(old_lines[x]), std::string(new_lines[y])});
      break;
    }
  });
  return ops;
}

std::vector<LineChange> simple_diff(std::string_view old_text, std::string_view new_text) {
  const auto old_lines = split_diff_lines(old_text);
  const auto new_lines = split_diff_lines(new_text);
  const auto hunks = merge_hunks(edit_script(old_lines, new_lines));
  std::vector<LineChange> out;
  std::uint64_t number = 0;
  for_each_op(hunks, old_lines.size(), new_lines.size(), [&](DiffOp::Kind k, size_t, size_t y) {
    ++number;
    switch (k) {
    case DiffOp::Kind::Equal:
      break;
    case DiffOp::Kind::Removed:
      out.push_back({number, "removed", {}});
      break;
    case DiffOp::Kind::Added:
      out.push_back({number, "added", std::string(new_lines[y])});
      break;
    case DiffOp::Kind::Modified:
      out.push_back({number, "modified", std::string(new_lines[y])});
      break;
    }
  });
  return out;
}

} // namespace tarn::text
