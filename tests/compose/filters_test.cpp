/*
 * Checks the weight tables, Gaussian and box blurs and bilinear resizes byte for byte. Expected
 * values come from three sources: numbers worked out by hand, properties such as a constant plane
 * staying constant, and slower definitions run on the same input, either in reference_compose or
 * in RefBoxPass below. The filters work in place, so tests that compare with the input keep a copy
 * of it first. Random input comes from fixed seeds, which makes a failing case repeatable. Masked
 * blurs are checked both for the pixels they change and for the bytes they must leave alone.
 */
#include "compose/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/compose/reference_compose.h"

namespace {

namespace ref = reference_compose;

using Bytes = std::vector<std::uint8_t>;

// Keeps the low 8 bits of each generator output. The mt19937 sequence is fixed by the C++
// standard, so a seed gives the same bytes on every platform.
Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() & 0xFF);
  return out;
}

// The seam code counts as taking part although callers pass the masked blurs only the two side
// codes. This must agree with takesPart in the reference.
bool TakesPart(std::uint8_t m) { return m == SIDE_NEW || m == SEAM_PATH || m == SIDE_OLD; }

// Random mask bytes drawn from the codes a composition step uses.
Bytes RandomCodes(std::size_t n, std::uint32_t seed) {
  static const std::uint8_t kCodes[] = {0, 1, 2, 100, 128, 200, 254, 255};
  std::mt19937 rng(seed);
  Bytes out(n);
  // The modulus must equal the number of entries in kCodes; a code added to the table without
  // changing it would never be drawn.
  for (auto& b : out) b = kCodes[rng() % 8];
  return out;
}

// A weight is floor(50 * exp(-k*k / (2 * sigma * sigma))) with sigma = R / D. For R = 3 and D =
// 2.5 sigma is 1.2, so k = 1 gives 50 * 0.7066 = 35.3, stored as 35. The truncation makes the sum
// differ per radius, so it is checked as well.
TEST(GaussianWeights, TellingRows) {
  struct Case {
    int radius;
    double divisor;
    // Indexed by distance from the centre, radius + 1 entries; the other half of the table mirrors
    // it.
    std::vector<int> fromCentre;
    // The divisor of a full window: centre plus twice the rest, as in 50 + 2 * (35 + 12 + 2) =
    // 148.
    int sum;
  };
  const Case cases[] = {
      {6, kPlaneBlurDivisor, {50, 35, 12, 2, 0, 0, 0}, 148},
      {20, kPlaneBlurDivisor,
       {50, 48, 44, 37, 30, 22, 16, 10, 6, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 488},
      {3, kMaskedBlurDivisor, {50, 35, 12, 2}, 148},
      {5, kMaskedBlurDivisor, {50, 44, 30, 16, 6, 2}, 246},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "R=" << c.radius << " D=" << c.divisor);
    const std::vector<std::int32_t> w = GaussianWeights(c.radius, c.divisor);
    // Must stop the test on failure, since the loop below indexes radius entries to both sides of
    // the centre.
    ASSERT_EQ(w.size(), static_cast<std::size_t>(2 * c.radius + 1));
    int sum = 0;
    for (int v : w) sum += v;
    EXPECT_EQ(sum, c.sum);
    for (int k = 0; k <= c.radius; ++k) {
      EXPECT_EQ(w[c.radius + k], c.fromCentre[k]) << "k=" << k;
      EXPECT_EQ(w[c.radius - k], c.fromCentre[k]) << "k=-" << k;
    }
  }
}

// At k = R the radius cancels out and the exponent is -D * D / 2. With the reference's divisors,
// 5.0 gives 50 * exp(-12.5), which floors to 0, and 2.5 gives 50 * exp(-3.125) = 2.197, which
// floors to 2.
TEST(GaussianWeights, CentreAndEndWeightsForEveryRadius) {
  for (int r = 1; r <= 60; ++r) {
    const std::vector<std::int32_t> plane = GaussianWeights(r, kPlaneBlurDivisor);
    const std::vector<std::int32_t> masked = GaussianWeights(r, kMaskedBlurDivisor);
    EXPECT_EQ(plane[r], 50) << r;
    EXPECT_EQ(masked[r], 50) << r;
    EXPECT_EQ(plane.front(), 0) << r;
    EXPECT_EQ(plane.back(), 0) << r;
    EXPECT_EQ(masked.front(), 2) << r;
    EXPECT_EQ(masked.back(), 2) << r;
  }
  // Radius 0 would make sigma 0 and leave the exponent without a usable divisor; the expected
  // answer is an empty table, not a single weight.
  EXPECT_TRUE(GaussianWeights(0, kPlaneBlurDivisor).empty());
}

