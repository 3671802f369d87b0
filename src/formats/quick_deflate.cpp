// A fast zlib encoder: greedy LZ77 through one hash slot, a Huffman code for each block.
#include "quick_deflate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "checksums.h"

namespace grendlock {

namespace {

constexpr size_t kWindow = 32768;
constexpr size_t kMinMatch = 4;  // what one 32-bit load hashes
constexpr size_t kMaxMatch = 258;
constexpr int kHashBits = 15;
// Symbols a block: short enough that each block's codes follow the data as it changes.
constexpr size_t kBlockSymbols = size_t{1} << 15;
constexpr int kLitLenCodes = 286;
constexpr int kDistCodes = 30;
constexpr int kLengthCodes = 19;
constexpr uint32_t kEndOfBlock = 256;
// The order in which a block's header gives the code-length code's lengths.
constexpr int kLengthOrder[kLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

uint32_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int floorLog2(uint32_t x) { return 31 - __builtin_clz(x); }  // x above 0

// The bytes data[a..] and data[b..] have in common, from `length` on, up to `limit`.
size_t commonLength(const unsigned char* a, const unsigned char* b, size_t length, size_t limit) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (length + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + length, sizeof x);
    std::memcpy(&y, b + length, sizeof y);
    if (x != y) return length + static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
    length += 8;
  }
#endif
  while (length < limit && a[length] == b[length]) ++length;
  return length;
}

// A symbol in one word: the literal/length code (9 bits), the length's extra bits (5), the
// distance code (5) and the distance's extra bits (13). A literal is its byte alone.
using Symbol = uint32_t;

int lengthExtraBits(uint32_t code) {
  return code < 265 || code == 285 ? 0 : static_cast<int>((code - 261) / 4);
}
int distanceExtraBits(uint32_t code) { return code < 4 ? 0 : static_cast<int>(code / 2 - 1); }

Symbol matchSymbol(size_t length, size_t distance) {
  uint32_t code = 285, extra = 0;
  if (length < kMaxMatch) {
    const auto x = static_cast<uint32_t>(length - 3);
    if (x < 8) {
      code = 257 + x;
    } else {
      const int bits = floorLog2(x);
      code = 257 + 4 * static_cast<uint32_t>(bits - 1) + ((x >> (bits - 2)) & 3);
      extra = x & ((1u << (bits - 2)) - 1);
    }
  }
  const auto d = static_cast<uint32_t>(distance - 1);
  uint32_t distanceCode = d, distanceExtra = 0;
  if (d >= 4) {
    const int bits = floorLog2(d);
    distanceCode = 2 * static_cast<uint32_t>(bits) + ((d >> (bits - 1)) & 1);
    distanceExtra = d & ((1u << (bits - 1)) - 1);
  }
  return code | (extra << 9) | (distanceCode << 14) | (distanceExtra << 19);
}

// Lengths of a prefix code for `freq` of at most `limit` bits: Huffman's, on frequencies halved
// (rounding up) until its longest code fits. At least two symbols get a code, so that the code is
// complete, as inflaters want.
void codeLengths(const uint32_t* counts, int n, int limit, uint8_t* lengths) {
  std::vector<uint64_t> freq(counts, counts + n);
  int used =
      static_cast<int>(std::count_if(freq.begin(), freq.end(), [](uint64_t f) { return f; }));
  for (int s = 0; s < n && used < 2; ++s)
    if (freq[static_cast<size_t>(s)] == 0) {
      freq[static_cast<size_t>(s)] = 1;
      ++used;
    }
  std::vector<int> order;
  for (int s = 0; s < n; ++s)
    if (freq[static_cast<size_t>(s)] != 0) order.push_back(s);
  const size_t m = order.size();
  std::vector<uint64_t> weight(2 * m - 1);
  std::vector<size_t> parent(2 * m - 1), depth(2 * m - 1);
  for (;;) {
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return freq[static_cast<size_t>(a)] < freq[static_cast<size_t>(b)];
    });
    for (size_t i = 0; i < m; ++i) weight[i] = freq[static_cast<size_t>(order[i])];
    // Two queues: the leaves in order of weight, the inner nodes as made (never lighter).
    size_t leaf = 0, inner = m;
    for (size_t k = m; k < 2 * m - 1; ++k) {
      const auto take = [&] {
        return leaf < m && (inner >= k || weight[leaf] <= weight[inner]) ? leaf++ : inner++;
      };
      const size_t a = take(), b = take();
      weight[k] = weight[a] + weight[b];
      parent[a] = parent[b] = k;
    }
    depth[2 * m - 2] = 0;
    size_t longest = 0;
    for (size_t k = 2 * m - 1; k-- > 0;) {
      if (k != 2 * m - 2) depth[k] = depth[parent[k]] + 1;
      if (k < m) longest = std::max(longest, depth[k]);
    }
    if (longest <= static_cast<size_t>(limit)) break;
    for (uint64_t& f : freq)
      if (f != 0) f = (f + 1) / 2;
  }
  std::fill(lengths, lengths + n, uint8_t{0});
  for (size_t i = 0; i < m; ++i) lengths[order[i]] = static_cast<uint8_t>(depth[i]);
}

