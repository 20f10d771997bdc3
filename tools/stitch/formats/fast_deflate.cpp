#include "tools/stitch/formats/fast_deflate.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// ---- Tokens -------------------------------------------------------------------
// A block's input as 16-bit tokens: a literal byte (0 ... 255), or a run of
// the byte before repeated (kRun + length, length 3 ... 258), which deflate
// codes as a match at distance 1, as zlib's run-length strategy does. The
// Paeth-filtered rows of photos are mostly small differences, and the flat
// parts of a mosaic (its black surround, sky, walls) long runs of zeros.
constexpr std::uint16_t kRun = 256;
constexpr int kMinRun = 3, kMaxRun = 258;
// Tokens of one block: its header costs about 80 bytes, a thousandth of
// the block, and the tokens (128 KiB) stay in the processor's cache.
constexpr std::size_t kBlockTokens = 1 << 16;

// Deflate's length codes 257 ... 285: the code, extra bits and base of
// every run length.
struct LengthCode {
  std::uint16_t symbol;
  std::uint8_t extraBits;
  std::uint16_t base;
};
struct LengthTable {
  LengthCode of[kMaxRun + 1];
  LengthTable() {
    static const std::uint16_t kBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const std::uint8_t kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    for (int code = 0; code < 29; ++code) {
      const int end = code == 28 ? kMaxRun + 1 : kBase[code + 1];
      for (int length = kBase[code]; length < end && length <= kMaxRun; ++length)
        of[length] = {static_cast<std::uint16_t>(257 + code), kExtra[code], kBase[code]};
    }
  }
};
const LengthTable kLengths;

