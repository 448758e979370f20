// Our inflater, for Deflate64 entries (zlib has none): canonical Huffman decoding with a 9-bit
// first-level table, a 64 KiB window, and the Deflate64 changes to length code 285 and distance
// codes 30 and 31. The same code decodes plain deflate, which the tests use to check it.
#include <array>
#include <cstring>

#include "tarn/workspace/archive/zip.hpp"

namespace tarn::workspace {
namespace {

// Decodes one raw deflate or Deflate64 stream, pulling input chunks and pushing decoded bytes to a
// sink. Bits flow from the reader into the block handlers of the inflater; both Huffman block
// kinds end in one shared symbol loop, and every decoded byte goes through the window, which
// doubles as match history and output buffer. Bad data, a failed pull and early end of input
// travel as a thrown failure that the entry function turns into an error result. A sink that
// returns false ends decoding early, and that counts as success.
constexpr const char* kCorrupt = "corrupt deflate stream";
constexpr const char* kEof = "unexpected end of file";
constexpr unsigned kMaxBits = 15;
constexpr unsigned kFastBits = 9;
constexpr std::size_t kWindow = 65536;

struct Failure {
  std::string text;
};

// Bits wait in the low end of buf_, the earliest lowest. Requests stay at 16 bits or fewer and
// refilling stops once n are present, so at most 23 bits are ever buffered. Asking for 0 bits
// returns 0 and consumes nothing, which the tables of extra bits rely on.
class BitReader {
public:
  explicit BitReader(const InflatePull& pull) : pull_(pull) {}

  unsigned bits(unsigned n) {
    fill(n);
    unsigned v = static_cast<unsigned>(buf_ & ((1ull << n) - 1));
    buf_ >>= n;
    count_ -= n;
    return v;
  }
  // Up to 16 bits without consuming them; missing bits at the very end read as zero.
  unsigned peek(unsigned n) {
    try_fill(n);
    return static_cast<unsigned>(buf_ & ((1ull << n) - 1));
  }
  void drop(unsigned n) {
    if (n > count_)
      throw Failure{kEof};
    buf_ >>= n;
    count_ -= n;
  }
  // Whole bytes are loaded, so the remainder modulo 8 is what is left of the current byte. With 13
  // bits buffered, 5 are dropped and the byte already read ahead stays.
  void align() { drop(count_ % 8); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(bits(8)); }

private:
  bool next_byte(std::uint8_t& b) {
    // An empty chunk means end of input and is remembered, so the source is not asked again after
    // it. The chunk is only a view: its bytes must stay valid until the next pull.
    while (pos_ == chunk_.size()) {
      if (done_)
        return false;
      auto r = pull_();
      if (!r)
        throw Failure{r.error()};
      if (r->empty()) {
        done_ = true;
        return false;
      }
      chunk_ = *r;
      pos_ = 0;
    }
    b = chunk_[pos_++];
    return true;
  }
  void try_fill(unsigned n) {
    while (count_ < n) {
      std::uint8_t b;
      if (!next_byte(b))
        return;
      buf_ |= static_cast<std::uint64_t>(b) << count_;
      count_ += 8;
    }
  }
  void fill(unsigned n) {
    try_fill(n);
    if (count_ < n)
      throw Failure{kEof};
  }

  const InflatePull& pull_;
  std::span<const std::uint8_t> chunk_;
  std::size_t pos_ = 0;
  bool done_ = false;
  std::uint64_t buf_ = 0;
  unsigned count_ = 0;
};

// Canonical Huffman code: a direct table for codes up to 9 bits and per-length counts for longer.
class Huffman {
public:
  // lengths[i] is the code length of symbol i (0: unused). False when over-subscribed or, for a
  // code with more than one symbol, incomplete.
  bool build(const std::uint8_t* lengths, unsigned n) {
    count_.fill(0);
    for (unsigned i = 0; i < n; ++i)
      ++count_[lengths[i]];
    count_[0] = 0;
    // Counts the codes still free at each length: doubled per extra bit, less those used. Three
    // codes of length 1 give 2 - 3 = -1, which is refused.
    int left = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= count_[len];
      if (left < 0)
        return false;
    }
    // offs[len] is where symbols of that length start in symbols_; the extra slot takes the write
    // to offs[16]. With one code of length 1 and two of length 2, the starts are 0 and 1.
    std::array<std::uint16_t, kMaxBits + 2> offs{};
    for (unsigned len = 1; len <= kMaxBits; ++len)
      offs[len + 1] = static_cast<std::uint16_t>(offs[len] + count_[len]);
    symbols_.assign(n, 0);
    for (unsigned i = 0; i < n; ++i)
      if (lengths[i])
        symbols_[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
    // Fast table: entry = symbol << 4 | length, 0 when the code is longer than kFastBits.
    fast_.fill(0);
    unsigned code = 0, index = 0;
    for (unsigned len = 1; len <= kFastBits; ++len) {
      for (unsigned k = 0; k < count_[len]; ++k, ++code, ++index) {
        // The first bit sent arrives as the lowest bit of a peek, so codes are stored reversed.
        // Code 110 becomes index 011 = 3, and stepping by 8 fills 3, 11, 19 and so on, covering
        // whatever bits follow the code.
        unsigned rev = reverse(code, len);
        for (unsigned fill = rev; fill < (1u << kFastBits); fill += 1u << len)
          fast_[fill] = static_cast<std::uint16_t>((symbols_[index] << 4) | len);
      }
      code <<= 1;
    }
    return true;
  }