TEST(GaussianBlurBytes, SinglePixelWithRadius20) {
  // One row: the vertical pass repeats that row, so only the horizontal
  // result shows: 255 * 50 / 488 = 26.
  Bytes row(61, 0);
  row[30] = 255;
  GaussianBlurBytes(row.data(), 61, 1, 20);
  EXPECT_EQ(row[30], 26);

  // Both passes: 26 * 50 / 488 = 2.
  const int n = 61;
  Bytes plane(n * n, 0);
  plane[30 * n + 30] = 255;
  GaussianBlurBytes(plane.data(), n, n, 20);
  EXPECT_EQ(plane[30 * n + 30], 2);
  // The corner is 30 pixels from the lit one in both directions, beyond the radius of 20, so no
  // tap reaches it.
  EXPECT_EQ(plane[0], 0);
}

// Clamped taps keep their weight, so each window sums to value * S and the integer division by S
// returns the value exactly. Cutting the window at the border while still dividing by S would
// darken the edges.
TEST(GaussianBlurBytes, ConstantPlaneStaysConstantEverywhere) {
  struct Case {
    int w, h, radius;
  };
  // Includes planes much narrower and shorter than the kernel.
  const Case cases[] = {{40, 30, 6}, {5, 3, 20}, {1, 1, 20}, {1, 50, 13}, {64, 2, 26}};
  for (const Case& c : cases) {
    for (int value : {0, 1, 137, 255}) {
      Bytes plane(static_cast<std::size_t>(c.w) * c.h, static_cast<std::uint8_t>(value));
      GaussianBlurBytes(plane.data(), c.w, c.h, c.radius);
      for (std::uint8_t b : plane) ASSERT_EQ(b, value) << c.w << "x" << c.h << " r" << c.radius;
    }
  }
}

TEST(GaussianBlurBytes, MatchesPerTapClampedDefinition) {
  struct Case {
    int w, h, radius;
  };
  // 7 x 5 with radius 20 clamps taps on both sides of every window, and 90 x 1 leaves the vertical
  // pass a single row to repeat.
  const Case cases[] = {{37, 23, 6}, {50, 40, 20}, {7, 5, 20}, {3, 60, 12}, {90, 1, 20}, {2, 2, 1}};
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    const Bytes input = RandomBytes(static_cast<std::size_t>(c.w) * c.h, seed++);
    Bytes plane = input, expected = input;
    GaussianBlurBytes(plane.data(), c.w, c.h, c.radius);
    ref::RefGaussianBlurBytes(expected.data(), c.w, c.h, c.radius);
    EXPECT_EQ(plane, expected) << c.w << "x" << c.h << " r" << c.radius;
  }
}

TEST(MaskedGaussianBlur, MatchesDefinitionAndLeavesOtherCodesAlone) {
  struct Case {
    int w, h, radius;
  };
  const Case cases[] = {{31, 17, 3}, {40, 40, 13}, {5, 4, 13}, {1, 30, 5}, {30, 1, 5}};
  // Advanced twice per case, so mask and colours come from different random sequences.
  std::uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " r" << c.radius);
    const std::size_t n = static_cast<std::size_t>(c.w) * c.h;
    const Bytes mask = RandomCodes(n, seed++);
    const Bytes input = RandomBytes(n * 4, seed++);
    Bytes pixels = input, expected = input;
    MaskedGaussianBlur(pixels.data(), mask.data(), c.w, c.h, c.radius, 254, 2);
    ref::RefMaskedGaussianBlur(expected.data(), mask.data(), c.w, c.h, c.radius, 254, 2);
    EXPECT_EQ(pixels, expected);
    for (std::size_t i = 0; i < n; ++i) {
      // Fourth bytes everywhere, and every byte of a pixel whose code does
      // not take part, keep their values.
      ASSERT_EQ(pixels[i * 4 + 3], input[i * 4 + 3]);
      if (!TakesPart(mask[i])) {
        for (int k = 0; k < 3; ++k) ASSERT_EQ(pixels[i * 4 + k], input[i * 4 + k]);
      }
    }
    // The order of the two codes does not matter.
    Bytes swapped = input;
    MaskedGaussianBlur(swapped.data(), mask.data(), c.w, c.h, c.radius, 2, 254);
    EXPECT_EQ(swapped, pixels);
  }
}

