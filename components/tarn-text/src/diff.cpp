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

// One step's values on diagonals lo, lo + 2, ..., hi (all of the step's parity).
struct Row {
  i64 d = 0;
  i64 lo = 0, hi = -2;
  std::vector<i64> x;
  std::vector<i64> label; // only in labelled passes

  bool has(i64 k) const { return k >= lo && k <= hi; }
  i64 at(i64 k) const { return x[static_cast<size_t>((k - lo) / 2)]; }
  i64 label_at(i64 k) const { return label[static_cast<size_t>((k - lo) / 2)]; }
};

class Solver {
public:
  Solver(std::vector<std::uint32_t> a, std::vector<std::uint32_t> b)
      : a_(std::move(a)), b_(std::move(b)), n_(static_cast<i64>(a_.size())),
        m_(static_cast<i64>(b_.size())) {}

  std::vector<Hunk> run() {
    if (n_ + m_ == 0)
      return {};
    Row r0 = first_row();
    // Plain pass to find the number of edits D.
    Row cur = r0, next;
    while (!done(cur)) {
      step(cur, next, cur.d + 1, INT64_MIN / 4, INT64_MAX / 4, false);
      std::swap(cur, next);
    }
    const i64 d_total = cur.d;
    path_k_.assign(static_cast<size_t>(d_total + 1), 0);
    path_x_.assign(static_cast<size_t>(d_total + 1), 0);
    path_x_[0] = r0.at(0);
    path_k_[static_cast<size_t>(d_total)] = n_ - m_;
    path_x_[static_cast<size_t>(d_total)] = n_;
    if (d_total > 0)
      solve(r0, d_total, n_ - m_);
    std::vector<Hunk> edits;
    edits.reserve(static_cast<size_t>(d_total));
    for (i64 d = 1; d <= d_total; ++d) {
      const i64 pk = path_k_[static_cast<size_t>(d - 1)];
      const i64 px = path_x_[static_cast<size_t>(d - 1)];
      const auto x = static_cast<size_t>(px), y = static_cast<size_t>(px - pk);
      if (path_k_[static_cast<size_t>(d)] == pk + 1)
        edits.push_back({x, 1, y, 0});
      else
        edits.push_back({x, 0, y, 1});
    }
    return edits;
  }

private:
  i64 snake(i64 x, i64 k) const {
    i64 y = x - k;
    while (x < n_ && y < m_ && a_[static_cast<size_t>(x)] == b_[static_cast<size_t>(y)])
      ++x, ++y;
    return x;
  }

  Row first_row() const {
    Row r;
    r.d = 0;
    r.lo = r.hi = 0;
    r.x = {snake(0, 0)};
    return r;
  }

  bool done(const Row& r) const {
    const i64 k = n_ - m_;
    return r.has(k) && r.at(k) >= n_;
  }

  // Whether the step to diagonal k at step d is a step down (from k + 1).
  static bool steps_down(i64 d, i64 k, i64 left, i64 right) {
    return k == -d || (k != d && left < right);
  }

  // Value of neighbour diagonal j in the previous row: the value, kOut for diagonals outside
  // the grid, or nothing when the previous row did not compute it.
  bool neighbour(const Row& prev, i64 j, i64& v) const {
    if (j < -m_ || j > n_) {
      v = kOut;
      return true;
    }
    if (!prev.has(j))
      return false;
    v = prev.at(j);
    return true;
  }

  // Computes step d from `prev` on the diagonals within [want_lo, want_hi] that it can.
  void step(const Row& prev, Row& out, i64 d, i64 want_lo, i64 want_hi, bool labels) const {
    i64 lo = std::max({-d, -m_, want_lo});
    i64 hi = std::min({d, n_, want_hi});
    if (((lo - d) % 2 + 2) % 2 != 0)
      ++lo;
    if (((hi - d) % 2 + 2) % 2 != 0)
      --hi;
    auto computable = [&](i64 k) {
      i64 v;
      if (k != -d && !neighbour(prev, k - 1, v))
        return false;
      if (k != d && !neighbour(prev, k + 1, v))
        return false;
      return true;
    };
    while (lo <= hi && !computable(lo))
      lo += 2;
    while (hi >= lo && !computable(hi))
      hi -= 2;
    out.d = d;
    out.lo = lo;
    out.hi = hi;
    out.x.clear();
    out.label.clear();
    if (lo > hi)
      return;
    const size_t count = static_cast<size_t>((hi - lo) / 2 + 1);
    out.x.resize(count);
    if (labels)
      out.label.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const i64 k = lo + 2 * static_cast<i64>(i);
      i64 left = 0, right = 0;
      if (k != -d)
        neighbour(prev, k - 1, left);
      if (k != d)
        neighbour(prev, k + 1, right);
      const bool down = steps_down(d, k, left, right);
      const i64 from = down ? right : left;
      i64 x;
      if (from >= kOut) {
        x = kOut;
      } else if (k != -d && k != d && (left >= kOut || right >= kOut)) {
        x = kOut; // the other candidate is beyond the grid, and so is the larger of the two
      } else {
        x = down ? from : from + 1;
        x = (x > n_ || x - k > m_) ? kOut : snake(x, k);
      }
      out.x[i] = x;
      if (labels && x < kOut) {
        const i64 pk = down ? k + 1 : k - 1;
        out.label[i] = prev.has(pk) ? prev.label_at(pk) : 0;
      }
    }
  }

  // Fills the path for the steps after start.d up to b, where the path is on diagonal kb at b.
  void solve(const Row& start, i64 b, i64 kb) {
    const i64 a = start.d;
    if (b - a <= 32) {
      solve_direct(start, b, kb);
      return;
    }
    const i64 h = a + (b - a) / 2;
    Row cur, next, mid;
    const Row* prev = &start;
    for (i64 d = a + 1; d <= b; ++d) {
      step(*prev, next, d, kb - (b - d), kb + (b - d), d > h);
      if (d == h) {
        // Every chain starts by naming the diagonal it crosses at h.
        next.label.resize(next.x.size());
        for (size_t i = 0; i < next.x.size(); ++i)
          next.label[i] = next.lo + 2 * static_cast<i64>(i);
        mid = next;
      }
      std::swap(cur, next);
      prev = &cur;
    }
    const i64 kh = cur.label_at(kb);
    path_k_[static_cast<size_t>(h)] = kh;
    path_x_[static_cast<size_t>(h)] = mid.at(kh);
    mid.label.clear();
    solve(start, h, kh);
    solve(mid, b, kb);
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
    for (i64 d = b; d > a; --d) {
      const Row& before = d - 1 == a ? start : rows[static_cast<size_t>(d - 2 - a)];
      i64 left = 0, right = 0;
      if (k != -d)
        neighbour(before, k - 1, left);
      if (k != d)
        neighbour(before, k + 1, right);
      const i64 pk = steps_down(d, k, left, right) ? k + 1 : k - 1;
      path_k_[static_cast<size_t>(d - 1)] = pk;
      path_x_[static_cast<size_t>(d - 1)] = before.at(pk);
      k = pk;
    }
  }

  std::vector<std::uint32_t> a_, b_;
  i64 n_, m_;
  std::vector<i64> path_k_, path_x_;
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