// Canonical codes of `lengths`, bit-reversed: deflate sends a code's first bit first.
void canonicalCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  int count[16] = {0};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  int next[16] = {0};
  for (int bits = 1, code = 0; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (int s = 0; s < n; ++s) {
    const int length = lengths[s];
    if (length == 0) continue;
    const int code = next[length]++;
    int reversed = 0;
    for (int b = 0; b < length; ++b) reversed |= ((code >> b) & 1) << (length - 1 - b);
    codes[s] = static_cast<uint16_t>(reversed);
  }
}

// Bits to bytes, first bit lowest, into a buffer large enough for all of them.
class BitWriter {
 public:
  explicit BitWriter(unsigned char* out) : out_(out) {}
  void put(uint32_t bits, int count) {  // count at most 32
    buffer_ |= static_cast<uint64_t>(bits) << count_;
    count_ += count;
    if (count_ >= 32) {
      for (int k = 0; k < 4; ++k) *out_++ = static_cast<unsigned char>(buffer_ >> (8 * k));
      buffer_ >>= 32;
      count_ -= 32;
    }
  }
  // The pending bits out, the last byte padded with zeros.
  void align() {
    for (; count_ > 0; count_ -= 8) {
      *out_++ = static_cast<unsigned char>(buffer_);
      buffer_ >>= 8;
    }
    count_ = 0;
    buffer_ = 0;
  }
  void bytes(const unsigned char* p, size_t n) {  // aligned first; p may be null for none
    if (n == 0) return;
    std::memcpy(out_, p, n);
    out_ += n;
  }
  unsigned char* end() const { return out_; }

 private:
  unsigned char* out_;
  uint64_t buffer_ = 0;
  int count_ = 0;
};

void writeStored(const unsigned char* raw, size_t size, bool last, BitWriter& out) {
  do {
    const size_t n = std::min<size_t>(size, 65535);
    out.put(last && n == size ? 1 : 0, 1);
    out.put(0, 2);
    out.align();
    const unsigned char header[4] = {
        static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
        static_cast<unsigned char>(~n), static_cast<unsigned char>(~n >> 8)};
    out.bytes(header, 4);
    out.bytes(raw, n);
    raw += n;
    size -= n;
  } while (size > 0);
}