// The box passes by their definition: per pass, across then down, each
// value the rounded mean (halves up) over the window, clamped into the
// plane (every tap counts) or, masked, cut at its ends and over the taking
// part positions only.
void RefBoxPass(std::vector<int>& v, const std::vector<bool>* part, int w, int h, int r, bool across) {
  // Starts as a copy, so skipped positions keep their value. Reads stay on v, which keeps results
  // of this pass out of later windows.
  std::vector<int> out = v;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (part && !(*part)[y * w + x]) continue;
      // The count cannot end at 0: a position that gets this far includes itself at k = 0, and
      // without a mask all 2r + 1 taps count.
      long sum = 0, count = 0;
      for (int k = -r; k <= r; ++k) {
        int xx = across ? x + k : x, yy = across ? y : y + k;
        if (part) {
          if (xx < 0 || xx >= w || yy < 0 || yy >= h || !(*part)[yy * w + xx]) continue;
        } else {
          xx = std::min(std::max(xx, 0), w - 1);
          yy = std::min(std::max(yy, 0), h - 1);
        }
        sum += v[yy * w + xx];
        ++count;
      }
      // Integer form of sum / count + 1/2, valid because values are not negative: sum 5 over 2
      // taps gives (10 + 2) / 4 = 3, and sum 7 over 3 gives (14 + 3) / 6 = 2.
      out[y * w + x] = static_cast<int>((2 * sum + count) / (2 * count));
    }
  v = out;
}

TEST(BoxBlur, PlainAndMaskedMatchTheirDefinition) {
  struct Case {
    int w, h, radius, passes;
  };
  const Case cases[] = {{37, 23, 4, 3}, {9, 30, 12, 1}, {1, 20, 3, 2}, {25, 1, 30, 3}, {2, 2, 1, 3}};
  std::uint32_t seed = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " r" << c.radius << " x" << c.passes);
    const std::size_t n = static_cast<std::size_t>(c.w) * c.h;
    const Bytes input = RandomBytes(n, seed++);
    Bytes plane = input;
    BoxBlurBytes(plane.data(), c.w, c.h, c.radius, c.passes);
    std::vector<int> expected(input.begin(), input.end());
    // Each pass rounds to whole values after going across and again after going down, so the order
    // of the calls is part of the expected result.
    for (int p = 0; p < c.passes; ++p) {
      RefBoxPass(expected, nullptr, c.w, c.h, c.radius, true);
      RefBoxPass(expected, nullptr, c.w, c.h, c.radius, false);
    }
    EXPECT_EQ(std::vector<int>(plane.begin(), plane.end()), expected);

    const Bytes mask = RandomCodes(n, seed++);
    const Bytes colours = RandomBytes(n * 4, seed++);
    Bytes pixels = colours;
    MaskedBoxBlur(pixels.data(), mask.data(), c.w, c.h, c.radius, SIDE_OLD, SIDE_NEW, c.passes);
    std::vector<bool> part(n);
    for (std::size_t i = 0; i < n; ++i) part[i] = TakesPart(mask[i]);
    for (int k = 0; k < 3; ++k) {
      std::vector<int> channel(n);
      for (std::size_t i = 0; i < n; ++i) channel[i] = colours[i * 4 + k];
      for (int p = 0; p < c.passes; ++p) {
        RefBoxPass(channel, &part, c.w, c.h, c.radius, true);
        RefBoxPass(channel, &part, c.w, c.h, c.radius, false);
      }
      // Covers positions outside the mask codes too, because RefBoxPass leaves their channel value
      // at the input.
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(pixels[i * 4 + k], channel[i]) << i << " byte " << k;
    }
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(pixels[i * 4 + 3], colours[i * 4 + 3]);
  }
  // A constant plane stays constant, also at its borders.
  Bytes flat(64 * 8, 77);
  // The rounding adds less than one whole step: (2 * 77 * c + c) / (2 * c) is 77 for any count c.
  BoxBlurBytes(flat.data(), 64, 8, 20, 3);
  EXPECT_EQ(flat, Bytes(64 * 8, 77));
}