std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Tokens from bytes [begin, end) of the band `data` (the byte before begin
// may start a run; nothing before the band does), with the literal/length
// symbol counts. Returns where it stopped: at end, or where the block is
// full. Runs are taken greedily, the longest at the first byte that has one.
std::size_t Tokenize(const std::uint8_t* data, std::size_t begin, std::size_t end, std::uint16_t* tokens,
                     std::size_t* tokenCount, std::uint32_t counts[286]) {
  std::size_t i = begin, n = 0;
  while (i < end && n < kBlockTokens) {
    // A run of at least 3 needs the byte before and the next three equal:
    // one comparison of four bytes (the same in either byte order).
    if (i > 0 && i + 3 <= end && Load32(data + i - 1) == data[i - 1] * 0x01010101u) {
      const std::uint8_t b = data[i - 1];
      const std::uint64_t eight = b * 0x0101010101010101ull;
      const std::size_t most = std::min<std::size_t>(kMaxRun, end - i);
      std::size_t r = 3;
      while (r + 8 <= most && Load64(data + i + r) == eight) r += 8;
      while (r < most && data[i + r] == b) ++r;
      tokens[n++] = static_cast<std::uint16_t>(kRun + r);
      ++counts[kLengths.of[r].symbol];
      i += r;
      continue;
    }
    tokens[n++] = data[i];
    ++counts[data[i]];
    ++i;
  }
  *tokenCount = n;
  return i;
}

// ---- Huffman codes --------------------------------------------------------------

// Code lengths of at most `limit` bits for symbols [0, count) with these
// counts (0: unused). Every tie is broken by the symbol's number, so the
// lengths are a function of the counts alone. A single used symbol gets one
// bit, and so does a second, unused one, so that the code is complete.
void CodeLengths(const std::uint32_t* counts, int count, int limit, std::uint8_t* lengths) {
  std::fill(lengths, lengths + count, 0);
  struct Node {
    std::uint64_t weight;
    int left, right;  // children, or -1 for a symbol's leaf
    int symbol;
  };
  std::vector<Node> nodes;
  nodes.reserve(2 * static_cast<std::size_t>(count));
  for (int s = 0; s < count; ++s)
    if (counts[s] > 0) nodes.push_back({counts[s], -1, -1, s});
  const int leaves = static_cast<int>(nodes.size());
  if (leaves == 0) return;
  if (leaves == 1) {
    const int s = nodes[0].symbol;
    lengths[s] = 1;
    lengths[s == 0 ? 1 : 0] = 1;
    return;
  }
  // Leaves by weight, then symbol; the two-queue construction then merges
  // the lightest two, a leaf before an inner node of the same weight.
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    return a.weight != b.weight ? a.weight < b.weight : a.symbol < b.symbol;
  });
  int leaf = 0, inner = leaves;
  auto take = [&]() {
    const bool innerLeft = inner < static_cast<int>(nodes.size());
    if (leaf < leaves && (!innerLeft || nodes[leaf].weight <= nodes[inner].weight)) return leaf++;
    return inner++;
  };
  for (int merges = 0; merges < leaves - 1; ++merges) {
    const int a = take();
    const int b = take();
    nodes.push_back({nodes[a].weight + nodes[b].weight, a, b, -1});
  }
  // Depths of the leaves, from the root down.
  std::vector<int> depth(nodes.size(), 0);
  std::vector<int> bitCounts(64, 0);
  for (int k = static_cast<int>(nodes.size()) - 1; k >= 0; --k) {
    if (nodes[k].left < 0) {
      ++bitCounts[std::min(depth[k], 63)];
      continue;
    }
    depth[nodes[k].left] = depth[k] + 1;
    depth[nodes[k].right] = depth[k] + 1;
  }
  // Lengths over the limit: each leaf deeper than the limit moves up to it,
  // then codes of the limit's length are lengthened (one of a shorter
  // length split into two longer) until the code fits (Kraft's sum is 1).
  int over = 0;
  for (int d = limit + 1; d < 64; ++d) {
    over += bitCounts[d];
    bitCounts[limit] += bitCounts[d];
    bitCounts[d] = 0;
  }
  if (over > 0) {
    // Kraft's sum in units of 2^-limit.
    std::uint64_t kraft = 0;
    for (int d = 1; d <= limit; ++d) kraft += static_cast<std::uint64_t>(bitCounts[d]) << (limit - d);
    const std::uint64_t one = std::uint64_t{1} << limit;
    while (kraft > one) {
      // The deepest leaf shorter than the limit (depth d) becomes a node
      // over itself and one leaf from the limit's depth: 2^(limit-d) is
      // replaced by twice 2^(limit-d-1), and one unit leaves the sum.
      int d = limit - 1;
      while (bitCounts[d] == 0) --d;
      --bitCounts[d];
      bitCounts[d + 1] += 2;
      --bitCounts[limit];
      --kraft;
    }
  }
  // The lengths to the symbols: the shortest to the heaviest, ties to the
  // lower symbol (the leaves are sorted lightest first).
  int k = leaves - 1;
  for (int d = 1; d <= limit; ++d)
    for (int c = 0; c < bitCounts[d]; ++c, --k) lengths[nodes[k].symbol] = static_cast<std::uint8_t>(d);
}

// Canonical codes of these lengths, bit-reversed for deflate's
// least-significant-bit-first order.
void CanonicalCodes(const std::uint8_t* lengths, int count, std::uint16_t* codes) {
  int lengthCounts[16] = {};
  for (int s = 0; s < count; ++s) ++lengthCounts[lengths[s]];
  lengthCounts[0] = 0;
  int next[16] = {};
  int code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + lengthCounts[bits - 1]) << 1;
    next[bits] = code;
  }
  for (int s = 0; s < count; ++s) {
    const int length = lengths[s];
    if (length == 0) {
      codes[s] = 0;
      continue;
    }
    int c = next[length]++, reversed = 0;
    for (int b = 0; b < length; ++b) reversed |= ((c >> b) & 1) << (length - 1 - b);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
}

// ---- Bits ---------------------------------------------------------------------

// Bits appended least significant first to out, which grows as needed; at
// least 8 bytes of room are kept past the last whole byte, so that the
// buffer is stored 8 bytes at a time.
struct BitWriter {
  PngDeflateOutput* out;
  std::uint64_t buffer = 0;
  int bits = 0;
  bool ok = true;