  unsigned decode(BitReader& in) const {
    unsigned peeked = in.peek(kFastBits);
    // A used entry is nonzero even for symbol 0, because its length is at least 1. Near the end of
    // input the peek may be padded with zeros; drop then throws if the match needed bits that were
    // not there.
    if (std::uint16_t e = fast_[peeked]) {
      in.drop(e & 15);
      return e >> 4;
    }
    // Slow path, one bit at a time (codes are sent most significant bit first).
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>(in.bits(1));
      int count = count_[len];
      if (code - count < first)
        return symbols_[static_cast<std::size_t>(index + (code - first))];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    throw Failure{kCorrupt};
  }

private:
  static unsigned reverse(unsigned code, unsigned len) {
    unsigned r = 0;
    for (unsigned i = 0; i < len; ++i)
      r |= ((code >> i) & 1u) << (len - 1 - i);
    return r;
  }
  std::array<std::uint16_t, kMaxBits + 1> count_{};
  std::vector<std::uint16_t> symbols_;
  std::array<std::uint16_t, 1u << kFastBits> fast_{};
};

constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                        15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                        67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                         17,   25,   33,   49,    65,    97,    129,   193,
                                         257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                         4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

class Inflater {
public:
  Inflater(const InflatePull& pull, const InflateSink& sink, bool deflate64)
      : in_(pull), sink_(sink), deflate64_(deflate64), window_(kWindow) {}

  void run() {
    bool last = false;
    while (!last && !stopped_) {
      last = in_.bits(1) != 0;
      switch (in_.bits(2)) {
      case 0:
        stored();
        break;
      case 1:
        fixed();
        break;
      case 2:
        dynamic();
        break;
      default:
        throw Failure{kCorrupt};
      }
    }
    // Delivers the tail shorter than half a window. A thrown failure skips this, although earlier
    // output has already reached the sink.
    flush();
  }

private:
  void put(std::uint8_t b) {
    // pos_ and flushed_ count all output bytes; masking maps them into the window, which needs a
    // power-of-two size.
    window_[pos_ & (kWindow - 1)] = b;
    ++pos_;
    if (pos_ - flushed_ == kWindow / 2)
      flush();
  }
  void flush() {
    if (stopped_ || pos_ == flushed_)
      return;
    // Pending bytes never span more than half the window, so they are contiguous or wrap once.
    std::size_t from = flushed_ & (kWindow - 1);
    std::size_t n = pos_ - flushed_;
    std::size_t first = std::min(n, kWindow - from);
    if (!sink_(window_.data() + from, first) || (n > first && !sink_(window_.data(), n - first)))
      stopped_ = true;
    flushed_ = pos_;
  }

  void stored() {
    in_.align();
    unsigned len = in_.bits(16);
    unsigned nlen = in_.bits(16);
    if ((len ^ 0xffff) != nlen)
      throw Failure{kCorrupt};
    // Goes through the bit reader because the first data bytes may already sit in its buffer.
    for (unsigned i = 0; i < len && !stopped_; ++i)
      put(in_.byte());
  }