// With no other pixel taking part, the window holds only the centre weight, and 50 * v / 50 gives
// v back in both passes.
TEST(MaskedGaussianBlur, IsolatedPixelKeepsItsColour) {
  const int w = 9, h = 9;
  Bytes mask(w * h, 0);
  // The seam code is left out on purpose: a seam pixel within reach would take part and mix its
  // colour in.
  const std::uint8_t around[] = {0, 1, 100, 200, 255};
  for (int i = 0; i < w * h; ++i) mask[i] = around[i % 5];
  mask[4 * w + 4] = 2;
  Bytes pixels = RandomBytes(w * h * 4, 7);
  const Bytes input = pixels;
  MaskedGaussianBlur(pixels.data(), mask.data(), w, h, 3, 254, 2);
  EXPECT_EQ(pixels, input);
}

TEST(MaskedGaussianBlur, DoesNotPullColourFromOutsideTheCodes) {
  // Left half takes part and is grey 100; the right half (code 255) is white
  // and must not bleed into it.
  const int w = 20, h = 6;
  Bytes mask(w * h), pixels(w * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool left = x < 10;
      // Alternating a side code with the seam code shows that both are averaged together. With
      // radius 5, columns 5 to 9 have white pixels within reach.
      mask[y * w + x] = left ? (x % 2 ? 254 : 128) : 255;
      for (int k = 0; k < 4; ++k) pixels[(y * w + x) * 4 + k] = left ? 100 : 255;
    }
  }
  const Bytes input = pixels;
  MaskedGaussianBlur(pixels.data(), mask.data(), w, h, 5, 254, 2);
  EXPECT_EQ(pixels, input);
}

// Destination j samples source position j * 8 / 2 = 4j with no fraction, so one source pixel is
// copied and the ones between are not averaged in.
TEST(ResizeBilinear, ShrinkSamplesWholePositions) {
  const int n = 8;
  Bytes plane(n * n), pixels(n * n * 4);
  for (int i = 0; i < n * n; ++i) {
    // Values reach at most 63 * 3 + 3 = 192, so nothing wraps, and each plane position has its own
    // value, which exposes a wrong index.
    plane[i] = static_cast<std::uint8_t>(i * 3);
    for (int k = 0; k < 4; ++k) pixels[i * 4 + k] = static_cast<std::uint8_t>(i * 3 + k);
  }
  const Bytes planeIn = plane, pixelsIn = pixels;
  ResizeBytesBilinear(plane, n, n, 2, 2);
  ResizeRasterBilinear(pixels, n, n, 2, 2);
  ASSERT_EQ(plane.size(), 4u);
  ASSERT_EQ(pixels.size(), 16u);
  const int src[4] = {0 * n + 0, 0 * n + 4, 4 * n + 0, 4 * n + 4};  // (x, y) = (0,0),(4,0),(0,4),(4,4)
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(plane[i], planeIn[src[i]]) << i;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(pixels[i * 4 + k], pixelsIn[src[i] * 4 + k]) << i;
    EXPECT_EQ(pixels[i * 4 + 3], 0) << i;
  }
}

