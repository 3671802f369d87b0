// The inflater: a 64-bit bit buffer refilled a word at a time, canonical code tables whose first
// level decodes a literal, or a length with the count of its extra bits, in one look-up, and
// zlib's checks of every code, length and distance.
#include "inflate.h"

#include <libdeflate.h>

#include <cstdint>
#include <cstring>

namespace grendlock {

namespace {

// A table entry: the bits it takes in its low byte, a kind in bits 12-15 and a value (the
// literal, the length's base, the distance's base, or the linked table's offset) in the upper
// half. Lengths, distances and code-length symbols have no kind bit: their low byte counts the
// extra bits after the codeword too, and bits 8-11 hold the codeword's own length (a symbol's
// meaning holds the extra bits' count there until its table is built). A link to a second-level
// table holds that table's index bits in bits 8-11.
constexpr uint32_t kLiteral = 0x8000, kEnd = 0x4000, kLink = 0x2000, kBad = 0x1000;
// A literal entry may hold two literals whose codewords together fit in the first level: the
// second in bits 24-31, and this bit set.
constexpr uint32_t kPair = 0x100;
// A length entry may come after a literal whose codeword and its own fit in the first level:
// the literal in bits 24-31, and this bit set (the bits it takes are then in bits 0-5). Lengths
// hold their base less 3 in bits 16-23 to leave the literal room.
constexpr uint32_t kAfterLiteral = 0x80;

// First-level index bits: the longer codes of a dynamic block are rare enough that a second
// look-up for them costs less than the larger tables' building and cache misses.
constexpr unsigned kLiteralRoot = 11, kDistanceRoot = 10, kLengthsRoot = 7;
// Each linked table is at most 2^(15 - root) entries, one for each code longer than the root at
// most: bounds that hold for any code the checks let through.
constexpr size_t kLiteralTable =
    (size_t{1} << kLiteralRoot) + 288 * (size_t{1} << (15 - kLiteralRoot));
constexpr size_t kDistanceTable =
    (size_t{1} << kDistanceRoot) + 32 * (size_t{1} << (15 - kDistanceRoot));

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block lists the code-length code's lengths.
constexpr uint8_t kLengthsOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

uint32_t literalMeaning(unsigned symbol) {
  if (symbol < 256) return kLiteral | (uint32_t{symbol} << 16);
  if (symbol == 256) return kEnd;
  if (symbol < 286)
    return (uint32_t{kLengthBase[symbol - 257] - 3u} << 16) |
           (uint32_t{kLengthExtra[symbol - 257]} << 8);
  return kBad;  // 286 and 287 have fixed codewords but no meaning: zlib refuses them
}

uint32_t distanceMeaning(unsigned symbol) {
  if (symbol < 30)
    return (uint32_t{kDistanceBase[symbol]} << 16) | (uint32_t{kDistanceExtra[symbol]} << 8);
  return kBad;  // 30 and 31, as above
}

uint32_t lengthsMeaning(unsigned symbol) { return uint32_t{symbol} << 16; }

// A symbol's meaning with its codeword's length: the bits it takes in its low byte, and for a
// length or distance (whose extra bits follow the codeword) the codeword's own length in bits
// 8-11 in place of the extra bits' count, so that one look-up gives both shifts.
inline uint32_t withLength(uint32_t entry, unsigned length) {
  if (entry & (kLiteral | kEnd | kBad)) return entry | length;
  const unsigned extra = (entry >> 8) & 0xf;
  return (entry & ~uint32_t{0xf00}) | (length << 8) | (length + extra);
}

// The table of the canonical code with `lengths` (of `count` symbols) at `table`, whose first
// level has `root` index bits; false where zlib refuses the code: over-subscribed, or
// incomplete unless `oneCodeword` and the code is a single codeword of one bit (the other
// codeword then decodes to kBad), or empty unless `oneCodeword` (every codeword kBad).
bool buildTable(const uint8_t* lengths, unsigned count, unsigned root,
                uint32_t (*meaning)(unsigned), bool oneCodeword, uint32_t* table) {
  unsigned counts[16] = {};
  for (unsigned s = 0; s < count; ++s) ++counts[lengths[s]];
  counts[0] = 0;
  unsigned longest = 15;
  while (longest > 0 && counts[longest] == 0) --longest;
  const size_t rootSize = size_t{1} << root;
  if (longest == 0) {
    if (!oneCodeword) return false;
    for (size_t k = 0; k < rootSize; ++k) table[k] = kBad;
    return true;
  }
  int left = 1;
  for (unsigned length = 1; length <= 15; ++length) {
    left = 2 * left - static_cast<int>(counts[length]);
    if (left < 0) return false;
  }
  if (left > 0) {
    if (!oneCodeword || longest != 1) return false;
    for (size_t k = 0; k < rootSize; ++k) table[k] = kBad;
  }

  // The symbols in canonical order (by length, then symbol), and each one's first codeword.
  unsigned offsets[17];
  offsets[1] = 0;
  for (unsigned length = 1; length <= 15; ++length)
    offsets[length + 1] = offsets[length] + counts[length];
  uint16_t sorted[288];
  for (unsigned s = 0; s < count; ++s)
    if (lengths[s] != 0) sorted[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
  const unsigned symbols = offsets[15];
  // Each one's codeword as the stream sends it: its first bit lowest.
  uint16_t codewords[288];
  for (unsigned k = 0, code = 0, previous = 0; k < symbols; ++k) {
    const unsigned length = lengths[sorted[k]];
    code <<= length - previous;
    previous = length;
    unsigned r = code;  // its 16 bits reversed, then its own
    r = ((r & 0x5555u) << 1) | ((r >> 1) & 0x5555u);
    r = ((r & 0x3333u) << 2) | ((r >> 2) & 0x3333u);
    r = ((r & 0x0f0fu) << 4) | ((r >> 4) & 0x0f0fu);
    r = ((r & 0x00ffu) << 8) | ((r >> 8) & 0x00ffu);
    codewords[k] = static_cast<uint16_t>(r >> (16 - length));
    ++code;
  }

  const unsigned mask = static_cast<unsigned>(rootSize - 1);
  size_t next = rootSize;  // where the next linked table goes
  unsigned linkedPrefix = ~0u, linkedBits = 0;
  size_t linkedAt = 0;
  for (unsigned k = 0; k < symbols; ++k) {
    const unsigned s = sorted[k], length = lengths[s], reversed = codewords[k];
    const uint32_t entry = meaning(s);
    if (length <= root) {
      for (size_t at = reversed; at < rootSize; at += size_t{1} << length)
        table[at] = withLength(entry, length);
      continue;
    }
    const unsigned prefix = reversed & mask;
    if (prefix != linkedPrefix) {
      // A new linked table, as wide as the longest code of its prefix: codes of one prefix are
      // consecutive in canonical order, the longest last.
      unsigned last = k;
      while (last + 1 < symbols && (codewords[last + 1] & mask) == prefix) ++last;
      linkedPrefix = prefix;
      linkedBits = lengths[sorted[last]] - root;
      linkedAt = next;
      next += size_t{1} << linkedBits;
      table[prefix] = kLink | (linkedBits << 8) | (static_cast<uint32_t>(linkedAt) << 16) | root;
    }
    const size_t linkedSize = size_t{1} << linkedBits;
    for (size_t at = reversed >> root; at < linkedSize; at += size_t{1} << (length - root))
      table[linkedAt + at] = withLength(entry, length);
  }
  return true;
}

// Pairs in a literal/length table's first level: where a literal's codeword leaves enough of
// the index for a second literal's, or a length's, codeword, the entry gives both. Downwards, so
// that the entry read for the second (at a lower index, the bits after the first) is still a single
// one.
void pairLiterals(uint32_t* table, unsigned root) {
  // Without branches: which entries pair follows the data, and would mispredict.
  for (size_t k = size_t{1} << root; k-- > 0;) {
    const uint32_t first = table[k];
    const unsigned length = first & 0xf;  // a literal's in the first level: at most root
    const uint32_t second = table[k >> length];
    const unsigned room = root - length;
    const bool literal = (first & kLiteral) != 0;
    const bool pair = literal && (second & kLiteral) && (second & 0xff) <= room;
    const bool withLength =
        literal && !(second & (kLiteral | kEnd | kBad | kLink)) && ((second >> 8) & 0xf) <= room;
    const uint32_t paired =
        (first & ~uint32_t{0xff}) | kPair | (second >> 16 << 24) | (length + (second & 0xff));
    // A literal and a length: the length's extra bits follow both codewords.
    const uint32_t lengthAfter = kAfterLiteral | ((first >> 16) << 24) | (second & 0x00ff0000) |
                                 ((length + ((second >> 8) & 0xf)) << 8) |
                                 (length + (second & 0xff));
    table[k] = pair ? paired : withLength ? lengthAfter : first;
  }
}

// The input as a stream of bits, first bit lowest. Past the end it reads zero bytes, counted in
// `beyond`, so that the decoding needs no check of its own: a stream that used any of them ran
// out, and is refused where that is found.
struct Bits {
  const unsigned char* at;
  const unsigned char* end;
  uint64_t buffer = 0;  // `count` bits ahead; above them, more of the next bytes or zeros
  unsigned count = 0;
  size_t beyond = 0;

  // At least 56 bits ahead, from at least 8 bytes of input at hand: a word at a time.
  void refill() {
    uint64_t word;
    std::memcpy(&word, at, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    buffer |= word << count;
    at += (63 - count) >> 3;
    count |= 56;
  }

  // At least 56 bits ahead. False once a bit beyond the end was used.
  bool fill() {
    if (end - at >= 8) {
      refill();
      return true;
    }
    if (beyond * 8 > count) return false;
    while (count < 56) {
      if (at < end)
        buffer |= uint64_t{*at++} << count;
      else
        ++beyond;
      count += 8;
    }
    return true;
  }

  unsigned peek(unsigned n) const {
    return static_cast<unsigned>(buffer & ((uint64_t{1} << n) - 1));
  }
  void drop(unsigned n) {
    buffer >>= n;
    count -= n;
  }

  // To the next byte boundary, and the whole bytes still ahead back to the input; false when
  // bits beyond the end were used.
  bool align() {
    if (beyond * 8 > count) return false;
    const unsigned whole = count >> 3;
    at -= whole - beyond;
    beyond = 0;
    buffer = 0;
    count = 0;
    return true;
  }
};

// A distance's value: its base plus the extra bits after its codeword.
inline size_t distanceOf(uint32_t entry, const Bits& bits) {
  const uint64_t taken = bits.buffer & ((uint64_t{1} << (entry & 0xff)) - 1);
  return (entry >> 16) + static_cast<size_t>(taken >> ((entry >> 8) & 0xf));
}

// A length's, from an entry that may have a literal before it.
inline size_t lengthOf(uint32_t entry, const Bits& bits) {
  const uint64_t taken = bits.buffer & ((uint64_t{1} << (entry & 0x3f)) - 1);
  return ((entry >> 16) & 0xff) + 3 + static_cast<size_t>(taken >> ((entry >> 8) & 0xf));
}

// The entry a link in the first level leads to.
inline uint32_t linked(const uint32_t* table, unsigned root, uint32_t entry, const Bits& bits) {
  const unsigned linkedBits = (entry >> 8) & 0xf;
  return table[(entry >> 16) + ((bits.buffer >> root) & ((1u << linkedBits) - 1))];
}

inline uint32_t lookUp(const uint32_t* table, unsigned root, const Bits& bits) {
  const uint32_t entry = table[bits.peek(root)];
  return entry & kLink ? linked(table, root, entry, bits) : entry;
}

// Writes the literal or two of a literal entry; the first with room for two bytes, both written.
inline unsigned char* putLiterals(unsigned char* out, uint32_t entry) {
  out[0] = static_cast<unsigned char>(entry >> 16);
  out[1] = static_cast<unsigned char>(entry >> 24);
  return out + 1 + ((entry >> 8) & 1);
}
inline unsigned char* putLiteralsCarefully(unsigned char* out, uint32_t entry) {
  out[0] = static_cast<unsigned char>(entry >> 16);
  if (entry & kPair) out[1] = static_cast<unsigned char>(entry >> 24);
  return out + 1 + ((entry & kPair) != 0);
}

// Copies a match of `length` bytes from `distance` back to `to`, with room for 16 bytes more
// after it: whole words, written past the match's end, that later output overwrites.
inline void copyMatch(unsigned char* to, size_t distance, size_t length) {
  unsigned char* const stop = to + length;
  if (distance >= 8) {
    const unsigned char* from = to - distance;
    do {
      uint64_t a, b;
      std::memcpy(&a, from, 8);
      std::memcpy(to, &a, 8);
      std::memcpy(&b, from + 8, 8);  // after the store: it may read those very bytes
      std::memcpy(to + 8, &b, 8);
      from += 16;
      to += 16;
    } while (to < stop);
    return;
  }
  // A short period: its pattern spread over a word where the word holds whole periods, else a
  // word a period on at a time, of which the first period's bytes are right (the rest comes
  // right with the next word).
  if (distance == 1) {
    std::memset(to, to[-1], length);  // the long runs of empty rows: the library's widest stores
    return;
  }
  if (distance == 2 || distance == 4) {
    uint64_t pattern = 0;
    std::memcpy(&pattern, to - distance, distance);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    pattern >>= 64 - 8 * distance;  // the period as the word's last bytes, to repeat upwards
#endif
    pattern *= distance == 2 ? 0x0001000100010001u : 0x0000000100000001u;
    do {
      std::memcpy(to, &pattern, 8);
      to += 8;
    } while (to < stop);
    return;
  }
  do {
    uint64_t a;
    std::memcpy(&a, to - distance, 8);
    std::memcpy(to, &a, 8);
    to += distance;
  } while (to < stop);
}

class Inflater {
 public:
  Inflater(const unsigned char* in, size_t inSize, unsigned char* out, size_t outSize)
      : bits_{in, in + inSize}, start_(out), out_(out), end_(out + outSize) {}

  // The deflate data, to the end of its final block; then `rest` is the count of bytes after it.
  bool run(size_t& rest) {
    bool last = false;
    while (!last) {
      if (!bits_.fill()) return false;
      last = bits_.peek(1) != 0;
      const unsigned type = (bits_.peek(3) >> 1) & 3;
      bits_.drop(3);
      bool ok = false;
      if (type == 0)
        ok = stored();
      else if (type == 1)
        ok = fixed() && codes();
      else if (type == 2)
        ok = dynamic() && codes();
      if (!ok) return false;  // type 3 among them
    }
    if (!bits_.align()) return false;
    rest = static_cast<size_t>(bits_.end - bits_.at);
    return out_ == end_;
  }

 private:
  bool stored() {
    if (!bits_.align()) return false;
    const unsigned char* at = bits_.at;
    if (bits_.end - at < 4) return false;
    const size_t length = at[0] | (size_t{at[1]} << 8);
    const size_t complement = at[2] | (size_t{at[3]} << 8);
    if (length != (~complement & 0xffff)) return false;
    at += 4;
    if (static_cast<size_t>(bits_.end - at) < length || static_cast<size_t>(end_ - out_) < length)
      return false;
    if (length > 0) std::memcpy(out_, at, length);  // out_ may be null: no room at all
    out_ += length;
    bits_.at = at + length;
    return true;
  }

  bool fixed() {
    uint8_t lengths[288 + 32];
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    for (unsigned s = 0; s < 32; ++s) lengths[288 + s] = 5;
    if (!buildTable(lengths, 288, kLiteralRoot, literalMeaning, true, literals_)) return false;
    pairLiterals(literals_, kLiteralRoot);
    return buildTable(lengths + 288, 32, kDistanceRoot, distanceMeaning, true, distances_);
  }

  bool dynamic() {
    if (!bits_.fill()) return false;
    const unsigned literalCount = bits_.peek(5) + 257;
    const unsigned distanceCount = ((bits_.peek(10) >> 5) & 31) + 1;
    const unsigned lengthsCount = ((bits_.peek(14) >> 10) & 15) + 4;
    bits_.drop(14);
    if (literalCount > 286 || distanceCount > 30) return false;
    uint8_t codeLengths[19] = {};
    for (unsigned k = 0; k < lengthsCount; ++k) {
      if (!bits_.fill()) return false;
      codeLengths[kLengthsOrder[k]] = static_cast<uint8_t>(bits_.peek(3));
      bits_.drop(3);
    }
    // An empty code-length code is no exception here: zlib's reads every length as 0 with it,
    // and then refuses the missing end-of-block code.
    uint32_t lengthsTable[1u << kLengthsRoot];
    if (!buildTable(codeLengths, 19, kLengthsRoot, lengthsMeaning, false, lengthsTable))
      return false;

    uint8_t lengths[286 + 30];
    const unsigned total = literalCount + distanceCount;
    for (unsigned k = 0; k < total;) {
      if (!bits_.fill()) return false;
      const uint32_t entry = lengthsTable[bits_.peek(kLengthsRoot)];
      bits_.drop(entry & 0xff);
      const unsigned symbol = entry >> 16;
      if (symbol < 16) {
        lengths[k++] = static_cast<uint8_t>(symbol);
        continue;
      }
      unsigned repeat = 0;
      uint8_t value = 0;
      if (symbol == 16) {
        if (k == 0) return false;  // nothing to repeat
        value = lengths[k - 1];
        repeat = 3 + bits_.peek(2);
        bits_.drop(2);
      } else if (symbol == 17) {
        repeat = 3 + bits_.peek(3);
        bits_.drop(3);
      } else {
        repeat = 11 + bits_.peek(7);
        bits_.drop(7);
      }
      if (repeat > total - k) return false;  // past the last length
      std::memset(lengths + k, value, repeat);
      k += repeat;
    }
    if (lengths[256] == 0) return false;  // no end-of-block code
    if (!buildTable(lengths, literalCount, kLiteralRoot, literalMeaning, true, literals_))
      return false;
    pairLiterals(literals_, kLiteralRoot);
    return buildTable(lengths + literalCount, distanceCount, kDistanceRoot, distanceMeaning, true,
                      distances_);
  }

  // The block's codes to its end-of-block code.
  bool codes() {
    Bits bits = bits_;  // in registers for the loop
    unsigned char* out = out_;
    unsigned char* const start = start_;
    unsigned char* const end = end_;  // locals: the output's stores may alias any member
    const uint32_t* const literals = literals_;
    const uint32_t* const distances = distances_;
    bool ok = false;
    // While two words of input and room for a pass's most output are at hand, no check of
    // either; the careful loop below takes the block's last codes. A pass may write two pairs
    // of literals, then the literal of a length's entry and the longest match with its copy's
    // overshoot.
    // Each pass looks up the next entry before it copies its match, so that the look-up does
    // not wait for the copy; at the top, 56 bits are at hand and `entry` is theirs.
    const auto more = [&] { return bits.end - bits.at >= 16 && end - out >= 2 * 2 + 1 + 258 + 16; };
    uint32_t entry = 0;
    if (more()) {
      bits.refill();
      entry = literals[bits.peek(kLiteralRoot)];
    }
    while (more()) {
      if (entry & kLiteral) {
        // Three literal entries of at most 15 bits each fit in the 56 bits; a length and its
        // distance after them may not.
        bits.drop(entry & 0xff);
        out = putLiterals(out, entry);
        entry = literals[bits.peek(kLiteralRoot)];
        if (entry & kLiteral) {
          bits.drop(entry & 0xff);
          out = putLiterals(out, entry);
          entry = literals[bits.peek(kLiteralRoot)];
          if (entry & kLiteral) {
            bits.drop(entry & 0xff);
            out = putLiterals(out, entry);
            bits.refill();
            entry = literals[bits.peek(kLiteralRoot)];
            continue;
          }
        }
        bits.refill();
      }
      if (entry & (kLink | kEnd | kBad)) {  // rare: one test for the three
        if (entry & kLink) entry = linked(literals, kLiteralRoot, entry, bits);
        if (entry & kLiteral) {
          bits.drop(entry & 0xff);
          out = putLiterals(out, entry);
          bits.refill();
          entry = literals[bits.peek(kLiteralRoot)];
          continue;
        }
        if (entry & (kEnd | kBad)) {
          bits.drop(entry & 0xff);
          bits_ = bits;
          out_ = out;
          return (entry & kEnd) != 0;
        }
      }
      *out = static_cast<unsigned char>(entry >> 24);  // the literal before it, if any
      out += (entry & kAfterLiteral) != 0;
      const size_t length = lengthOf(entry, bits);
      bits.drop(entry & 0x3f);
      const uint32_t far = lookUp(distances, kDistanceRoot, bits);
      if (far & kBad) return false;
      const size_t distance = distanceOf(far, bits);
      bits.drop(far & 0xff);
      if (distance > static_cast<size_t>(out - start)) return false;  // beyond the output so far
      bits.refill();
      entry = literals[bits.peek(kLiteralRoot)];
      copyMatch(out, distance, length);
      out += length;
    }
    for (;;) {
      if (!bits.fill()) break;
      entry = lookUp(literals, kLiteralRoot, bits);
      if (entry & kLiteral) {
        // A second literal fits in the bits left after the first; a length and its distance
        // may not.
        bits.drop(entry & 0xff);
        if (end - out < 1 + ((entry & kPair) != 0)) break;
        out = putLiteralsCarefully(out, entry);
        entry = lookUp(literals, kLiteralRoot, bits);
        if (entry & kLiteral) {
          bits.drop(entry & 0xff);
          if (end - out < 1 + ((entry & kPair) != 0)) break;
          out = putLiteralsCarefully(out, entry);
          continue;
        }
        if (!bits.fill()) break;
      }
      if (entry & (kEnd | kBad)) {
        bits.drop(entry & 0xff);
        ok = (entry & kEnd) != 0;
        break;
      }
      if (entry & kAfterLiteral) {
        if (out == end) break;
        *out++ = static_cast<unsigned char>(entry >> 24);
      }
      const size_t length = lengthOf(entry, bits);
      bits.drop(entry & 0x3f);
      const uint32_t far = lookUp(distances, kDistanceRoot, bits);
      if (far & kBad) break;
      const size_t distance = distanceOf(far, bits);
      bits.drop(far & 0xff);
      if (distance > static_cast<size_t>(out - start)) break;  // beyond the output so far
      const size_t room = static_cast<size_t>(end - out);
      if (length > room) break;
      if (room - length >= 16) {
        copyMatch(out, distance, length);
        out += length;
      } else {
        for (size_t k = 0; k < length; ++k, ++out) *out = *(out - distance);
      }
    }
    bits_ = bits;
    out_ = out;
    return ok;
  }

  Bits bits_;
  unsigned char* const start_;
  unsigned char* out_;
  unsigned char* const end_;
  uint32_t literals_[kLiteralTable];
  uint32_t distances_[kDistanceTable];
};

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool inflateZlib(const unsigned char* in, size_t inSize, unsigned char* out, size_t outSize) {
  // zlib's checks of the header, in its order; then only the 32 KiB window and no dictionary.
  if (inSize < 2 + 4) return false;
  if (((in[0] << 8) | in[1]) % 31 != 0 || (in[0] & 0x0f) != 8 || (in[0] >> 4) != 7 ||
      (in[1] & 0x20) != 0)
    return false;
  Inflater inflater(in + 2, inSize - 2, out, outSize);
  size_t rest = 0;
  if (!inflater.run(rest) || rest != 4) return false;
  return bigEndian32(in + inSize - 4) == libdeflate_adler32(1, out, outSize);
}

}  // namespace grendlock
