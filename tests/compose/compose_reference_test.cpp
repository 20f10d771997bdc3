// The library's composition step against a plain second implementation
// (reference_compose.h): every piece on random inputs, then whole steps on
// synthetic and photographic pictures, compared byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compose/blend.h"
#include "compose/compose_image.h"
#include "compose/compose_step.h"
#include "compose/filters.h"
#include "compose/seam.h"
#include "compose/split_overlap.h"
#include "geometry/affine_transform.h"
#include "image/raster.h"
#include "tests/support/test_images.h"
#include "tests/compose/step_fixture.h"
#include "tests/support/test_paths.h"
#include "reference_compose.h"

namespace {

namespace ref = reference_compose;

using Bytes = std::vector<std::uint8_t>;

// Sets all four bytes of every pixel to `fill`. The one memset relies on rows lying back to back
// with no padding, an assumption CopyRaster, RandomRaster and RasterBytes share.
UniqueRaster NewRaster(int width, int height, std::uint8_t fill) {
  UniqueRaster r(CreateRaster(width, height));
  std::memset(r->pixels, fill, static_cast<std::size_t>(width) * height * 4);
  return r;
}

UniqueRaster CopyRaster(const Raster* src) {
  UniqueRaster r(CreateRaster(src->width, src->height));
  std::memcpy(r->pixels, src->pixels, static_cast<std::size_t>(src->width) * src->height * 4);
  return r;
}

// Swaps the first and third colour bytes, because the raster keeps them in the opposite order to
// RgbImage. The fourth byte comes from the caller: RunCase passes 0x40 for the reference picture
// and 0 for new pictures.
UniqueRaster RasterOf(const RgbImage& image, std::uint8_t fourth) {
  UniqueRaster r(CreateRaster(image.width, image.height));
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.at(x, y);
      std::uint8_t* q = RasterPixel(r.get(), y, x);
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = fourth;
    }
  return r;
}

// Fills the fourth byte with noise as well as the colours, so code that reads or copies that byte
// differently shows up in a comparison.
UniqueRaster RandomRaster(std::mt19937& rng, int width, int height) {
  UniqueRaster r(CreateRaster(width, height));
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height * 4; ++i)
    r->pixels[i] = static_cast<std::uint8_t>(rng());
  return r;
}

Bytes RasterBytes(const Raster* r) {
  return Bytes(r->pixels, r->pixels + static_cast<std::size_t>(r->width) * r->height * 4);
}

// Needed by FirstDifference on vectors of IntPoint. It has to stand before that template:
// argument-dependent lookup looks where IntPoint is declared, not in this unnamed namespace, so a
// later declaration would not be found.
bool operator==(IntPoint p, IntPoint q) { return p.x == q.x && p.y == q.y; }

// Index of the first differing element, or -1.
template <typename T>
long FirstDifference(const std::vector<T>& a, const std::vector<T>& b) {
  // Vectors of different length count as different at element 0, so a result of -1 also proves
  // that the sizes agree. The resize tests rely on this to check the output size.
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return static_cast<long>(i);
  return -1;
}