  void fixed() {
    if (!fixed_built_) {
      // All 288 symbols get lengths so the code is complete; 286 and 287 can therefore be decoded,
      // and codes() rejects them.
      std::uint8_t l[288];
      std::memset(l, 8, 144);
      std::memset(l + 144, 9, 112);
      std::memset(l + 256, 7, 24);
      std::memset(l + 280, 8, 8);
      fixed_lit_.build(l, 288);
      std::uint8_t d[32];
      std::memset(d, 5, 32);
      fixed_dist_.build(d, 32);
      fixed_built_ = true;
    }
    codes(fixed_lit_, fixed_dist_);
  }

  void dynamic() {
    unsigned nlen = in_.bits(5) + 257;
    unsigned ndist = in_.bits(5) + 1;
    unsigned ncode = in_.bits(4) + 4;
    if (nlen > 286 && !deflate64_)
      throw Failure{kCorrupt};
    if (nlen > 288)
      throw Failure{kCorrupt};
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    // Large enough for 288 literal/length plus 32 distance lengths.
    std::uint8_t lengths[320] = {};
    for (unsigned i = 0; i < ncode; ++i)
      lengths[kOrder[i]] = static_cast<std::uint8_t>(in_.bits(3));
    Huffman code_lengths;
    if (!code_lengths.build(lengths, 19))
      throw Failure{kCorrupt};
    std::memset(lengths, 0, sizeof lengths);
    unsigned index = 0;
    // Both sets of lengths form one sequence, so a repeat may run from the first set into the
    // second.
    while (index < nlen + ndist) {
      unsigned sym = code_lengths.decode(in_);
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      unsigned repeat;
      std::uint8_t value = 0;
      if (sym == 16) {
        if (index == 0)
          throw Failure{kCorrupt};
        value = lengths[index - 1];
        repeat = 3 + in_.bits(2);
      } else if (sym == 17) {
        repeat = 3 + in_.bits(3);
      } else {
        repeat = 11 + in_.bits(7);
      }
      if (index + repeat > nlen + ndist)
        throw Failure{kCorrupt};
      while (repeat--)
        lengths[index++] = value;
    }
    // Symbol 256 ends the block, so a block without a code for it could not finish.
    if (lengths[256] == 0)
      throw Failure{kCorrupt};
    Huffman lit, dist;
    if (!lit.build(lengths, nlen) || !dist.build(lengths + nlen, ndist))
      throw Failure{kCorrupt};
    codes(lit, dist);
  }

  void codes(const Huffman& lit, const Huffman& dist) {
    while (!stopped_) {
      unsigned sym = lit.decode(in_);
      if (sym < 256) {
        put(static_cast<std::uint8_t>(sym));
        continue;
      }
      if (sym == 256)
        return;
      sym -= 257;
      if (sym >= 29)
        throw Failure{kCorrupt};
      std::uint32_t len;
      // Here the length takes 16 extra bits, giving 3 to 65538; plain deflate reads the same
      // symbol as a fixed 258.
      if (sym == 28 && deflate64_)
        len = 3 + in_.bits(16);
      else
        len = kLenBase[sym] + in_.bits(kLenExtra[sym]);
      unsigned dsym = dist.decode(in_);
      if (dsym >= (deflate64_ ? 32u : 30u))
        throw Failure{kCorrupt};
      std::uint32_t d = kDistBase[dsym] + in_.bits(kDistExtra[dsym]);
      // A match may not reach before the first output byte. The largest distance, 49153 + 16383 =
      // 65536, still fits: it reads the very slot that put() is about to overwrite.
      if (d > pos_ || d > kWindow)
        throw Failure{kCorrupt};
      // Copied byte by byte since source and target may overlap: distance 1 with length 5 repeats
      // the last byte five times.
      for (std::uint32_t i = 0; i < len && !stopped_; ++i)
        put(window_[(pos_ - d) & (kWindow - 1)]);
    }
  }

  BitReader in_;
  // Held by reference, like the pull function, so both must outlive the inflater.
  const InflateSink& sink_;
  bool deflate64_;
  std::vector<std::uint8_t> window_;
  std::uint64_t pos_ = 0;
  std::uint64_t flushed_ = 0;
  bool stopped_ = false;
  bool fixed_built_ = false;
  Huffman fixed_lit_, fixed_dist_;
};

} // namespace

std::expected<void, std::string> inflate_stream(const InflatePull& pull, const InflateSink& sink,
                                                bool deflate64) {
  try {
    Inflater inflater(pull, sink, deflate64);
    inflater.run();
  } catch (const Failure& f) {
    return std::unexpected(f.text);
  }
  return {};
}

} // namespace tarn::workspace
