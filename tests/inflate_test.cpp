// Tests of the inflater against zlib's inflate as the oracle: crafted streams, one for each
// refusal and each corner of the format, and zlib's own streams of every kind.
#include "inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace grendlock;

namespace {

// zlib's verdict: whether its inflate ends the stream with exactly `room` bytes out and no input
// left, and the bytes it wrote.
bool zlibAccepts(const std::string& stream, size_t room, std::string& out) {
  out.assign(room + 1, '\0');  // never empty: zlib takes no null output pointer
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) std::abort();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(room);
  int status = Z_OK;
  while (status == Z_OK) status = inflate(&z, Z_NO_FLUSH);
  const bool accepted = status == Z_STREAM_END && z.total_out == room && z.avail_in == 0;
  inflateEnd(&z);
  out.resize(room);
  return accepted;
}

// The inflater's verdict. The input in a buffer of its very size, so that the sanitizer flavour
// catches a read past it; the room between 32 zeros, which a match must never read, and 16 bytes
// that must stay untouched (as many as a whole-word copy overshoots); the room itself 'Z's.
bool ownAccepts(const std::string& stream, size_t room, std::string& out) {
  const std::vector<unsigned char> in(stream.begin(), stream.end());
  std::string buffer = std::string(32, '\0') + std::string(room + 16, 'Z');
  const bool accepted =
      inflateZlib(in.data(), in.size(), reinterpret_cast<unsigned char*>(&buffer[32]), room);
  EXPECT_EQ(buffer.substr(0, 32), std::string(32, '\0')) << "wrote before the room";
  EXPECT_EQ(buffer.substr(32 + room), std::string(16, 'Z')) << "wrote past the room";
  out = buffer.substr(32, room);
  return accepted;
}

// Deflate data written bit by bit, first bit lowest; Huffman codewords highest bit first.
class Bits {
 public:
  Bits& put(uint32_t value, unsigned count) {
    for (unsigned k = 0; k < count; ++k) {
      if (used_ % 8 == 0) bytes_.push_back('\0');
      const unsigned bit = k < 32 ? (value >> k) & 1 : 0;  // more bits than a value: zeros
      bytes_.back() = static_cast<char>(bytes_.back() | (bit << (used_ % 8)));
      ++used_;
    }
    return *this;
  }
  Bits& code(uint32_t codeword, unsigned length) {
    for (unsigned k = length; k-- > 0;) put((codeword >> k) & 1, 1);
    return *this;
  }
  Bits& align() {
    used_ = (used_ + 7) / 8 * 8;
    return *this;
  }
  Bits& bytes(const std::string& s) {
    align();
    bytes_ += s;
    used_ += 8 * s.size();
    return *this;
  }
  const std::string& data() const { return bytes_; }

 private:
  std::string bytes_;
  size_t used_ = 0;
};

std::string be32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  return s;
}