// Both ends are included, and `lo` must not exceed `hi`. Callers therefore pass bounds such as `CW
// - 1` when they want a valid index.
int Uniform(std::mt19937& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

bool SamePoint(IntPoint p, IntPoint q) { return p.x == q.x && p.y == q.y; }

// Compares corners in their stored order, so the same four points starting from another corner
// count as a different outline.
bool SameQuad(const Quad& p, const Quad& q) {
  for (int k = 0; k < 4; ++k)
    if (!SamePoint(p.corner[k], q.corner[k])) return false;
  return true;
}

// A random outline near a box: each corner moved by up to `jitter`.
Quad JitteredQuad(std::mt19937& rng, int x0, int x1, int y0, int y1, int jitter) {
  Quad q = ref::RefQuadFromBounds(x0, x1, y0, y1);
  // The corners move independently, so the result is in general no longer an upright rectangle and
  // its bounding box can grow or shrink. With a jitter of 0 the box comes back unchanged.
  for (auto& c : q.corner) {
    c.x += Uniform(rng, -jitter, jitter);
    c.y += Uniform(rng, -jitter, jitter);
  }
  return q;
}

// ---------------------------------------------------------------------------
// Filters.

TEST(ReferenceFilters, WeightTablesAgree) {
  // The reference itself reproduces the documented rows.
  const std::vector<std::int32_t> w20 = ref::RefWeights(20, 5.0);
  // Literal rows tie the reference to fixed numbers. Without them the two implementations could
  // drift the same way and still agree with each other.
  const std::int32_t row20[] = {50, 48, 44, 37, 30, 22, 16, 10, 6, 3, 2, 1, 0};
  // The centre weight sits at index R, so `w20[20 + k]` is the weight at distance k from the
  // centre: k = 0 reads 50 and k = 12 reads 0.
  for (int k = 0; k <= 12; ++k) EXPECT_EQ(w20[20 + k], row20[k]) << k;
  const std::vector<std::int32_t> w5 = ref::RefWeights(5, 2.5);
  const std::int32_t row5[] = {50, 44, 30, 16, 6, 2};
  for (int k = 0; k <= 5; ++k) EXPECT_EQ(w5[5 + k], row5[k]) << k;

  for (int R = 1; R <= 80; ++R) {
    // The library's divisor constants are set against the literals 5.0 and 2.5, so a change to a
    // constant that alters the weights fails here instead of carrying both sides along.
    EXPECT_EQ(GaussianWeights(R, kPlaneBlurDivisor), ref::RefWeights(R, 5.0)) << "R=" << R;
    EXPECT_EQ(GaussianWeights(R, kMaskedBlurDivisor), ref::RefWeights(R, 2.5)) << "R=" << R;
  }
}

TEST(ReferenceFilters, BlursAgreeOnRandomPlanes) {
  std::mt19937 rng(11);
  // Widths around the eight-column vector blocks of the plane blur and its
  // tail of single columns.
  const int sizes[][2] = {{1, 1}, {3, 50}, {50, 3}, {17, 23}, {64, 48}, {41, 7}, {2, 2}, {8, 9}, {131, 45}};
  // Several radii are larger than some planes. A radius of 26 on a 1x1 or 2x2 plane reaches past
  // both edges at once, which puts the border handling to the test.
  const int radii[] = {1, 3, 6, 13, 20, 26};
  for (const auto& s : sizes) {
    for (int R : radii) {
      const int W = s[0], H = s[1];
      Bytes plane(static_cast<std::size_t>(W) * H);
      for (auto& b : plane) b = static_cast<std::uint8_t>(rng());
      // Both blurs work in place, so the input has to be copied before the first one runs. In
      // these tests `mine` holds the reference's data and the other buffer the library's.
      Bytes mine = plane;
      GaussianBlurBytes(plane.data(), W, H, R);
      ref::RefGaussianBlurBytes(mine.data(), W, H, R);
      EXPECT_EQ(FirstDifference(plane, mine), -1) << W << "x" << H << " R=" << R;

      // Masked blur: codes drawn from the whole code set, so that every kind
      // of non-participating neighbour occurs.
      const std::uint8_t codes[] = {0, 1, 2, 2, 100, 128, 200, 254, 254, 255, 7};
      Bytes mask(static_cast<std::size_t>(W) * H);
      // The list has 11 entries with 2 and 254 in it twice, so these two codes, the ones handed to
      // the blur, each fill about 2 cells in 11 and the remaining codes 1 in 11.
      for (auto& m : mask) m = codes[rng() % 11];
      Bytes pixels(static_cast<std::size_t>(W) * H * 4);
      for (auto& b : pixels) b = static_cast<std::uint8_t>(rng());
      Bytes minePixels = pixels;
      MaskedGaussianBlur(pixels.data(), mask.data(), W, H, R, 254, 2);
      ref::RefMaskedGaussianBlur(minePixels.data(), mask.data(), W, H, R, 254, 2);
      EXPECT_EQ(FirstDifference(pixels, minePixels), -1) << W << "x" << H << " R=" << R;
    }
  }
}

TEST(ReferenceFilters, ResizesAgree) {
  std::mt19937 rng(12);
  // Besides growing and shrinking, the list has an unchanged size, changes along one axis alone
  // (7x5 to 7x9, 7x5 to 3x5), a single pixel stretched to 5x4, and empty sources and targets such
  // as 0x3 to 13x3 and 13x3 to 3x0.
  const int sizes[][4] = {{8, 8, 2, 2},     {2, 2, 8, 8},   {200, 150, 50, 37}, {50, 37, 200, 150},
                          {7, 5, 7, 9},     {7, 5, 3, 5},   {1, 1, 5, 4},       {13, 3, 3, 0},
                          {0, 3, 13, 3},    {3, 0, 3, 13},  {97, 61, 24, 15},   {24, 15, 97, 61},
                          {5, 5, 5, 5},     {33, 29, 133, 117}, {133, 117, 33, 29}};
  for (const auto& s : sizes) {
    const int sw = s[0], sh = s[1], dw = s[2], dh = s[3];
    Bytes plane(static_cast<std::size_t>(sw) * sh);
    for (auto& b : plane) b = static_cast<std::uint8_t>(rng());
    Bytes mine = plane;
    // The vector itself is passed, not its data pointer, because the resize replaces its contents
    // with a result of `dw * dh` bytes.
    ResizeBytesBilinear(plane, sw, sh, dw, dh);
    ref::RefResizeBytesBilinear(mine, sw, sh, dw, dh);
    EXPECT_EQ(FirstDifference(plane, mine), -1) << sw << "x" << sh << "->" << dw << "x" << dh;

    Bytes pixels(static_cast<std::size_t>(sw) * sh * 4);
    for (auto& b : pixels) b = static_cast<std::uint8_t>(rng());
    Bytes minePixels = pixels;
    ResizeRasterBilinear(pixels, sw, sh, dw, dh);
    ref::RefResizeRasterBilinear(minePixels, sw, sh, dw, dh);
    EXPECT_EQ(FirstDifference(pixels, minePixels), -1)
        << sw << "x" << sh << "->" << dw << "x" << dh;
  }
}

// ---------------------------------------------------------------------------
// Sampling and cost.

TEST(ReferencePieces, SampleBilinearAndOverlapCostAgree) {
  std::mt19937 rng(13);
  for (int round = 0; round < 4; ++round) {
    const int W = Uniform(rng, 1, 9), H = Uniform(rng, 1, 9);
    UniqueRaster image = RandomRaster(rng, W, H);
    for (int k = 0; k < 3000; ++k) {
      // Positions over the whole accepted range, just right of -0.49 included.
      float x = std::uniform_real_distribution<float>(-0.4899f, static_cast<float>(W) - 1e-4f)(rng);
      float y = std::uniform_real_distribution<float>(-0.4899f, static_cast<float>(H) - 1e-4f)(rng);
      // Whole-number columns leave no fractional part, so the weight of one horizontal neighbour
      // is zero. Random floats would hardly ever land there.
      if (k % 7 == 0) x = std::trunc(x);
      // Half a pixel past the centre of the last row: with H = 5 this is y = 4.5, between row 4
      // and a row 5 that does not exist, so the lower edge is sampled often.
      if (k % 11 == 0) y = static_cast<float>(H) - 0.5f;
      // Both outputs start from the same value, so a byte that one function writes and the other
      // leaves alone shows up unless the written value happens to be 9.
      std::uint8_t a[4] = {9, 9, 9, 9}, b[4] = {9, 9, 9, 9};
      SampleBilinear(image.get(), x, y, a);
      ref::RefSampleBilinear(image.get(), x, y, b);
      ASSERT_EQ(Bytes(a, a + 4), Bytes(b, b + 4)) << "x=" << x << " y=" << y;
    }
  }
  for (int k = 0; k < 20000; ++k) {
    std::uint8_t n[4], o[4];
    for (int b = 0; b < 4; ++b) {
      n[b] = static_cast<std::uint8_t>(rng());
      o[b] = static_cast<std::uint8_t>(rng());
    }
    // The first 256 rounds make the three colour bytes differ by exactly k, from 0 to 255. The
    // fourth bytes stay random, so a cost that took them into account on one side would not match.
    if (k < 256) {  // every uniform difference
      std::memset(n, k, 3);
      std::memset(o, 0, 3);
    }
    ASSERT_EQ(OverlapCost(n, o), ref::RefOverlapCost(n, o)) << k;
  }
}

// ---------------------------------------------------------------------------
// Seam.

TEST(ReferenceSeam, DilateAndIntersectAgree) {
  std::mt19937 rng(14);
  for (int round = 0; round < 40; ++round) {
    const int sw = Uniform(rng, 1, 30), sh = Uniform(rng, 1, 30);
    std::vector<std::int32_t> costs(static_cast<std::size_t>(sw) * sh);
    // About one cell in five is far above the others, which stay within 0 to 40. The spread of
    // such isolated peaks to their neighbours is what a dilation has to get right.
    for (auto& c : costs) c = (rng() % 5 == 0) ? 1000 : Uniform(rng, 0, 40);
    std::vector<std::int32_t> mine = costs;
    DilateCosts(costs.data(), sw, sh, 3);
    ref::RefDilateCosts(mine.data(), sw, sh, 3);
    ASSERT_EQ(FirstDifference(costs, mine), -1) << sw << "x" << sh;
  }
  for (int k = 0; k < 200000; ++k) {
    // The first half draws coordinates from -6 to 6, where parallel, touching, overlapping and
    // zero-length segments are frequent. The second half uses -300 to 300 for crossings in general
    // position.
    const int span = k < 100000 ? 6 : 300;
    std::int32_t v[8];
    for (auto& c : v) c = Uniform(rng, -span, span);
    IntPoint p{7, 7}, q{7, 7};
    bool np = false, nq = false;
    const bool a = IntersectSegments({v[0], v[1]}, {v[2], v[3]}, {v[4], v[5]}, {v[6], v[7]}, &p, &np);
    const bool b = ref::RefIntersectSegments(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], &q, &nq);
    ASSERT_EQ(a, b) << k;
    // The point and the flag are compared only when an intersection is reported. What the
    // functions leave in them after a miss is not part of the agreement tested here.
    if (a) {
      ASSERT_TRUE(SamePoint(p, q)) << k << ": " << p.x << "," << p.y << " vs " << q.x << "," << q.y;
      ASSERT_EQ(np, nq) << k;
    }
  }
}