  bool Room(std::size_t bytes) {
    if (out->capacity - out->size >= bytes + 8) return true;
    const std::size_t least = out->size + bytes + 8;
    const std::size_t capacity = std::max(out->capacity * 2, least);
    void* grown = std::realloc(out->bytes, capacity);
    if (!grown) return ok = false;
    out->bytes = static_cast<unsigned char*>(grown);
    out->capacity = capacity;
    return true;
  }
  // The buffer's whole bytes out, 8 bytes stored at a time (little-endian)
  // and the pointer moved on by the whole ones: at most 7 bits stay.
  static void Flush(unsigned char** at, std::uint64_t* buffer, int* bits) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(*at, buffer, sizeof *buffer);
#else
    for (int k = 0; k < 8; ++k) (*at)[k] = static_cast<unsigned char>(*buffer >> (8 * k));
#endif
    *at += *bits >> 3;
    *buffer >>= (*bits & ~7);  // at most 63 bits were in it
    *bits &= 7;
  }
  // Up to 32 bits; the room for them was asked for before. Fewer than 32
  // bits stay in the buffer between calls.
  void Put(std::uint32_t value, int count) {
    buffer |= static_cast<std::uint64_t>(value) << bits;
    bits += count;
    if (bits >= 32) {
      unsigned char* at = out->bytes + out->size;
      Flush(&at, &buffer, &bits);
      out->size = static_cast<std::size_t>(at - out->bytes);
    }
  }
  // Tokens through their table entries (bits | count << 24, at most 21
  // bits each), two at a time into the buffer, which is flushed to below 8
  // bits before the first pair and after every pair (so it never holds more
  // than 49); the room was asked for before.
  void PutTokens(const std::uint16_t* tokens, std::size_t count, const std::uint32_t* put) {
    unsigned char* at = out->bytes + out->size;
    std::uint64_t b = buffer;
    int n = bits;
    Flush(&at, &b, &n);
    std::size_t t = 0;
    for (; t + 2 <= count; t += 2) {
      const std::uint32_t e0 = put[tokens[t]], e1 = put[tokens[t + 1]];
      b |= static_cast<std::uint64_t>(e0 & 0xFFFFFF) << n;
      n += static_cast<int>(e0 >> 24);
      b |= static_cast<std::uint64_t>(e1 & 0xFFFFFF) << n;
      n += static_cast<int>(e1 >> 24);
      Flush(&at, &b, &n);
    }
    out->size = static_cast<std::size_t>(at - out->bytes);
    buffer = b;
    bits = n;
    for (; t < count; ++t) Put(put[tokens[t]] & 0xFFFFFF, static_cast<int>(put[tokens[t]] >> 24));
  }
  // Pads to a byte boundary with zero bits and writes what is left.
  void Align() {
    while (bits > 0) {
      out->bytes[out->size++] = static_cast<unsigned char>(buffer);
      buffer >>= 8;
      bits = bits > 8 ? bits - 8 : 0;
    }
    buffer = 0;
  }
};

// ---- Blocks ---------------------------------------------------------------------