uint32_t adlerOf(const std::string& raw) {
  return static_cast<uint32_t>(
      adler32(1, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
}

// The deflate data in a zlib frame of the 32 KiB window, with the checksum of `raw`.
std::string framed(const std::string& deflate, const std::string& raw) {
  return std::string("\x78\x01", 2) + deflate + be32(adlerOf(raw));
}

// The canonical codewords of `lengths` (0: no codeword).
std::vector<uint32_t> canonical(const std::vector<int>& lengths) {
  int counts[16] = {};
  for (int length : lengths) ++counts[length];
  counts[0] = 0;
  uint32_t next[16] = {}, code = 0;
  for (int length = 1; length < 16; ++length) {
    code = (code + counts[length - 1]) << 1;
    next[length] = code;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  return codes;
}

// A code: each symbol's length and codeword.
struct Code {
  std::vector<int> lengths;
  std::vector<uint32_t> codes;
  explicit Code(std::vector<int> l) : lengths(std::move(l)), codes(canonical(lengths)) {}
  void put(Bits& bits, unsigned symbol) const { bits.code(codes.at(symbol), lengths.at(symbol)); }
};

// Lengths of `count` symbols, those listed set.
std::vector<int> lengthsOf(size_t count, const std::vector<std::pair<unsigned, int>>& set) {
  std::vector<int> lengths(count, 0);
  for (const auto& [symbol, length] : set) lengths.at(symbol) = length;
  return lengths;
}

const Code& fixedLiterals() {
  static const Code code([] {
    std::vector<int> l(288);
    for (unsigned s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return l;
  }());
  return code;
}
const Code& fixedDistances() {
  static const Code code(std::vector<int>(32, 5));
  return code;
}

// A length or distance as its symbol and extra bits.
struct Coded {
  unsigned symbol, extra, extraBits;
};
Coded lengthCode(unsigned length) {
  static const unsigned base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const unsigned extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  unsigned k = 28;
  while (base[k] > length) --k;
  return {257 + k, length - base[k], extra[k]};
}
Coded distanceCode(unsigned distance) {
  unsigned k = 0, base = 1;
  for (unsigned next = 1;; ++k) {  // bases: 1 2 3 4 5 7 9 13 ...
    const unsigned extra = k < 2 ? 0 : k / 2 - 1;
    next = base + (1u << extra);
    if (distance < next) return {k, distance - base, extra};
    base = next;
  }
}

void putMatch(Bits& bits, const Code& literals, const Code& distances, unsigned length,
              unsigned distance) {
  const Coded l = lengthCode(length), d = distanceCode(distance);
  literals.put(bits, l.symbol);
  bits.put(l.extra, l.extraBits);
  distances.put(bits, d.symbol);
  bits.put(d.extra, d.extraBits);
}

// The code-length code most cases use: complete, every symbol listed (13 of 4 bits, 6 of 5).
const Code& lengthsCode() {
  static const Code code([] {
    std::vector<int> l(19);
    for (unsigned s = 0; s < 19; ++s) l[s] = s < 13 ? 4 : 5;
    return l;
  }());
  return code;
}

constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic block's header: the fields as given, the code-length code's lengths, and then the
// code-length symbols with their extra bits (by default each length sent as itself).
struct Header {
  unsigned literalCount, distanceCount;
  std::vector<int> lengths;  // both codes' lengths, literals first
  std::vector<int> lengthsLengths = lengthsCode().lengths;
  std::vector<std::pair<unsigned, unsigned>> sent;  // code-length symbols and extra bits
};

void putHeader(Bits& bits, bool last, const Header& h) {
  bits.put(last, 1).put(2, 2);
  bits.put(h.literalCount - 257, 5).put(h.distanceCount - 1, 5).put(19 - 4, 4);
  for (unsigned k = 0; k < 19; ++k) bits.put(h.lengthsLengths[kOrder[k]], 3);
  const Code code(h.lengthsLengths);
  if (h.sent.empty()) {
    for (int length : h.lengths) code.put(bits, length);
    return;
  }
  for (const auto& [symbol, extra] : h.sent) {
    code.put(bits, symbol);
    if (symbol >= 16) bits.put(extra, symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
  }
}

// A dynamic block of literal/length lengths `literals` and distance lengths `distances`.
Header header(const std::vector<int>& literals, const std::vector<int>& distances) {
  Header h{static_cast<unsigned>(literals.size()),
           static_cast<unsigned>(distances.size()),
           literals,
           lengthsCode().lengths,
           {}};
  h.lengths.insert(h.lengths.end(), distances.begin(), distances.end());
  return h;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

enum class Verdict { kAccepted, kRefused, kDeferred };

struct Case {
  std::string name;
  std::string stream;
  size_t room;
  Verdict expected;
};

// The simple dynamic codes: 'a', 'b', end and length 3 of two bits; distances 1 and 2 of one.
const std::vector<int> kFourLiterals = lengthsOf(258, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}});

std::string abababa(const Header& h, const std::vector<int>& distanceLengths,
                    unsigned distanceCodeword = ~0u) {
  Bits bits;
  putHeader(bits, true, h);
  const Code literals(kFourLiterals), distances(distanceLengths);
  literals.put(bits, 'a');
  literals.put(bits, 'b');
  literals.put(bits, 257);  // length 3
  if (distanceCodeword == ~0u)
    distances.put(bits, 1);  // distance 2
  else
    bits.code(distanceCodeword, 1);
  literals.put(bits, 256);
  return framed(bits.data(), "ababa");
}

std::vector<Case> crafted() {
  std::vector<Case> cases;
  const Code& fl = fixedLiterals();
  const Code& fd = fixedDistances();
  auto fixedBlock = [&](const std::function<void(Bits&)>& body, bool last = true) {
    Bits bits;
    bits.put(last, 1).put(1, 2);
    body(bits);
    return bits;
  };
  auto literalsOf = [&](Bits& bits, const std::string& s) {
    for (unsigned char c : s) fl.put(bits, c);
  };

  // Valid corners.
  {
    Bits bits;
    bits.put(0, 1).put(0, 2).align().bytes(std::string("\x05\x00\xfa\xff", 4) + "hello");
    bits.put(0, 1).put(0, 2).align().bytes(std::string("\x00\x00\xff\xff", 4));  // empty
    bits.put(1, 1).put(1, 2);
    fl.put(bits, '!');
    fl.put(bits, 256);
    cases.push_back(
        {"stored_blocks_then_fixed", framed(bits.data(), "hello!"), 6, Verdict::kAccepted});
  }
  {
    Bits bits = fixedBlock([&](Bits& b) {
      literalsOf(b, "ab");
      putMatch(b, fl, fd, 5, 2);  // reaches back to the very first byte
      fl.put(b, 256);
    });
    cases.push_back(
        {"fixed_match_back_to_the_start", framed(bits.data(), "abababa"), 7, Verdict::kAccepted});
  }
  {
    Bits bits = fixedBlock([&](Bits& b) { fl.put(b, 256); });
    cases.push_back({"empty_output", framed(bits.data(), ""), 0, Verdict::kAccepted});
  }
  {
    Bits bits = fixedBlock([&](Bits& b) {
      literalsOf(b, "z");
      fl.put(b, 256);
      b.put(0x1f, 5);  // the last byte's unused bits, which nothing reads
    });
    cases.push_back({"padding_bits_set", framed(bits.data(), "z"), 1, Verdict::kAccepted});
  }
  {
    Bits bits;
    putHeader(bits, true, header(kFourLiterals, {1, 1}));
    const Code literals(kFourLiterals), distances({1, 1});
    literals.put(bits, 'a');
    literals.put(bits, 'b');
    putMatch(bits, literals, distances, 3, 2);
    literals.put(bits, 256);
    cases.push_back({"dynamic", framed(bits.data(), "ababa"), 5, Verdict::kAccepted});
  }
  {
    // The lengths sent with every repeat code, one of them running from the literal/length
    // code's last length into the distance code's.
    Header h = header(lengthsOf(258, {{'a', 2}, {'b', 2}, {256, 2}, {257, 2}}), {2, 2, 2, 2});
    h.sent = {{18, 97 - 11}, {2, 0}, {2, 0}, {18, 138 - 11}, {18, 19 - 11}, {2, 0}, {16, 5 - 3}};
    Bits bits;
    putHeader(bits, true, h);
    const Code literals(kFourLiterals), distances({2, 2, 2, 2});
    literals.put(bits, 'a');
    literals.put(bits, 'b');
    putMatch(bits, literals, distances, 3, 2);
    literals.put(bits, 256);
    cases.push_back(
        {"dynamic_repeats_across_codes", framed(bits.data(), "ababa"), 5, Verdict::kAccepted});
    auto withBody = [&](const Header& changed) {
      Bits b;
      putHeader(b, true, changed);
      literals.put(b, 'a');
      literals.put(b, 'b');
      putMatch(b, literals, distances, 3, 2);
      literals.put(b, 256);
      return framed(b.data(), "ababa");
    };
    Header over = h;
    over.sent.back().second = 6 - 3;  // one length too many
    cases.push_back({"repeat_past_the_end", withBody(over), 5, Verdict::kRefused});
    Header first = h;  // the first 97 zeros sent as a repeat of nothing (3) and 94
    first.sent.front() = {18, 94 - 11};
    first.sent.insert(first.sent.begin(), {16, 0});
    cases.push_back({"repeat_with_nothing_before", withBody(first), 5, Verdict::kRefused});
  }
  {
    // Only literals: no distance codeword at all, as zlib allows.
    const std::vector<int> literalLengths = lengthsOf(257, {{'a', 1}, {256, 1}});
    Bits bits;
    putHeader(bits, true, header(literalLengths, {0}));
    const Code literals(literalLengths);
    for (int k = 0; k < 3; ++k) literals.put(bits, 'a');
    literals.put(bits, 256);
    cases.push_back({"empty_distance_code", framed(bits.data(), "aaa"), 3, Verdict::kAccepted});
    Bits used;
    putHeader(used, true, header(kFourLiterals, {0}));
    const Code four(kFourLiterals);
    four.put(used, 'a');
    four.put(used, 257);
    used.code(0, 1);
    four.put(used, 256);
    cases.push_back(
        {"empty_distance_code_used", framed(used.data(), "aaaa"), 4, Verdict::kRefused});
  }
  // One distance codeword of one bit: '0' decodes, '1' is an error.
  cases.push_back({"one_codeword_distance_code", abababa(header(kFourLiterals, {0, 1}), {0, 1}, 0),
                   5, Verdict::kAccepted});
  cases.push_back({"one_codeword_distance_code_unassigned",
                   abababa(header(kFourLiterals, {0, 1}), {0, 1}, 1), 5, Verdict::kRefused});
  {
    // An end-of-block code alone, of one bit, then a fixed block; and its unassigned codeword.
    for (const unsigned codeword : {0u, 1u}) {
      Bits bits;
      putHeader(bits, false, header(lengthsOf(257, {{256, 1}}), {0}));
      bits.code(codeword, 1);
      bits.put(1, 1).put(1, 2);
      fl.put(bits, 'z');
      fl.put(bits, 256);
      cases.push_back(
          {codeword == 0 ? "one_codeword_literal_code" : "one_codeword_literal_code_unassigned",
           framed(bits.data(), "z"), 1, codeword == 0 ? Verdict::kAccepted : Verdict::kRefused});
    }
  }
  {
    // The most symbols a dynamic block may have, and the longest match by symbol 285.
    const std::vector<int> literalLengths = lengthsOf(286, {{'a', 1}, {256, 2}, {285, 2}});
    std::vector<int> distanceLengths(30, 0);
    distanceLengths[0] = distanceLengths[29] = 1;
    Bits bits;
    putHeader(bits, true, header(literalLengths, distanceLengths));
    const Code literals(literalLengths), distances(distanceLengths);
    literals.put(bits, 'a');
    literals.put(bits, 285);
    distances.put(bits, 0);
    literals.put(bits, 256);
    cases.push_back({"longest_match_most_symbols", framed(bits.data(), std::string(259, 'a')), 259,
                     Verdict::kAccepted});
  }
  {
    // Length 258 also as symbol 284 with all its extra bits set, which zlib takes.
    Bits bits = fixedBlock([&](Bits& b) {
      literalsOf(b, "a");
      fl.put(b, 284);
      b.put(31, 5);
      fd.put(b, 0);
      fl.put(b, 256);
    });
    cases.push_back({"longest_match_by_284", framed(bits.data(), std::string(259, 'a')), 259,
                     Verdict::kAccepted});
  }
  {
    // A match from the window's far edge: 32768 back, after as many stored bytes; one byte
    // fewer is a distance beyond the output.
    for (const size_t before : {size_t{32768}, size_t{32767}}) {
      const std::string stored = randomBytes(before, 7);
      Bits bits;
      bits.put(0, 1).put(0, 2).align();
      bits.bytes(std::string(1, static_cast<char>(before & 0xff)) + static_cast<char>(before >> 8) +
                 static_cast<char>(~before & 0xff) + static_cast<char>((~before >> 8) & 0xff) +
                 stored);
      bits.put(1, 1).put(1, 2);
      putMatch(bits, fl, fd, 258, 32768);
      fl.put(bits, 256);
      const std::string raw = before == 32768 ? stored + stored.substr(0, 258) : stored;
      cases.push_back({before == 32768 ? "match_at_the_window_edge" : "match_one_beyond_the_output",
                       framed(bits.data(), raw), before + 258,
                       before == 32768 ? Verdict::kAccepted : Verdict::kRefused});
    }
  }

  {
    // The fast loop's most output in one pass: two pairs of literals, a third literal sharing its
    // entry with a length, and the longest match from 8 back (copied 16 bytes at a time), with
    // only a few bytes of room after it. Empty stored blocks after the codes keep the input long
    // enough for the fast loop; the last one holds the bytes after the match.
    const std::vector<int> literalLengths = lengthsOf(286, {{'a', 1}, {256, 2}, {285, 2}});
    const std::vector<int> distanceLengths = lengthsOf(6, {{0, 1}, {5, 1}});
    for (size_t after = 10; after <= 18; ++after) {
      Bits bits;
      const std::string before = "01234567";
      bits.put(0, 1).put(0, 2).align().bytes(std::string("\x08\x00\xf7\xff", 4) + before);
      putHeader(bits, false, header(literalLengths, distanceLengths));
      const Code literals(literalLengths), distances(distanceLengths);
      for (int k = 0; k < 5; ++k) literals.put(bits, 'a');
      putMatch(bits, literals, distances, 258, 8);
      literals.put(bits, 256);
      for (int k = 0; k < 4; ++k)
        bits.put(0, 1).put(0, 2).align().bytes(std::string("\0\0\xff\xff", 4));
      const std::string tail = randomBytes(after, 11);
      bits.put(1, 1).put(0, 2).align();
      bits.bytes(std::string(1, static_cast<char>(after)) + '\0' +
                 static_cast<char>(~after & 0xff) + '\xff' + tail);
      std::string raw = before + "aaaaa";
      for (int k = 0; k < 258; ++k) raw += raw[raw.size() - 8];
      raw += tail;
      cases.push_back({"longest_match_after_five_literals_then_" + std::to_string(after) + "_bytes",
                       framed(bits.data(), raw), raw.size(), Verdict::kAccepted});
    }
  }

  {
    // Dense to its end: a literal and the longest match over and over, so that the fast loop
    // runs up to the last bytes of input, each pass with two refills of its bit buffer.
    Bits bits = fixedBlock([&](Bits& b) {
      for (int k = 0; k < 20; ++k) {
        literalsOf(b, "a");
        putMatch(b, fl, fd, 258, 1);
      }
      fl.put(b, 256);
    });
    cases.push_back({"literals_and_longest_matches_to_the_end",
                     framed(bits.data(), std::string(20 * 259, 'a')), 20 * 259,
                     Verdict::kAccepted});
  }

  // Refusals.
  // Too many symbols, in blocks that would be valid with them: 'a' and the end-of-block code.
  for (const unsigned count : {287u, 288u}) {
    const std::vector<int> literalLengths = lengthsOf(count, {{'a', 1}, {256, 2}, {count - 1, 2}});
    Bits bits;
    putHeader(bits, true, header(literalLengths, {1, 1}));
    const Code literals(literalLengths);
    literals.put(bits, 'a');
    literals.put(bits, 256);
    cases.push_back(
        {count == 287 ? "hlit_287" : "hlit_288", framed(bits.data(), "a"), 1, Verdict::kRefused});
  }
  for (const unsigned count : {31u, 32u}) {
    const std::vector<int> distanceLengths = lengthsOf(count, {{0, 1}, {count - 1, 1}});
    Bits bits;
    putHeader(bits, true, header(kFourLiterals, distanceLengths));
    const Code literals(kFourLiterals), distances(distanceLengths);
    literals.put(bits, 'a');
    putMatch(bits, literals, distances, 3, 1);
    literals.put(bits, 256);
    cases.push_back(
        {count == 31 ? "hdist_31" : "hdist_32", framed(bits.data(), "aaaa"), 4, Verdict::kRefused});
  }
  {
    // Each followed by a body that decodes where the check is missing: 'a' (if coded), the
    // end-of-block code.
    struct Bad {
      const char* name;
      std::vector<int> literals, distances;
    };
    const Bad bad[] = {
        {"literal_code_oversubscribed", lengthsOf(258, {{'a', 1}, {'b', 1}, {256, 1}}), {1, 1}},
        {"literal_code_incomplete", lengthsOf(258, {{'a', 1}, {256, 2}}), {1, 1}},
        {"distance_code_oversubscribed", kFourLiterals, {1, 1, 1}},
        {"distance_code_incomplete", kFourLiterals, {1, 2}},
        {"no_end_of_block_code", lengthsOf(258, {{'a', 1}, {'b', 1}}), {1, 1}},
    };
    for (const Bad& b : bad) {
      Bits bits;
      putHeader(bits, true, header(b.literals, b.distances));
      const Code literals(b.literals);
      literals.put(bits, 'a');
      literals.put(bits, 256);
      cases.push_back({b.name, framed(bits.data(), "a"), 1, Verdict::kRefused});
    }
    const std::pair<const char*, std::vector<int>> badLengths[] = {
        {"lengths_code_incomplete", lengthsOf(19, {{0, 1}, {1, 2}, {2, 3}})},
        {"lengths_code_oversubscribed", lengthsOf(19, {{0, 1}, {1, 1}, {2, 1}})},
        {"lengths_code_one_codeword", lengthsOf(19, {{2, 1}})},
        {"lengths_code_empty", std::vector<int>(19, 0)},
    };
    for (const auto& [name, lengthsLengths] : badLengths) {
      // The lengths of a block of just its end-of-block code, sent with whatever codewords the
      // code has.
      Header h = header(lengthsOf(257, {{256, 1}}), {0});
      h.lengthsLengths = lengthsLengths;
      Bits bits;
      putHeader(bits, true, h);
      bits.code(0, 1);
      bits.put(0, 64);  // zeros after: an empty code-length code reads each length from one
      cases.push_back({name, framed(bits.data(), ""), 0, Verdict::kRefused});
    }
  }
  for (const unsigned symbol : {286u, 287u}) {
    Bits bits = fixedBlock([&](Bits& b) {
      literalsOf(b, "a");
      fl.put(b, symbol);  // and nothing after it: the stream's end, were it the block's
    });
    cases.push_back({symbol == 286 ? "fixed_symbol_286" : "fixed_symbol_287",
                     framed(bits.data(), "a"), 1, Verdict::kRefused});
  }
  for (const unsigned symbol : {30u, 31u}) {
    Bits bits = fixedBlock([&](Bits& b) {
      literalsOf(b, "a");
      fl.put(b, 257);
      fd.put(b, symbol);
      fl.put(b, 256);
    });
    cases.push_back({symbol == 30 ? "fixed_distance_30" : "fixed_distance_31",
                     framed(bits.data(), "aaaa"), 4, Verdict::kRefused});
  }
  {
    Bits bits = fixedBlock([&](Bits& b) {
      literalsOf(b, "a");
      putMatch(b, fl, fd, 3, 2);
      fl.put(b, 256);
    });
    // The checksum of the bytes an inflater gives that reads zeros before the output.
    cases.push_back({"distance_beyond_the_output", framed(bits.data(), std::string("a\0a\0", 4)), 4,
                     Verdict::kRefused});
  }
  {
    Bits bits;
    bits.put(1, 1).put(0, 2).align().bytes(std::string("\x05\x00\xfa\xfe", 4) + "hello");
    cases.push_back(
        {"stored_nlen_not_complement", framed(bits.data(), "hello"), 5, Verdict::kRefused});
  }
  {
    Bits bits;
    bits.put(1, 1).put(3, 2).put(0, 13);
    cases.push_back({"block_type_3", framed(bits.data(), ""), 0, Verdict::kRefused});
  }

  {
    // Refusals met in the fast loop: the same faults with enough input and room after them,
    // which empty stored blocks and then 300 stored bytes give.
    const std::string tail = randomBytes(300, 13);
    auto inTheFastLoop = [&](const std::function<void(Bits&)>& blocks) {
      Bits bits;
      blocks(bits);
      for (int k = 0; k < 4; ++k)
        bits.put(0, 1).put(0, 2).align().bytes(std::string("\0\0\xff\xff", 4));
      bits.put(1, 1).put(0, 2).align().bytes(std::string("\x2c\x01\xd3\xfe", 4) + tail);
      return bits;
    };
    // The checksum of the bytes an inflater gives that reads the zeros before the output.
    Bits beyond = inTheFastLoop([&](Bits& b) {
      b.put(0, 1).put(1, 2);
      literalsOf(b, "a");
      putMatch(b, fl, fd, 3, 2);
      fl.put(b, 256);
    });
    cases.push_back({"distance_beyond_the_output_in_the_fast_loop",
                     framed(beyond.data(), std::string("a\0a\0", 4) + tail), 4 + 300,
                     Verdict::kRefused});
    for (const unsigned symbol : {30u, 31u}) {
      Bits bits = inTheFastLoop([&](Bits& b) {
        b.put(0, 1).put(1, 2);
        literalsOf(b, "a");
        fl.put(b, 257);
        fd.put(b, symbol);
        fl.put(b, 256);
      });
      cases.push_back({"fixed_distance_" + std::to_string(symbol) + "_in_the_fast_loop",
                       framed(bits.data(), "aaaa" + tail), 4 + 300, Verdict::kRefused});
    }
    Bits unassigned = inTheFastLoop([&](Bits& b) {
      putHeader(b, false, header(kFourLiterals, {0, 1}));
      const Code literals(kFourLiterals);
      literals.put(b, 'a');
      literals.put(b, 'b');
      literals.put(b, 257);
      b.code(1, 1);
      literals.put(b, 256);
    });
    cases.push_back({"one_codeword_distance_code_unassigned_in_the_fast_loop",
                     framed(unassigned.data(), "ababa" + tail), 5 + 300, Verdict::kRefused});
  }
  {
    // A literal whose entry it shares with a length, met with the room full.
    Bits bits;
    putHeader(bits, true, header(kFourLiterals, {1, 1}));
    const Code literals(kFourLiterals), distances({1, 1});
    literals.put(bits, 'a');
    literals.put(bits, 'b');
    literals.put(bits, 'a');
    putMatch(bits, literals, distances, 3, 2);
    literals.put(bits, 256);
    cases.push_back({"literal_before_a_length_past_the_room", framed(bits.data(), "ababab"), 2,
                     Verdict::kRefused});
  }
  {
    // Distance 30's codeword read as its value is 15: with as many bytes before, a missing
    // check would copy them.
    Bits bits = fixedBlock([&](Bits& b) {
      literalsOf(b, "abcdefghijklmnop");
      fl.put(b, 257);
      fd.put(b, 30);
      fl.put(b, 256);
    });
    cases.push_back({"fixed_distance_30_after_16_bytes", framed(bits.data(), "abcdefghijklmnopbcd"),
                     19, Verdict::kRefused});
  }
  for (const unsigned symbol : {286u, 287u}) {
    // Followed by what makes a stream of it, were the symbol the longest length.
    Bits bits = fixedBlock([&](Bits& b) {
      literalsOf(b, "a");
      fl.put(b, symbol);
      fd.put(b, 0);
      fl.put(b, 256);
    });
    cases.push_back({"fixed_symbol_" + std::to_string(symbol) + "_as_a_length",
                     framed(bits.data(), std::string(259, 'a')), 259, Verdict::kRefused});
  }
  {
    Bits bits;
    bits.put(1, 1).put(0, 2).align().bytes(std::string("\x0a\x00\xf5\xff", 4) + "hello");
    cases.push_back({"stored_block_longer_than_the_input", framed(bits.data(), "hello"), 10,
                     Verdict::kRefused});
  }

  // The frame and the size around a good stream of "hello!".
  Bits good = fixedBlock([&](Bits& b) {
    literalsOf(b, "hello!");
    fl.put(b, 256);
  });
  const std::string stream = framed(good.data(), "hello!");
  cases.push_back({"good", stream, 6, Verdict::kAccepted});
  cases.push_back({"byte_after_the_checksum", stream + "x", 6, Verdict::kRefused});
  cases.push_back({"byte_before_the_checksum",
                   std::string("\x78\x01", 2) + good.data() + "x" + be32(adlerOf("hello!")), 6,
                   Verdict::kRefused});
  cases.push_back({"checksum_wrong", framed(good.data(), "hello?"), 6, Verdict::kRefused});
  cases.push_back({"checksum_cut", stream.substr(0, stream.size() - 1), 6, Verdict::kRefused});
  cases.push_back({"stream_cut_in_its_block", std::string("\x78\x01", 2) + good.data().substr(0, 3),
                   6, Verdict::kRefused});
  cases.push_back({"more_output_than_room", stream, 5, Verdict::kRefused});
  cases.push_back({"less_output_than_room", stream, 7, Verdict::kRefused});
  // The checksum of the room as a short stream leaves it (the harness fills it with 'Z's).
  cases.push_back({"less_output_checksum_of_the_whole_room", framed(good.data(), "hello!Z"), 7,
                   Verdict::kRefused});
  {
    Bits notLast = fixedBlock(
        [&](Bits& b) {
          literalsOf(b, "hello!");
          fl.put(b, 256);
        },
        false);
    cases.push_back({"no_final_block", framed(notLast.data(), "hello!"), 6, Verdict::kRefused});
  }
  auto withHeader = [&](unsigned char first, unsigned char flags) {
    std::string s = stream;
    s[0] = static_cast<char>(first);
    s[1] = static_cast<char>(flags & 0xe0);
    s[1] = static_cast<char>(s[1] + (31 - (first * 256 + (flags & 0xe0)) % 31) % 31);
    return s;
  };
  cases.push_back(
      {"header_check_wrong", std::string("\x78\x02", 2) + stream.substr(2), 6, Verdict::kRefused});
  cases.push_back({"header_method_not_deflate", withHeader(0x77, 0), 6, Verdict::kRefused});
  cases.push_back({"header_window_too_large", withHeader(0x88, 0), 6, Verdict::kRefused});
  // Left to zlib (and libpng): a smaller window, and a preset dictionary.
  cases.push_back({"header_window_16_kib", withHeader(0x68, 0), 6, Verdict::kDeferred});
  cases.push_back(
      {"header_dictionary", withHeader(0x78, 0x20).insert(2, be32(1)), 6, Verdict::kRefused});
  // The flag alone: zlib takes the deflate data's first bytes for the dictionary's id.
  cases.push_back(
      {"header_dictionary_flag_without_its_id", withHeader(0x78, 0x20), 6, Verdict::kRefused});
  return cases;
}

TEST(Inflate, CraftedStreamsGetZlibsVerdictAndBytes) {
  for (const Case& c : crafted()) {
    SCOPED_TRACE(c.name);
    std::string expected, own;
    const bool zlib = zlibAccepts(c.stream, c.room, expected);
    const bool accepted = ownAccepts(c.stream, c.room, own);
    EXPECT_EQ(zlib, c.expected != Verdict::kRefused) << "the case is not what it says";
    EXPECT_EQ(accepted, c.expected == Verdict::kAccepted);
    if (accepted && zlib) {
      EXPECT_EQ(own, expected);
    }
  }
}

// zlib's own streams of data like the fast path's, at every level and strategy, cut short and
// made longer, at sizes about the inflater's margins for whole-word copies.
TEST(Inflate, ZlibsStreamsInflateToTheirBytes) {
  std::mt19937 random(5);
  std::vector<std::string> inputs = {"", "x", std::string(100000, '\0'), randomBytes(70000, 3)};
  for (const size_t size : {1u, 15u, 16u, 17u, 31u, 300u, 4099u, 40000u}) {
    std::string rows(size, '\0');
    for (size_t k = 0; k < size; ++k)
      rows[k] = static_cast<char>(random() % 8 == 0 ? random() : k % 7 == 0 ? 0 : (k / 300) & 0xff);
    inputs.push_back(rows);
  }
  for (size_t n = 0; n < inputs.size(); ++n) {
    const std::string& raw = inputs[n];
    for (const int level : {0, 1, 6, 9})
      for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_RLE, Z_HUFFMAN_ONLY}) {
        SCOPED_TRACE(testing::Message()
                     << "input " << n << ", level " << level << ", strategy " << strategy);
        uLongf packedSize = compressBound(raw.size());
        std::string packed(packedSize, '\0');
        z_stream z;
        std::memset(&z, 0, sizeof z);
        ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
        z.avail_in = static_cast<uInt>(raw.size());
        z.next_out = reinterpret_cast<Bytef*>(&packed[0]);
        z.avail_out = static_cast<uInt>(packed.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        packed.resize(z.total_out);
        deflateEnd(&z);
        std::string out;
        EXPECT_TRUE(ownAccepts(packed, raw.size(), out));
        EXPECT_TRUE(out == raw);
        std::string ignored;
        if (!raw.empty()) {
          EXPECT_FALSE(ownAccepts(packed, raw.size() - 1, ignored));
        }
        EXPECT_FALSE(ownAccepts(packed, raw.size() + 1, ignored));
        EXPECT_FALSE(ownAccepts(packed.substr(0, packed.size() - 5), raw.size(), ignored));
      }
  }
}

}  // namespace