TEST(ResizeBilinear, EnlargeInterpolatesThenRepeatsLastRowAndColumn) {
  // 2 x 2 source: a = 0, b = 200 on the top row, c = 40, d = 240 below.
  Bytes plane = {0, 200, 40, 240};
  // The reference counts fractions in 1/1024, so two multiplied weights are scaled by 2^20. The
  // largest sum, 255 * 2^20, still fits a signed 32-bit integer.
  ResizeBytesBilinear(plane, 2, 2, 8, 8);
  ASSERT_EQ(plane.size(), 64u);
  // Destination j samples j / 4: fractions 0, 1/4, 1/2, 3/4, then the last
  // column repeats (x0 = x1 = 1).
  const int top[8] = {0, 50, 100, 150, 200, 200, 200, 200};
  const int bottom[8] = {40, 90, 140, 190, 240, 240, 240, 240};
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(plane[0 * 8 + j], top[j]) << j;
    // Rows 4 to 7 sample at or beyond source row 1, the last one, so both interpolation rows are
    // the same.
    for (int i = 4; i < 8; ++i) EXPECT_EQ(plane[i * 8 + j], bottom[j]) << i << "," << j;
  }
  // Row 2 lies halfway: (0 + 40) / 2 = 20 at column 0, (200 + 240) / 2 = 220
  // from column 4 on.
  EXPECT_EQ(plane[2 * 8 + 0], 20);
  EXPECT_EQ(plane[2 * 8 + 5], 220);
  // Row 1 column 1: 3/4 * 3/4 * 0 + 1/4 * 3/4 * 40 + 3/4 * 1/4 * 200 + 1/16 * 240.
  EXPECT_EQ(plane[1 * 8 + 1], (0 * 768 * 768 + 256 * 768 * 40 + 768 * 256 * 200 + 256 * 256 * 240) >> 20);

  // The fourth bytes start at 9 so that the zeros expected at the end must have been written by
  // the resize.
  Bytes pixels = {0, 0, 0, 9, 200, 100, 50, 9, 40, 40, 40, 9, 240, 140, 90, 9};
  ResizeRasterBilinear(pixels, 2, 2, 8, 8);
  ASSERT_EQ(pixels.size(), 256u);
  EXPECT_EQ(pixels[(0 * 8 + 2) * 4 + 0], 100);
  EXPECT_EQ(pixels[(0 * 8 + 2) * 4 + 1], 50);
  EXPECT_EQ(pixels[(0 * 8 + 2) * 4 + 2], 25);
  EXPECT_EQ(pixels[(7 * 8 + 7) * 4 + 0], 240);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(pixels[i * 4 + 3], 0);
}

TEST(ResizeBilinear, EqualSizesChangeNothingOneEqualSideStillClearsFourthByte) {
  const Bytes input = RandomBytes(6 * 4 * 4, 3);
  Bytes same = input;
  // Equal sizes leave the buffer as it is, fourth bytes included; clearing happens only when at
  // least one side changes.
  ResizeRasterBilinear(same, 6, 4, 6, 4);
  EXPECT_EQ(same, input);

  // Same width, other height.
  Bytes taller = input;
  ResizeRasterBilinear(taller, 6, 4, 6, 8);
  ASSERT_EQ(taller.size(), 6u * 8 * 4);
  for (int i = 0; i < 6 * 8; ++i) EXPECT_EQ(taller[i * 4 + 3], 0);
  // Even rows sample the source rows exactly.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(taller[(2 * 6 + 1) * 4 + k], input[(1 * 6 + 1) * 4 + k]);

  // Same height, other width.
  Bytes narrower = input;
  ResizeRasterBilinear(narrower, 6, 4, 3, 4);
  ASSERT_EQ(narrower.size(), 3u * 4 * 4);
  for (int i = 0; i < 3 * 4; ++i) EXPECT_EQ(narrower[i * 4 + 3], 0);
}

TEST(ResizeBilinear, EmptySidesGiveNoReads) {
  Bytes plane(12, 7);
  ResizeBytesBilinear(plane, 4, 3, 0, 3);
  EXPECT_TRUE(plane.empty());
  // Relies on the call above having emptied the buffer, which matches the source width of 0.
  // Without source pixels the result has the requested size and is filled with zeros.
  ResizeBytesBilinear(plane, 0, 3, 2, 2);
  EXPECT_EQ(plane, Bytes(4, 0));
  Bytes pixels;
  ResizeRasterBilinear(pixels, 3, 0, 2, 1);
  EXPECT_EQ(pixels, Bytes(8, 0));
}

}  // namespace