// One block of `symbols`, which stand for raw[0, size): with codes of its own, or stored where
// that would be larger.
void writeBlock(const std::vector<Symbol>& symbols, const unsigned char* raw, size_t size,
                bool last, BitWriter& out) {
  uint32_t litFreq[kLitLenCodes] = {0}, distFreq[kDistCodes] = {0};
  for (const Symbol s : symbols) {
    ++litFreq[s & 511];
    if ((s & 511) > kEndOfBlock) ++distFreq[(s >> 14) & 31];
  }
  litFreq[kEndOfBlock] = 1;
  uint8_t litLen[kLitLenCodes], distLen[kDistCodes];
  codeLengths(litFreq, kLitLenCodes, 15, litLen);
  codeLengths(distFreq, kDistCodes, 15, distLen);
  int hlit = kLitLenCodes, hdist = kDistCodes;
  while (hlit > 257 && litLen[hlit - 1] == 0) --hlit;
  while (hdist > 1 && distLen[hdist - 1] == 0) --hdist;

  // Both codes' lengths as one sequence in runs: 16 repeats the last length 3 to 6 times, 17 and
  // 18 stand for 3 to 10 and 11 to 138 zeros. A run's extra value sits above its symbol.
  uint8_t lengths[kLitLenCodes + kDistCodes];
  std::copy(litLen, litLen + hlit, lengths);
  std::copy(distLen, distLen + hdist, lengths + hlit);
  const size_t total = static_cast<size_t>(hlit + hdist);
  std::vector<uint16_t> runs;
  uint32_t runFreq[kLengthCodes] = {0};
  const auto run = [&](uint32_t symbol, uint32_t extra) {
    runs.push_back(static_cast<uint16_t>(symbol | (extra << 5)));
    ++runFreq[symbol];
  };
  for (size_t k = 0; k < total;) {
    const uint8_t length = lengths[k];
    size_t same = 1;
    while (k + same < total && lengths[k + same] == length) ++same;
    size_t left = same;
    if (length == 0) {
      for (; left >= 11; left -= std::min<size_t>(left, 138))
        run(18, static_cast<uint32_t>(std::min<size_t>(left, 138) - 11));
      if (left >= 3) {
        run(17, static_cast<uint32_t>(left - 3));
        left = 0;
      }
    } else {
      run(length, 0);
      for (--left; left >= 3; left -= std::min<size_t>(left, 6))
        run(16, static_cast<uint32_t>(std::min<size_t>(left, 6) - 3));
    }
    for (; left > 0; --left) run(length, 0);
    k += same;
  }
  uint8_t runLen[kLengthCodes];
  codeLengths(runFreq, kLengthCodes, 7, runLen);
  int hclen = kLengthCodes;
  while (hclen > 4 && runLen[kLengthOrder[hclen - 1]] == 0) --hclen;
  const auto runExtraBits = [](uint32_t symbol) {
    return symbol < 16 ? 0 : symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
  };

  // Its size both ways, in bits: the header, the runs, the symbols and the end; stored, each
  // piece of at most 65535 bytes with its header and the padding before it.
  uint64_t coded = 3 + 5 + 5 + 4 + 3 * static_cast<uint64_t>(hclen) + litLen[kEndOfBlock];
  for (const uint16_t r : runs) coded += runLen[r & 31] + runExtraBits(r & 31);
  for (const Symbol s : symbols) {
    const uint32_t code = s & 511;
    coded += litLen[code];
    if (code > kEndOfBlock) {
      const uint32_t distance = (s >> 14) & 31;
      coded += lengthExtraBits(code) + distLen[distance] + distanceExtraBits(distance);
    }
  }
  const uint64_t pieces = std::max<uint64_t>(1, (size + 65534) / 65535);
  if (8 * static_cast<uint64_t>(size) + 42 * pieces < coded) {
    writeStored(raw, size, last, out);
    return;
  }

  uint16_t litCode[kLitLenCodes], distCode[kDistCodes], runCode[kLengthCodes];
  canonicalCodes(litLen, kLitLenCodes, litCode);
  canonicalCodes(distLen, kDistCodes, distCode);
  canonicalCodes(runLen, kLengthCodes, runCode);
  out.put(last ? 1 : 0, 1);
  out.put(2, 2);  // Huffman codes of its own
  out.put(static_cast<uint32_t>(hlit - 257), 5);
  out.put(static_cast<uint32_t>(hdist - 1), 5);
  out.put(static_cast<uint32_t>(hclen - 4), 4);
  for (int k = 0; k < hclen; ++k) out.put(runLen[kLengthOrder[k]], 3);
  for (const uint16_t r : runs) {
    const uint32_t symbol = r & 31;
    out.put(runCode[symbol], runLen[symbol]);
    out.put(static_cast<uint32_t>(r >> 5), runExtraBits(symbol));
  }
  for (const Symbol s : symbols) {  // each code with its extra bits in one put
    const uint32_t code = s & 511;
    if (code < kEndOfBlock) {
      out.put(litCode[code], litLen[code]);
      continue;
    }
    out.put(litCode[code] | (((s >> 9) & 31) << litLen[code]),
            litLen[code] + lengthExtraBits(code));
    const uint32_t distance = (s >> 14) & 31;
    out.put(distCode[distance] | ((s >> 19) << distLen[distance]),
            distLen[distance] + distanceExtraBits(distance));
  }
  out.put(litCode[kEndOfBlock], litLen[kEndOfBlock]);
}

}  // namespace

std::string quickZlib(const unsigned char* data, size_t size) {
  // No block is ever larger than stored, and stored costs five bytes a 65535 and a block. Left
  // uninitialised: only what is written is touched.
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[size + size / 4096 + 1024]);
  unsigned char* begin = buffer.get();
  begin[0] = 0x78;  // deflate with a 32 KiB window
  begin[1] = 0x01;  // the fastest level, no dictionary; the pair a multiple of 31
  BitWriter out(begin + 2);
  std::vector<size_t> recent(size_t{1} << kHashBits, 0);  // each hash's last position
  std::vector<Symbol> symbols;
  symbols.reserve(kBlockSymbols);
  size_t at = 0, blockStart = 0;
  const auto endBlock = [&](bool last) {
    writeBlock(symbols, data + blockStart, at - blockStart, last, out);
    symbols.clear();
    blockStart = at;
  };
  while (at < size) {
    if (at + kMinMatch <= size) {
      const uint32_t four = load32(data + at);
      const uint32_t hash = (four * 0x9e3779b1u) >> (32 - kHashBits);
      const size_t candidate = recent[hash];
      recent[hash] = at;
      if (candidate < at && at - candidate <= kWindow && load32(data + candidate) == four) {
        const size_t length =
            commonLength(data + candidate, data + at, kMinMatch, std::min(kMaxMatch, size - at));
        symbols.push_back(matchSymbol(length, at - candidate));
        at += length;
        if (symbols.size() == kBlockSymbols) endBlock(false);
        continue;
      }
    }
    symbols.push_back(data[at]);
    ++at;
    if (symbols.size() == kBlockSymbols) endBlock(false);
  }
  endBlock(true);
  out.align();
  unsigned char* end = out.end();
  const uint32_t adler = adler32Of(data, size);
  for (int k = 3; k >= 0; --k) *end++ = static_cast<unsigned char>(adler >> (8 * k));
  return std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
}

}  // namespace grendlock