TEST(ReferenceSeam, ChooseSeamEndpointsAgrees) {
  std::mt19937 rng(15);
  // Counters for the rounds that really ran. A change of seed or ranges that starves one way of
  // choosing ends points then fails at the bottom of the test instead of quietly covering less.
  int spreadOut = 0, crossings = 0, singles = 0;
  for (int round = 0; round < 3000; ++round) {
    const int CW = 70, CH = 60;
    // The offsets are zero or negative and are subtracted to get from mosaic to canvas
    // coordinates: with offx = -4, mosaic column 10 is canvas column 14.
    const int offx = -Uniform(rng, 0, 6), offy = -Uniform(rng, 0, 6);
    // Composed box and new outline in mosaic coordinates, inside the canvas.
    const int cx0 = offx + Uniform(rng, 0, 25), cx1 = cx0 + Uniform(rng, 5, 35);
    const int cy0 = offy + Uniform(rng, 0, 20), cy1 = cy0 + Uniform(rng, 5, 30);
    const Quad composed = ref::RefQuadFromBounds(cx0, cx1, cy0, cy1);
    const int nx0 = offx + Uniform(rng, 5, 35), nx1 = nx0 + Uniform(rng, 5, 30);
    const int ny0 = offy + Uniform(rng, 5, 30), ny1 = ny0 + Uniform(rng, 5, 25);
    const Quad newOutline = JitteredQuad(rng, nx0, nx1, ny0, ny1, round % 3 == 0 ? 0 : 3);
    const int xmin = ref::RefMinX(newOutline), xmax = ref::RefMaxX(newOutline);
    const int ymin = ref::RefMinY(newOutline), ymax = ref::RefMaxY(newOutline);
    const int ox0 = std::max(xmin, cx0), ox1 = std::min(xmax, cx1);
    const int oy0 = std::max(ymin, cy0), oy1 = std::min(ymax, cy1);
    // Rounds whose boxes miss each other have no overlap to choose from, and an outline leaving
    // the canvas would index the mask out of range. Both kinds are skipped and do not count as
    // tested.
    if (ox1 < ox0 || oy1 < oy0) continue;
    if (xmin - offx < 0 || ymin - offy < 0 || xmax - offx >= CW || ymax - offy >= CH) continue;
    // Bounds are inclusive, hence the + 1. A composed box over columns 10 to 30 and a new one over
    // 25 to 45 share columns 25 to 30, so sw is 6.
    const int sw = ox1 - ox0 + 1, sh = oy1 - oy0 + 1;
    Bytes mask(static_cast<std::size_t>(CW) * CH, 0);
    // Number of picks out of ten that give an open pixel. With 4, picks 0 to 3 become 100, the odd
    // picks 5, 7 and 9 become 2, and 4, 6 and 8 become 254. Every fifth round uses 0 and has no
    // open pixel in the overlap.
    const int openShare = round % 5 == 0 ? 0 : Uniform(rng, 1, 10);
    for (int y = oy0; y <= oy1; ++y)
      for (int x = ox0; x <= ox1; ++x) {
        const int pick = Uniform(rng, 0, 9);
        mask[static_cast<std::size_t>(y - offy) * CW + (x - offx)] =
            pick < openShare ? 100 : (pick % 2 ? 2 : 254);
      }
    // Candidates in canvas coordinates inside the overlap: clustered or spread.
    const int n = round % 4 == 0 ? 1 : Uniform(rng, 2, round % 4 == 1 ? 5 : 12);
    // Half-width of the square the candidates are drawn from around one random point. Every third
    // round uses 1, which keeps them tightly clustered; larger windows spread them out, and the
    // clamping below keeps them inside the overlap.
    const int window = round % 3 == 0 ? 1 : Uniform(rng, 1, 40);
    const MaskCanvas maskCanvas(mask, CW, CH, offx, offy);
    ComposeStep step = StepWithOverlap(maskCanvas.view, ox0, oy0, sw, sh);
    step.composedOutline = composed;
    SetNewOutline(&step, newOutline);
    step.candidates = std::make_unique<EndpointCandidates>();
    std::vector<IntPoint> mine(n + 16);
    const int bx = Uniform(rng, ox0, ox1), by = Uniform(rng, oy0, oy1);
    for (int i = 0; i < n; ++i) {
      const int x = std::min(std::max(bx + Uniform(rng, -window, window), ox0), ox1);
      const int y = std::min(std::max(by + Uniform(rng, -window, window), oy0), oy1);
      step.candidates->point[i] = {x - offx, y - offy};
      mine[i] = step.candidates->point[i];
    }
    step.candidates->count = n;
    // Both implementations are given the same centres, computed here from the inclusive bounds, so
    // this test says nothing about how a whole step derives them.
    const IntPoint composedCentre{(cx1 + cx0) / 2, (cy1 + cy0) / 2};
    const IntPoint newCentre{(xmax + xmin) / 2, (ymax + ymin) / 2};
    step.composedCentre = composedCentre;
    step.newCentre = newCentre;
    const SeamEndpoints ends = ChooseSeamEndpoints(step);
    const int c1 = ends.pointCount;
    const IntPoint s1 = ends.start, e1 = ends.end;
    // The ends are compared below whatever the count, so even when no pair is found the library
    // must return the same values as the reference, whose two points start at zero.
    IntPoint s2{}, e2{};
    ref::EndpointBranch branch;
    const int c2 = ref::RefChooseSeamEndpoints(ox0, oy0, composed, sw, sh, newOutline,
                                               composedCentre, newCentre, mine.data(), n,
                                               mask.data(), CW, offx, offy, &s2, &e2, &branch);
    (branch == ref::EndpointBranch::SpreadOut ? spreadOut : crossings)++;
    // Counts rounds in which a lone candidate could not supply two ends by itself and the outline
    // crossings still produced both.
    if (branch == ref::EndpointBranch::Crossings && c2 == 2 && n == 1) ++singles;
    ASSERT_EQ(c1, c2) << "round " << round;
    ASSERT_TRUE(SamePoint(s1, s2)) << "round " << round << ": start " << s1.x << "," << s1.y
                                   << " vs " << s2.x << "," << s2.y;
    ASSERT_TRUE(SamePoint(e1, e2)) << "round " << round << ": end " << e1.x << "," << e1.y
                                   << " vs " << e2.x << "," << e2.y;
  }
  // Both ways of choosing occurred.
  EXPECT_GT(spreadOut, 100);
  EXPECT_GT(crossings, 100);
  EXPECT_GT(singles, 10);
}