// The code-length alphabet's order in the block header.
const int kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// One dynamic block of these tokens, after the counts' codes.
void WriteBlock(const std::uint16_t* tokens, std::size_t tokenCount, std::uint32_t counts[286], bool final,
                BitWriter* w) {
  counts[256] = 1;  // the end of the block
  std::uint8_t lengths[286 + 2];
  CodeLengths(counts, 286, 15, lengths);
  int litCount = 286;
  while (litCount > 257 && lengths[litCount - 1] == 0) --litCount;
  // Every match is at distance 1 (distance code 0); codes 0 and 1 get one
  // bit each, a complete code whichever of them is used.
  const int distCount = 2;
  lengths[litCount] = 1;
  lengths[litCount + 1] = 1;
  std::uint16_t litCodes[286];
  CanonicalCodes(lengths, litCount, litCodes);

  // The lengths of both codes, run-length coded with 16 (repeat the last
  // 3 ... 6 times), 17 (3 ... 10 zeros) and 18 (11 ... 138 zeros).
  const int all = litCount + distCount;
  std::uint8_t symbols[286 + 2];
  std::uint8_t extras[286 + 2];
  int symbolCount = 0;
  std::uint32_t clCounts[19] = {};
  for (int i = 0; i < all;) {
    const std::uint8_t length = lengths[i];
    int run = 1;
    while (i + run < all && lengths[i + run] == length) ++run;
    if (length == 0 && run >= 3) {
      const int take = std::min(run, 138);
      if (take >= 11) {
        symbols[symbolCount] = 18;
        extras[symbolCount++] = static_cast<std::uint8_t>(take - 11);
      } else {
        symbols[symbolCount] = 17;
        extras[symbolCount++] = static_cast<std::uint8_t>(take - 3);
      }
      ++clCounts[symbols[symbolCount - 1]];
      i += take;
    } else if (length != 0 && run >= 4) {
      symbols[symbolCount] = length;
      extras[symbolCount++] = 0;
      ++clCounts[length];
      const int take = std::min(run - 1, 6);
      symbols[symbolCount] = 16;
      extras[symbolCount++] = static_cast<std::uint8_t>(take - 3);
      ++clCounts[16];
      i += 1 + take;
    } else {
      symbols[symbolCount] = length;
      extras[symbolCount++] = 0;
      ++clCounts[length];
      ++i;
    }
  }
  std::uint8_t clLengths[19];
  CodeLengths(clCounts, 19, 7, clLengths);
  std::uint16_t clCodes[19];
  CanonicalCodes(clLengths, 19, clCodes);
  int clCount = 19;
  while (clCount > 4 && clLengths[kCodeLengthOrder[clCount - 1]] == 0) --clCount;

  // Header: the final flag, type 2 (dynamic), the counts, the code-length
  // code, then the lengths.
  if (!w->Room(64 + static_cast<std::size_t>(symbolCount) * 3)) return;
  w->Put(final ? 1u : 0u, 1);
  w->Put(2, 2);
  w->Put(static_cast<std::uint32_t>(litCount - 257), 5);
  w->Put(static_cast<std::uint32_t>(distCount - 1), 5);
  w->Put(static_cast<std::uint32_t>(clCount - 4), 4);
  for (int k = 0; k < clCount; ++k) w->Put(clLengths[kCodeLengthOrder[k]], 3);
  for (int k = 0; k < symbolCount; ++k) {
    const int s = symbols[k];
    w->Put(clCodes[s], clLengths[s]);
    if (s == 16) w->Put(extras[k], 2);
    if (s == 17) w->Put(extras[k], 3);
    if (s == 18) w->Put(extras[k], 7);
  }

  // The tokens, each through one table entry: its bits in the low 24 and
  // their count in the high 8 (a run's length code, extra bits and the
  // distance code's one bit, at most 21 bits).
  std::uint32_t put[kRun + kMaxRun + 1];
  for (int b = 0; b < 256; ++b) put[b] = litCodes[b] | static_cast<std::uint32_t>(lengths[b]) << 24;
  for (int run = kMinRun; run <= kMaxRun; ++run) {
    const LengthCode& code = kLengths.of[run];
    const int bits = lengths[code.symbol];
    const std::uint32_t value = litCodes[code.symbol] | static_cast<std::uint32_t>(run - code.base) << bits;
    // The distance code 0 (distance 1) is the bit 0 after the extra bits.
    put[kRun + run] = value | static_cast<std::uint32_t>(bits + code.extraBits + 1) << 24;
  }
  if (!w->Room(tokenCount * 3 + 8)) return;
  w->PutTokens(tokens, tokenCount, put);
  w->Put(litCodes[256], lengths[256]);
}

bool BandDeflate(const std::uint8_t* rows, std::size_t count, bool last, PngDeflateOutput* out) {
  std::vector<std::uint16_t> tokens;
  try {
    tokens.resize(std::min(count, kBlockTokens));
  } catch (const std::bad_alloc&) {
    return false;
  }
  BitWriter w{out};
  std::size_t at = 0;
  do {
    std::uint32_t counts[286] = {};
    std::size_t tokenCount = 0;
    at = Tokenize(rows, at, count, tokens.data(), &tokenCount, counts);
    WriteBlock(tokens.data(), tokenCount, counts, last && at == count, &w);
    if (!w.ok) return false;
  } while (at < count);
  if (!w.Room(8)) return false;
  if (!last) {
    // An empty stored block, as zlib's sync flush ends: the band ends on a
    // byte boundary and the next band's first block follows it.
    w.Put(0, 3);
    w.Align();
    const unsigned char empty[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(out->bytes + out->size, empty, 4);
    out->size += 4;
  } else {
    w.Align();
  }
  return true;
}

}  // namespace

PngBandDeflate FastBandDeflate() { return &BandDeflate; }
