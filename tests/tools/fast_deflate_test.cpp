// stitch's level-1 deflate of one PNG band, read back by zlib's inflate.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_images.h"
#include "tools/stitch/formats/fast_deflate.h"

namespace {

struct Deflated {
  bool ok = false;
  std::vector<std::uint8_t> bytes;  // what the deflate appended
};

// Deflates `rows` into an output that already holds `held` bytes with
// `spare` more bytes of room.
Deflated DeflateBand(const std::vector<std::uint8_t>& rows, bool last, std::size_t held = 0,
                     std::size_t spare = 0) {
  PngDeflateOutput out = {static_cast<unsigned char*>(std::malloc(held + spare + 1)), held, held + spare};
  if (!out.bytes) return {};
  std::memset(out.bytes, 0xA5, held + spare + 1);
  Deflated d;
  d.ok = FastBandDeflate()(rows.data(), rows.size(), last, &out);
  d.bytes.assign(out.bytes + held, out.bytes + out.size);
  std::free(out.bytes);
  return d;
}

// zlib's raw inflate of a band: its bytes, and whether it ended the stream
// (a last band) or stopped at an empty stored block with nothing left.
std::string Inflate(const std::vector<std::uint8_t>& data, bool last, std::vector<std::uint8_t>* out) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) return "inflateInit2";
  std::vector<std::uint8_t> data4 = data;
  z.next_in = data4.data();
  z.avail_in = static_cast<uInt>(data4.size());
  std::string problem;
  std::uint8_t piece[4096];
  for (;;) {
    z.next_out = piece;
    z.avail_out = sizeof piece;
    const int status = inflate(&z, Z_SYNC_FLUSH);
    out->insert(out->end(), piece, piece + (sizeof piece - z.avail_out));
    if (status == Z_STREAM_END) {
      if (!last) problem = "a band before the last ended the stream";
      break;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      problem = std::string("inflate: ") + (z.msg ? z.msg : "error");
      break;
    }
    if (z.avail_in == 0 && z.avail_out > 0) {
      if (last) problem = "the last band did not end the stream";
      break;
    }
  }
  if (problem.empty() && z.avail_in != 0) problem = "bytes after the band's data";
  inflateEnd(&z);
  return problem;
}

std::vector<std::uint8_t> Noise(std::size_t n, std::uint32_t seed, int modulo) {
  std::vector<std::uint8_t> v(n);
  Lcg lcg{seed};
  for (std::uint8_t& b : v) b = static_cast<std::uint8_t>(lcg.Next() % static_cast<std::uint32_t>(modulo));
  return v;
}

// Byte k (0 ... 19) 2^k times, no two alike in a row (19 in every other
// place, the others between in turn): each count is more than all smaller
// ones together, so their plain Huffman code is 20 bits deep, more than
// deflate's 15.
std::vector<std::uint8_t> DoublingCounts() {
  std::vector<std::uint8_t> v;
  for (int k = 18; k >= 0; --k)
    for (std::uint32_t c = 0; c < (1u << k); ++c) {
      v.push_back(19);
      v.push_back(static_cast<std::uint8_t>(k));
    }
  v.push_back(19);
  return v;
}

TEST(FastDeflateTest, BandsInflateToTheirRows) {
  struct Case {
    const char* label;
    std::vector<std::uint8_t> rows;
  };
  std::vector<std::uint8_t> runs;
  // Runs of every length around the codes' edges (2 is too short, 258 the
  // longest, 259 two runs), after a differing byte each.
  for (int length = 1; length <= 600; length += length < 20 ? 1 : 37) {
    runs.push_back(static_cast<std::uint8_t>(length));
    runs.insert(runs.end(), static_cast<std::size_t>(length), static_cast<std::uint8_t>(length + 1));
  }
  for (int length : {257, 258, 259, 260, 516, 517})
    runs.insert(runs.end(), static_cast<std::size_t>(length), static_cast<std::uint8_t>(length % 7));
  std::vector<std::uint8_t> startsEqual(40, 9);  // a run cannot begin at the band's first byte
  const std::vector<Case> cases = {
      {"one byte", {4}},
      {"two bytes", {0, 0}},
      {"a run from the first byte", startsEqual},
      {"runs", runs},
      {"zeros", std::vector<std::uint8_t>(100000, 0)},
      {"noise", Noise(70000, 3, 256)},
      {"seven-bit noise, several blocks", Noise(300000, 5, 128)},
      {"small differences", Noise(200000, 7, 3)},
      {"doubling counts (codes limited to 15 bits)", DoublingCounts()},
  };
  for (const Case& c : cases) {
    for (const bool last : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (last ? ", last band" : ", inner band"));
      const Deflated d = DeflateBand(c.rows, last);
      ASSERT_TRUE(d.ok);
      if (!last) {
        // An inner band ends on an empty stored block, byte-aligned.
        ASSERT_GE(d.bytes.size(), 4u);
        EXPECT_TRUE(std::equal(d.bytes.end() - 4, d.bytes.end(), std::vector<std::uint8_t>{0, 0, 0xFF, 0xFF}.begin()));
      }
      std::vector<std::uint8_t> back;
      EXPECT_EQ(Inflate(d.bytes, last, &back), "");
      EXPECT_TRUE(back == c.rows) << back.size() << " bytes back of " << c.rows.size();
    }
  }
  // Flat rows deflate to little; noise to no more than a little over its size.
  EXPECT_LT(DeflateBand(std::vector<std::uint8_t>(100000, 0), true).bytes.size(), 1000u);
  EXPECT_LT(DeflateBand(Noise(100000, 9, 256), true).bytes.size(), 100000u * 101 / 100);
}

// The bytes are those of the rows alone: the same whatever the output
// holds or has room for (the writer reuses its pieces from band to band,
// and how depends on the thread count), and the same each time.
TEST(FastDeflateTest, BytesDependOnTheRowsAlone) {
  const std::vector<std::uint8_t> rows = Noise(64 * 6960, 11, 128);
  for (const bool last : {false, true}) {
    SCOPED_TRACE(last ? "last band" : "inner band");
    const Deflated first = DeflateBand(rows, last);
    ASSERT_TRUE(first.ok);
    for (const std::size_t held : {0u, 2u, 1001u}) {
      for (const std::size_t spare : {0u, 100u, 300000u, 1000000u}) {
        SCOPED_TRACE(std::to_string(held) + " bytes held, " + std::to_string(spare) + " spare");
        const Deflated again = DeflateBand(rows, last, held, spare);
        ASSERT_TRUE(again.ok);
        EXPECT_TRUE(again.bytes == first.bytes);
      }
    }
  }
}

}  // namespace