TEST(ReferenceSeam, TraceSeamAgrees) {
  std::mt19937 rng(16);
  for (int round = 0; round < 300; ++round) {
    const int sw = Uniform(rng, 1, 40), sh = Uniform(rng, 1, 40);
    // Leaves a margin around the overlap: three columns on either side, two rows above and three
    // below. An end placed one pixel off the overlap is therefore still on the canvas.
    const int CW = sw + 6, CH = sh + 5, rx = 3, ry = 2;
    std::vector<std::int32_t> costs(static_cast<std::size_t>(sw) * sh);
    // Three cost landscapes: low noise throughout, diagonal bands of 1000 two cells wide in every
    // nine, or an upper half of 1000. The seam has to run free, get through barriers, or cope with
    // a large expensive area.
    const int style = round % 3;
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) {
        std::int32_t c = Uniform(rng, 0, 30);
        if (style == 1 && (x + y) % 9 < 2) c = 1000;
        if (style == 2 && y < sh / 2) c = 1000;
        // Comes last and so also overwrites barrier cells, which opens cheaper gaps in them as
        // well as placing single expensive cells in low ground.
        if (rng() % 13 == 0) c = Uniform(rng, 131, 800);
        costs[static_cast<std::size_t>(y) * sw + x] = c;
      }
    // Ends inside the overlap, now and then one pixel off it.
    auto end = [&](bool off) {
      IntPoint p{rx + Uniform(rng, 0, sw - 1), ry + Uniform(rng, 0, sh - 1)};
      if (off) {
        if (rng() % 2) p.x = rng() % 2 ? rx - 1 : rx + sw;
        else p.y = rng() % 2 ? ry - 1 : ry + sh;
      }
      return p;
    };
    // The start lies off the overlap in rounds ending in 7 and the stop in rounds ending in 8,
    // never both at once. Each call draws from the shared generator, so swapping the two changes
    // every later round.
    const IntPoint start = end(round % 10 == 7), stop = end(round % 10 == 8);
    Bytes mask(static_cast<std::size_t>(CW) * CH, 100);
    // Now and then cells that are not overlap pixels, which the seam crosses
    // without marking them.
    static const std::uint8_t kOthers[] = {0, 1, 2, 254, 255};
    for (auto& code : mask)
      if (rng() % 7 == 0) code = kOthers[rng() % 5];
    // Taken after the stray codes are in and before the library traces, because each side marks
    // its seam directly in its own mask.
    Bytes mine = mask;
    // The overlap rectangle's mosaic corner is its canvas corner.
    const MaskCanvas maskCanvas(mask, CW, CH);
    ComposeStep step = StepWithOverlap(maskCanvas.view, rx, ry, sw, sh);
    SetCosts(&step, costs);
    const int a = TraceSeam(step, start, stop);
    const int b = ref::RefTraceSeam(costs.data(), sw, sh, start, stop, mine.data(), CW, CH, rx, ry);
    ASSERT_EQ(a, b) << "round " << round;
    ASSERT_EQ(FirstDifference(mask, mine), -1) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// Splitting.

TEST(ReferenceSplit, SplitsAgreeOnRandomMasks) {
  std::mt19937 rng(17);
  for (int round = 0; round < 400; ++round) {
    const int CW = Uniform(rng, 3, 40), CH = Uniform(rng, 3, 35);
    const int rx = Uniform(rng, 0, CW - 1), ry = Uniform(rng, 0, CH - 1);
    const int sw = Uniform(rng, 1, CW - rx), sh = Uniform(rng, 1, CH - ry);
    Bytes mask(static_cast<std::size_t>(CW) * CH);
    const std::uint8_t outside[] = {0, 1, 255};
    for (auto& m : mask) m = outside[rng() % 3];
    // Inside: open pixels, both rings along the rectangle's border and a
    // random seam line.
    for (int y = ry; y < ry + sh; ++y)
      for (int x = rx; x < rx + sw; ++x) {
        std::uint8_t c = rng() % 9 == 0 ? (rng() % 2 ? 2 : 254) : 100;
        // Every third round without rings, so that open pixels reach the
        // rectangle's and the canvas's border.
        if (round % 3 != 2) {
          // On shared corners the second assignment wins. In an even round the left and top get
          // 254 and the right and bottom 2, so the top right corner ends up as 2. A rectangle one
          // column wide carries just the second code.
          if (x == rx || y == ry) c = round % 2 ? 2 : 254;
          if (x == rx + sw - 1 || y == ry + sh - 1) c = round % 2 ? 254 : 2;
        }
        mask[static_cast<std::size_t>(y) * CW + x] = c;
      }
    // The seam takes one cell per row and moves at most one column between rows, clamped to the
    // rectangle. It is therefore unbroken from top to bottom, touching at least diagonally, and
    // overwrites ring cells it meets.
    int x = rx + Uniform(rng, 0, sw - 1);
    for (int y = ry; y < ry + sh; ++y) {
      mask[static_cast<std::size_t>(y) * CW + x] = 128;
      x = std::min(std::max(x + Uniform(rng, -1, 1), rx), rx + sw - 1);
    }
    Bytes lib = mask, mine = mask;
    const MaskCanvas maskCanvas(lib, CW, CH);
    SplitOverlap(StepWithOverlap(maskCanvas.view, rx, ry, sw, sh));
    ref::RefSplitOverlap(mine.data(), CW, CH, rx, ry, sw, sh);
    ASSERT_EQ(FirstDifference(lib, mine), -1) << "round " << round;

    // The new contents have the same length and fit the storage the vector already holds, so
    // `maskCanvas`, built over `lib` above, goes on showing the right bytes.
    lib = mask;
    mine = mask;
    // Turns the seam back into open pixels, so the variant without a seam starts from a mask that
    // has no cell coded 128.
    for (auto& m : lib)
      if (m == 128) m = 100;
    mine = lib;  // lib keeps its block, so the view still shows it
    SplitOverlapWithoutSeam(StepWithOverlap(maskCanvas.view, rx, ry, sw, sh));
    ref::RefSplitOverlapWithoutSeam(mine.data(), CW, CH, rx, ry, sw, sh);
    ASSERT_EQ(FirstDifference(lib, mine), -1) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// Blending.

TEST(ReferenceBlend, BlendOverlapAgrees) {
  std::mt19937 rng(18);
  for (int round = 0; round < 60; ++round) {
    const int CW = Uniform(rng, 20, 120), CH = Uniform(rng, 20, 100);
    const int offx = -Uniform(rng, 0, 5), offy = -Uniform(rng, 0, 5);
    // New outline box inside the canvas; overlap rectangle inside it (tiny
    // ones included).
    const int xmin = offx + Uniform(rng, 0, CW / 3), xmax = offx + Uniform(rng, xmin - offx, CW - 1);
    const int ymin = offy + Uniform(rng, 0, CH / 3), ymax = offy + Uniform(rng, ymin - offy, CH - 1);
    // The overlap is drawn inside this outline box, since its pixels are looked up in the new
    // picture's raster, which covers the box and nothing beyond it.
    const Quad outline = ref::RefQuadFromBounds(xmin, xmax, ymin, ymax);
    const int ox0 = Uniform(rng, xmin, xmax), oy0 = Uniform(rng, ymin, ymax);
    // Every fourth round limits the width to three pixels and another fourth the height, without
    // leaving the outline box. A quarter of such a side rounds down to zero, the case of an empty
    // low band.
    const int sw = round % 4 == 0 ? Uniform(rng, 1, std::min(3, xmax - ox0 + 1))
                                  : Uniform(rng, 1, xmax - ox0 + 1);
    const int sh = round % 4 == 1 ? Uniform(rng, 1, std::min(3, ymax - oy0 + 1))
                                  : Uniform(rng, 1, ymax - oy0 + 1);
    UniqueRaster canvas = RandomRaster(rng, CW, CH);
    UniqueRaster warped = RandomRaster(rng, xmax - xmin + 1, ymax - ymin + 1);
    // The new picture's edge as a slanted line across the overlap
    // rectangle, parallel to one of its sides: beyond it the positions map
    // outside the new picture and stay white (fourth byte 0xFF), the others
    // were sampled (fourth byte 0).
    const int side = Uniform(rng, 0, 4);  // 4: the picture fills its box
    const int depth = Uniform(rng, 0, std::max(sw, sh) / 2), slope = Uniform(rng, -3, 3);
    ref::RefImage warpedCopy;
    warpedCopy.width = warped->width;
    warpedCopy.height = warped->height;
    warpedCopy.inside.assign(static_cast<std::size_t>(warped->width) * warped->height, 1);
    for (int wy = 0; wy < warped->height; ++wy)
      for (int wx = 0; wx < warped->width; ++wx) {
        // The warped raster begins at the outline's upper left corner, so its pixel (0, 0) is
        // mosaic position (xmin, ymin).
        const int mx = wx + xmin, my = wy + ymin;
        // `along` runs parallel to the chosen side and `across` counts pixels inwards from it.
        // Sides 0 and 1 are left and right, 2 and 3 top and bottom.
        const int along = side < 2 ? my - oy0 : mx - ox0;
        const int across = side == 0 ? mx - ox0 : side == 1 ? ox0 + sw - 1 - mx
                           : side == 2 ? my - oy0 : oy0 + sh - 1 - my;
        // The edge lies at depth + slope * along / 4, multiplied by 4 to stay in whole numbers.
        // With depth 5, slope 2 and along 6 the right side is 32, so pixels with `across` up to 7
        // are outside the picture.
        const bool outsidePicture = side < 4 && 4 * across < 4 * depth + slope * along;
        std::uint8_t* p = RasterPixel(warped.get(), wy, wx);
        if (outsidePicture) std::memset(p, 0xFF, 4);
        else p[3] = 0;
        // The reference is told by a separate flag which pixels were sampled, whereas the raster
        // given to the library marks them through the pixel bytes alone.
        warpedCopy.inside[static_cast<std::size_t>(wy) * warped->width + wx] = !outsidePicture;
      }
    // Has to happen before `warped` is moved into the step further down; after that the pointer is
    // null.
    warpedCopy.pixels = RasterBytes(warped.get());
    Bytes mask(static_cast<std::size_t>(CW) * CH);
    const std::uint8_t outside[] = {0, 1, 255};
    for (auto& m : mask) m = outside[rng() % 3];
    // Overlap: two sides split by a wavy vertical line, a few stray codes.
    int split = Uniform(rng, 0, sw);
    for (int uy = 0; uy < sh; ++uy) {
      // The split may reach 0 or sw, so some rows belong entirely to one side and have no boundary
      // to blend across.
      split = std::min(std::max(split + Uniform(rng, -2, 2), 0), sw);
      for (int ux = 0; ux < sw; ++ux) {
        std::uint8_t c = ux < split ? 254 : 2;
        if (rng() % 17 == 0) c = outside[rng() % 3];
        mask[static_cast<std::size_t>(oy0 + uy - offy) * CW + (ox0 + ux - offx)] = c;
      }
    }
    UniqueRaster mine = CopyRaster(canvas.get());
    CanvasRowTables rows;
    ComposeStep step =
        StepWithOverlap(CanvasOver(canvas.get(), mask.data(), offx, offy, &rows), ox0, oy0, sw, sh);
    SetNewOutline(&step, outline);
    step.warpedImage = std::move(warped);
    BlendOverlap(step);
    ref::RefBlendOverlap(ox0, oy0, sw, sh, mine.get(), mask.data(), outline, offx, offy,
                         warpedCopy);
    // The whole canvas is compared, not just the overlap, so a write outside the rectangle is
    // caught too.
    ASSERT_EQ(FirstDifference(RasterBytes(canvas.get()), RasterBytes(mine.get())), -1)
        << "round " << round << " overlap " << sw << "x" << sh << " outside side " << side;
  }
}

// ---------------------------------------------------------------------------
// Whole composition steps.

// Masks the library's step shows its observer, by stage.
struct ObservedStages {
  std::map<std::string, Bytes> masks;
};

// Copies the mask at the moment of the call, because later stages go on changing the same buffer.
// `context` must point to an ObservedStages, and a stage reported twice keeps its last mask.
void Observe(void* context, const char* stage, const Canvas& canvas) {
  static_cast<ObservedStages*>(context)->masks[stage] = MaskBytes(canvas);
}

// The path a case is meant to exercise. `Any` switches the check off; the other values are
// compared with what WhatHappened reads from the reference's trace.
enum class Expect { Any, SpreadOutSeam, CrossingsSeam, Seamless, NoOverlap };

struct NewPicture {
  const RgbImage* source;  // picture the new one is resampled from
  int width, height;
  double angleDegrees, scale, tx, ty;  // picture -> source frame
  int gain;                            // added to every colour byte
  Expect expect;
  int narrowSide = 0;  // when set: the overlap rectangle's smaller side is below it
};

// The mosaic's origin is the upper left corner of the reference crop, while the pictures' tx and
// ty stay in the source frame. In a case with refX = 40, a picture at tx = 150 therefore starts
// near mosaic column 110.
struct ComposeCase {
  const char* name;
  const RgbImage* world;
  int refX, refY, refW, refH;  // reference = crop of the world
  std::vector<NewPicture> pictures;
};

RgbImage WarpedPicture(const NewPicture& p) {
  const double t = p.angleDegrees * 3.14159265358979323846 / 180.0;
  const float toSource[6] = {static_cast<float>(p.scale * std::cos(t)),
                             static_cast<float>(-p.scale * std::sin(t)),
                             static_cast<float>(p.tx),
                             static_cast<float>(p.scale * std::sin(t)),
                             static_cast<float>(p.scale * std::cos(t)),
                             static_cast<float>(p.ty)};
  RgbImage image = WarpImage(*p.source, p.width, p.height, toSource);
  // The sum is formed as an int and clamped before it is narrowed, so 250 with a gain of 10
  // becomes 255 rather than wrapping round to 4.
  for (auto& v : image.rgb) v = static_cast<std::uint8_t>(std::min(std::max(v + p.gain, 0), 255));
  return image;
}

// Mosaic-to-picture transform: mosaic coordinates are the reference crop's.
AffineTransform MosaicToImageOf(const NewPicture& p, int refX, int refY) {
  const double t = p.angleDegrees * 3.14159265358979323846 / 180.0;
  // The same rotation and scale as in WarpedPicture, with the crop's corner taken off the shift.
  // If the two formulas came apart, the picture contents would no longer line up in the mosaic.
  AffineTransform imageToMosaic{static_cast<float>(p.scale * std::cos(t)),
                                static_cast<float>(-p.scale * std::sin(t)),
                                static_cast<float>(p.tx - refX),
                                static_cast<float>(p.scale * std::sin(t)),
                                static_cast<float>(p.scale * std::cos(t)),
                                static_cast<float>(p.ty - refY)};
  AffineTransform mosaicToImage;
  // The reference's inversion supplies the transform for both sides, so they start from identical
  // coefficients and differences come from the composition itself.
  ref::RefInvertTransform(imageToMosaic, &mosaicToImage);
  return mosaicToImage;
}

const char* ExpectName(Expect e) {
  switch (e) {
    case Expect::SpreadOutSeam: return "seam from spread-out candidates";
    case Expect::CrossingsSeam: return "seam from outline crossings";
    case Expect::Seamless: return "no seam";
    case Expect::NoOverlap: return "no overlap";
    default: return "any";
  }
}

Expect WhatHappened(const ref::StepTrace& t) {
  // Tested first, because without an overlap neither the seam flag nor the branch says anything
  // useful. The branch in turn is read only when a seam was made.
  if (t.sw < 1 || t.sh < 1) return Expect::NoOverlap;
  if (!t.seam) return Expect::Seamless;
  return t.branch == ref::EndpointBranch::SpreadOut ? Expect::SpreadOutSeam
                                                    : Expect::CrossingsSeam;
}

// Runs one case in lockstep. The pictures and transforms are built first so that one canvas can
// hold every outline; then each step goes through the library, the reference and the library again
// on separated rows. Canvas, mask and outline carry over from step to step, as in a real mosaic.
void RunCase(const ComposeCase& c) {
  SCOPED_TRACE(c.name);
  const RgbImage refCrop = Crop(*c.world, c.refX, c.refY, c.refW, c.refH);
  UniqueRaster reference = RasterOf(refCrop, 0x40);
  std::vector<UniqueRaster> images;
  std::vector<AffineTransform> transforms;
  // Canvas over the reference and every new outline.
  int minx = 0, maxx = c.refW - 1, miny = 0, maxy = c.refH - 1;
  for (const NewPicture& p : c.pictures) {
    images.push_back(RasterOf(WarpedPicture(p), 0));
    transforms.push_back(MosaicToImageOf(p, c.refX, c.refY));
    // The transform maps mosaic to picture, so the picture's place in the mosaic comes from the
    // outline. Its bounds widen the canvas, which never gets smaller than the reference crop.
    const Quad q = ref::RefNewOutline(p.width, p.height, transforms.back());
    minx = std::min(minx, ref::RefMinX(q));
    maxx = std::max(maxx, ref::RefMaxX(q));
    miny = std::min(miny, ref::RefMinY(q));
    maxy = std::max(maxy, ref::RefMaxY(q));
  }
  // The minima start at 0, so the offsets are zero or negative. With minx = -12 and maxx = 249 the
  // canvas is 262 columns wide and mosaic column 0 lies at canvas column 12.
  const int offx = minx, offy = miny;
  const int CW = maxx - minx + 1, CH = maxy - miny + 1;
  UniqueRaster libCanvas = NewRaster(CW, CH, 0xFF);
  UniqueRaster refCanvas = NewRaster(CW, CH, 0xFF);
  Bytes libMask(static_cast<std::size_t>(CW) * CH, 0), refMask = libMask;
  CanvasRowTables libRows;
  const Canvas lib = CanvasOver(libCanvas.get(), libMask.data(), offx, offy, &libRows);
  // The library's steps once more on a canvas whose rows lie apart.
  const RowsApart apart(libCanvas.get(), libMask, offx, offy);
  PlaceReferenceImage(reference.get(), lib);
  PlaceReferenceImage(reference.get(), apart.view);
  ref::RefPlaceReferenceImage(reference.get(), refCanvas.get(), refMask.data(), offx, offy);
  // Stops at once if the starting canvases differ, since every later comparison would fail for
  // that reason and not because of the step.
  ASSERT_EQ(FirstDifference(RasterBytes(libCanvas.get()), RasterBytes(refCanvas.get())), -1);
  ASSERT_EQ(FirstDifference(libMask, refMask), -1);
  Quad libOutline, refOutline;
  QuadFromBounds(0, c.refW - 1, 0, c.refH - 1, &libOutline);
  refOutline = ref::RefQuadFromBounds(0, c.refW - 1, 0, c.refH - 1);
  // A separate outline for the canvas with rows apart, because ComposeImage updates the one it is
  // given and the two runs must not extend each other's.
  Quad apartOutline = libOutline;

  for (std::size_t k = 0; k < c.pictures.size(); ++k) {
    SCOPED_TRACE("step " + std::to_string(k + 1));
    const Raster* image = images[k].get();
    const AffineTransform& m2i = transforms[k];

    // The library's warp pass alone, on copies, for locating a difference.
    ComposeStep step;
    Bytes warpMask = libMask;
    CanvasRowTables warpRows;
    // Must come before ComposeImage, while the canvas and `libOutline` still hold the state after
    // the previous step. The mask is a copy, so the marks of this extra pass do not reach the real
    // step.
    BeginComposeStep(image, m2i, CanvasOver(libCanvas.get(), warpMask.data(), offx, offy, &warpRows),
                     libOutline, &step);
    WarpPass(image, m2i, &step);

    ObservedStages observed;
    const ComposeObserver observer{&Observe, &observed};
    ComposeImage(image, m2i, lib, &libOutline, &observer);
    ref::StepTrace trace;
    ref::RefComposeImage(image, refMask.data(), &refOutline, m2i, refCanvas.get(), offx, offy,
                         &trace);

    if (c.pictures[k].narrowSide > 0) {
      EXPECT_LT(std::min(trace.sw, trace.sh), c.pictures[k].narrowSide)
          << trace.sw << "x" << trace.sh;
    }
    // The step went the way the case was built for.
    const Expect happened = WhatHappened(trace);
    // Checks the case, not the library: the path is taken from the reference's trace, so a failure
    // here means the picture's placement no longer produces the situation it was written for.
    if (c.pictures[k].expect != Expect::Any) {
      EXPECT_EQ(happened, c.pictures[k].expect)
          << "expected " << ExpectName(c.pictures[k].expect) << ", got " << ExpectName(happened)
          << " (" << trace.candidates << " candidates, overlap " << trace.sw << "x" << trace.sh
          << ")";
    }

    // Intermediate results first, so that a failure names the first stage
    // that differs.
    const Quad mine = ref::RefNewOutline(image->width, image->height, m2i);
    EXPECT_TRUE(SameQuad(step.newOutline, mine)) << "new outline";
    EXPECT_EQ(step.sw, trace.sw) << "overlap width";
    EXPECT_EQ(step.sh, trace.sh) << "overlap height";
    EXPECT_EQ(FirstDifference(RasterBytes(step.warpedImage.get()), trace.warpedAfterWarp), -1)
        << "warped picture";
    EXPECT_EQ(FirstDifference(warpMask, trace.maskAfterWarp), -1) << "warp pass mask";
    // Equal sizes keep the copy below inside the library's cost map, and sides of at least 1 keep
    // the modulo and division by `trace.sw` defined.
    if (step.sw == trace.sw && step.sh == trace.sh && trace.sw >= 1 && trace.sh >= 1) {
      const std::vector<std::int32_t> libCosts(
          step.seamCostMap.get(),
          step.seamCostMap.get() + static_cast<std::size_t>(trace.sw) * trace.sh);
      const long costDiff = FirstDifference(libCosts, trace.costsAfterWarp);
      EXPECT_EQ(costDiff, -1) << "warp pass costs differ at overlap (" << costDiff % trace.sw
                              << ", " << costDiff / trace.sw << ")";
    }
    const std::vector<IntPoint> libCandidates(step.candidates->point,
                                              step.candidates->point + step.candidates->count);
    EXPECT_EQ(FirstDifference(libCandidates, trace.candidateList), -1) << "candidates";
    // The library must report a seam stage exactly when the reference made a seam, so a seam that
    // is missing on either side fails even if no masks can be compared.
    EXPECT_EQ(observed.masks.count("seam") != 0, trace.seam) << "seam stage";
    if (observed.masks.count("seam") && !trace.maskAfterSeam.empty()) {
      EXPECT_EQ(FirstDifference(observed.masks["seam"], trace.maskAfterSeam), -1) << "seam";
    }
    if (observed.masks.count("split") && !trace.maskAfterSplit.empty()) {
      EXPECT_EQ(FirstDifference(observed.masks["split"], trace.maskAfterSplit), -1) << "split";
    }

    // The results.
    const long canvasDiff =
        FirstDifference(RasterBytes(libCanvas.get()), RasterBytes(refCanvas.get()));
    // Turns a byte index into a position. With CW = 262, byte 5250 belongs to pixel 1312, which is
    // column 2 of row 5, and is its byte 2.
    EXPECT_EQ(canvasDiff, -1) << "canvas differs at pixel (" << (canvasDiff / 4) % CW << ", "
                              << (canvasDiff / 4) / CW << ") byte " << canvasDiff % 4;
    EXPECT_EQ(FirstDifference(libMask, refMask), -1) << "mask";
    EXPECT_TRUE(SameQuad(libOutline, refOutline)) << "composed outline";
    // Repeats the step without an observer on rows that do not follow one another in memory. Code
    // that walks from one row to the next by a fixed width would give another picture here.
    ComposeImage(image, m2i, apart.view, &apartOutline);
    EXPECT_EQ(FirstDifference(apart.PixelBytes(), RasterBytes(libCanvas.get())), -1)
        << "canvas of rows apart";
    EXPECT_EQ(FirstDifference(MaskBytes(apart.view), libMask), -1) << "mask of rows apart";
    // Later steps build on this canvas, so going on would just repeat the first difference.
    // HasFailure covers the whole test, so after a failure in an earlier case of the same test a
    // later case also stops after its first step.
    if (::testing::Test::HasFailure()) return;
  }
}

// The pictures are made once for the whole suite and shared by its tests, which take them as
// const. A test that changed one would affect those running after it.
class ComposeReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    textured_ = new RgbImage(TexturedImage(460, 320, 77));
    photo1_ = new RgbImage();
    photo2_ = new RgbImage();
    ASSERT_TRUE(ReadRgbPng(SourceDir() + "/examples/arches_strip/01.png", photo1_));
    ASSERT_TRUE(ReadRgbPng(SourceDir() + "/examples/arches_strip/02.png", photo2_));
  }
  static void TearDownTestSuite() {
    delete textured_;
    delete photo1_;
    delete photo2_;
  }
  static RgbImage* textured_;
  static RgbImage* photo1_;
  static RgbImage* photo2_;
};
RgbImage* ComposeReference::textured_ = nullptr;
RgbImage* ComposeReference::photo1_ = nullptr;
RgbImage* ComposeReference::photo2_ = nullptr;

// The first picture starts near mosaic position (110, 12) and shares roughly 90 columns with the
// reference. The second starts near (-90, 60), which makes the canvas offset negative.
TEST_F(ComposeReference, SideBySideWithSeam) {
  RunCase({"side by side", textured_, 40, 40, 200, 150,
           {{textured_, 200, 150, 2.0, 1.03, 150, 52, 10, Expect::SpreadOutSeam}}});
  RunCase({"side by side, below and left", textured_, 150, 60, 200, 150,
           {{textured_, 190, 140, -3.0, 0.97, 60, 120, -12, Expect::Any}}});
}

// In mosaic coordinates the picture sits 60 columns to the right and 0 rows down, so about 140 of
// the 200 columns overlap over the full height of 100.
TEST_F(ComposeReference, AlignedEdgesUseOutlineCrossings) {
  // A pure shift along x keeps the top and bottom edges on the canvas
  // border: the candidates line two whole rows of the overlap, which is
  // wider than high, and so count as close together.
  RunCase({"aligned edges", textured_, 40, 40, 200, 100,
           {{textured_, 200, 100, 0.0, 1.0, 100, 40, 6, Expect::CrossingsSeam}}});
}

// The picture starts near mosaic position (70, 40) and measures about 76 by 57 once scaled, well
// inside the 200 by 150 reference. Its outline does not leave the composed area, so no seam is
// made.
TEST_F(ComposeReference, NewPictureInsideComposedArea) {
  RunCase({"new inside", textured_, 40, 40, 200, 150,
           {{textured_, 80, 60, 3.0, 0.95, 110, 80, 15, Expect::Seamless}}});
}

// The reverse situation: the picture starts near (-50, -40) and reaches far past the 60 by 50
// reference on every side.
TEST_F(ComposeReference, ComposedAreaInsideNewPicture) {
  RunCase({"composed inside", textured_, 150, 100, 60, 50,
           {{textured_, 200, 150, -2.0, 1.0, 100, 60, -9, Expect::Seamless}}});
}

// The first picture starts at mosaic column 198 of a reference 200 wide, the second at row 147 of
// one 150 high. The trailing 4 makes RunCase check that the overlap's smaller side really is below
// four pixels.
TEST_F(ComposeReference, OverlapsUnderFourPixels) {
  // Overlap rectangles 2 wide and 3 high: the quarter-size low band has no
  // pixels.
  RunCase({"narrow overlap", textured_, 40, 40, 200, 150,
           {{textured_, 200, 150, -0.4, 1.0, 238, 42, 20, Expect::Any, 4}}});
  RunCase({"low overlap", textured_, 40, 40, 200, 150,
           {{textured_, 200, 150, 0.3, 1.0, 45, 187, -20, Expect::Any, 4}}});
}

// The new picture starts at about mosaic column 160, while the reference ends at column 149. The
// small rotation moves its left edge by less than two columns, so a gap remains.
TEST_F(ComposeReference, BoxesThatMissAreCopied) {
  RunCase({"boxes miss", textured_, 40, 40, 150, 120,
           {{textured_, 120, 100, 1.0, 1.0, 200, 60, 5, Expect::NoOverlap}}});
}

// Three steps on one canvas, placed near (110, 25), (50, 110) and (-40, 40), so the later pictures
// meet an area already composed of several. The last one lies left of the reference, and the
// canvas is offset for it from the start.
TEST_F(ComposeReference, PhotoCropsInSeveralSteps) {
  // Resampled crops of one photograph with gain changes, then a crop of the
  // next photograph at a rough position (its content does not match).
  RunCase({"photo chain", photo1_, 60, 80, 200, 150,
           {{photo1_, 200, 150, 3.0, 1.04, 170, 105, -8, Expect::SpreadOutSeam},
            {photo1_, 200, 150, -2.0, 0.98, 110, 190, 6, Expect::Any},
            {photo2_, 200, 150, 1.0, 1.0, 20, 120, 0, Expect::Any}}});
  RunCase({"photo pair", photo2_, 300, 200, 200, 150,
           {{photo2_, 200, 150, -1.5, 1.02, 390, 230, 4, Expect::Any}}});
}

// A picture 17 pixels wide whose last visited column maps to sx = 15.7999992:
// sx + 1.2 is just below 17 when added in double precision and exactly 17
// when added in single precision, so the far-edge test tells the two apart.
TEST(ComposeReferenceEdges, FarEdgeMarginAtTheRoundingBoundary) {
  const float sx = 15.7999992f;
  // Guards the premise of the test: if the two sums fell on the same side of 17, the far-edge
  // comparison could not tell the precisions apart.
  ASSERT_LT(static_cast<double>(sx) + static_cast<double>(1.2f), 17.0);
  // `volatile` forces the sum to be stored as a float, so a compiler that keeps extra precision in
  // registers cannot hide the rounding to 17.
  volatile float singleSum = sx + 1.2f;
  ASSERT_EQ(singleSum, 17.0f);
  const float c = sx - 20.0f;  // exact: mosaic column 20 maps to sx
  // The picture is shifted without rotation or scale. Column 20 maps to 20 + c = sx, and mosaic
  // row 4 to picture row 0, so row 8, looked at below, is row 4 of the 12 and clear of the upper
  // and lower edges.
  const AffineTransform mosaicToImage{1.0f, 0.0f, c, 0.0f, 1.0f, -4.0f};
  std::mt19937 rng(19);
  UniqueRaster image = RandomRaster(rng, 17, 12);
  UniqueRaster reference = RandomRaster(rng, 30, 20);
  // The canvas has exactly the reference's size and zero offsets, so mosaic and canvas coordinates
  // are the same and `8 * CW + 20` addresses column 20 of row 8 directly.
  const int CW = 30, CH = 20;
  UniqueRaster libCanvas = NewRaster(CW, CH, 0xFF), refCanvas = NewRaster(CW, CH, 0xFF);
  Bytes libMask(CW * CH, 0), refMask(CW * CH, 0);
  CanvasRowTables libRows, warpRows;
  PlaceReferenceImage(reference.get(), CanvasOver(libCanvas.get(), libMask.data(), 0, 0, &libRows));
  ref::RefPlaceReferenceImage(reference.get(), refCanvas.get(), refMask.data(), 0, 0);
  Quad libOutline = ref::RefQuadFromBounds(0, CW - 1, 0, CH - 1), refOutline = libOutline;

  ComposeStep step;
  Bytes warpMask = libMask;
  BeginComposeStep(image.get(), mosaicToImage, CanvasOver(libCanvas.get(), warpMask.data(), 0, 0, &warpRows),
                   libOutline, &step);
  // Makes sure column 20 really is the last one visited. If the outline ended elsewhere, the pixel
  // checked below would not lie at the rounding boundary.
  ASSERT_EQ(step.xmax, 20);
  WarpPass(image.get(), mosaicToImage, &step);
  ComposeImage(image.get(), mosaicToImage, CanvasOver(libCanvas.get(), libMask.data(), 0, 0, &libRows),
               &libOutline);
  ref::StepTrace trace;
  ref::RefComposeImage(image.get(), refMask.data(), &refOutline, mosaicToImage, refCanvas.get(),
                       0, 0, &trace);
  // Column 20 is on neither ring: away from the new picture's far edge.
  EXPECT_EQ(trace.maskAfterWarp[8 * CW + 20], OVERLAP_OPEN);
  EXPECT_EQ(FirstDifference(warpMask, trace.maskAfterWarp), -1);
  EXPECT_EQ(FirstDifference(RasterBytes(libCanvas.get()), RasterBytes(refCanvas.get())), -1);
  EXPECT_EQ(FirstDifference(libMask, refMask), -1);
}

}  // namespace
