// Feature extraction against the plain second implementation in
// reference_features.h: the same pictures must give the same scale-space
// levels, interest points, orientations, descriptors and, in the end, the
// same Feature arrays bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "features/descriptor.h"
#include "features/detect_interest_points.h"
#include "features/extract_features.h"
#include "features/extraction_parameters.h"
#include "features/orientation.h"
#include "features/scale_space.h"
#include "pipeline/working_picture.h"
#include "tests/features/reference_features.h"
#include "tests/support/test_images.h"
#include "tests/support/test_paths.h"

namespace {

// Samples are stored row by row, width * height of them. An empty gray marks a photo that could
// not be prepared or does not contain the crop; ScaleSpaceLevelsAndGradientsAgree and
// FeatureArraysAgreeBitForBit stop on it.
struct GrayPicture {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<float> gray;
};

// Comparing bits is stricter than comparing values: 0.0f == -0.0f holds, but their bits differ,
// and a NaN equals itself when its bits do. Copying with memcpy reads the bits without breaking
// the aliasing rules.
std::uint32_t Bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::string Hex(float v) {
  std::ostringstream s;
  s.precision(9);
  s << v << " (0x" << std::hex << Bits(v) << ")";
  return s.str();
}

// The working picture of a sample photo, prepared as the stitching job
// prepares it (longer side at most 500 pixels, nearest-neighbour
// resampling, gray samples), then cropped.
GrayPicture ReducedPhotoCrop(const std::string& file, int x0, int y0, int width, int height) {
  GrayPicture out;
  out.name = file;
  WorkingPicture picture;
  std::int32_t resolution = 200;
  // The gray plane is tested before the size is used. On failure the result keeps its name but
  // stays 0 x 0 without samples. Only the right and lower limits are tested, so x0 and y0 must not
  // be negative.
  if (!PrepareWorkingPicture(SourceDir() + "/examples/arches_strip/" + file, &picture,
                             &resolution) ||
      !picture.gray || x0 + width > picture.size.width || y0 + height > picture.size.height)
    return out;
  out.width = width;
  out.height = height;
  out.gray.resize(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      out.gray[static_cast<size_t>(y) * width + x] =
          picture.gray[static_cast<size_t>(y0 + y) * picture.size.width + x0 + x];
  return out;
}

GrayPicture GrayPictureOf(const std::string& name, const RgbImage& image) {
  GrayPicture out;
  out.name = name;
  out.width = image.width;
  out.height = image.height;
  out.gray = GrayOf(image);
  return out;
}

GrayPicture Textured(int width, int height, std::uint32_t seed) {
  return GrayPictureOf("textured " + std::to_string(width) + "x" + std::to_string(height),
                       TexturedImage(width, height, seed));
}

// A textured picture turned by 30 degrees and scaled, so that orientations
// and descriptors see gradients in every direction.
GrayPicture TurnedTexture() {
  const RgbImage src = TexturedImage(260, 220, 11);
  // 0.5236 is 30 degrees in radians, giving c of about 0.693 and s of 0.4. Read as an affine map
  // from output to source, the matrix keeps the 150 x 110 output within source x of 46 to 194 and
  // y of 20 to 157, so it stays inside the 260 x 220 texture.
  const float c = std::cos(0.5236f) * 0.8f, s = std::sin(0.5236f) * 0.8f;
  const float outToSrc[6] = {c, -s, 90.0f, s, c, 20.0f};
  return GrayPictureOf("turned texture", WarpImage(src, 150, 110, outToSrc));
}

// Smooth blobs of several sizes and signs on a slanted background, and a
// bright square: clean extrema at different scales, plus edges.
GrayPicture Blobs() {
  GrayPicture out;
  out.name = "blobs";
  out.width = 128;
  out.height = 96;
  out.gray.resize(static_cast<size_t>(out.width) * out.height);
  // Centre x, centre y, standard deviation and amplitude of each blob; a negative amplitude makes
  // a dark one.
  const double blobs[][4] = {
      {30, 30, 3, 90}, {80, 25, 6, -70}, {60, 65, 10, 60}, {105, 70, 2.5, -80}, {20, 75, 4.5, 100}};
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      double v = 100 + 0.3 * x - 0.2 * y;
      for (const auto& b : blobs) {
        const double dx = x - b[0], dy = y - b[1];
        v += b[3] * std::exp(-(dx * dx + dy * dy) / (2 * b[2] * b[2]));
      }
      if (x >= 95 && x < 115 && y >= 10 && y < 30) v += 60;
      out.gray[static_cast<size_t>(y) * out.width + x] = static_cast<float>(v);
    }
  return out;
}

// Independent uniform noise: extrema everywhere, many of them moved by the
// refinement steps, dropped by the contrast and edge tests, or singular.
GrayPicture Noise() {
  GrayPicture out;
  out.name = "noise";
  out.width = 64;
  out.height = 48;
  std::uint32_t state = 12345;
  for (int i = 0; i < out.width * out.height; ++i) {
    // Unsigned arithmetic wraps at 2^32, and the top eight bits give whole values from 0 to 255.
    // The fixed starting state repeats the same picture on every run.
    state = state * 1664525u + 1013904223u;
    out.gray.push_back(static_cast<float>(state >> 24));
  }
  return out;
}

// Built once and shared by the tests below.
const std::vector<GrayPicture>& Pictures() {
  static const std::vector<GrayPicture> pictures = [] {
    std::vector<GrayPicture> p;
    p.push_back(Blobs());
    p.push_back(Noise());
    p.push_back(Textured(160, 120, 7));
    // Odd sides test the rounding down of octave sizes: doubled to 194 x 122, then 97 x 61, then
    // 48 x 30, where the last row and column no longer have a partner.
    p.push_back(Textured(97, 61, 3));
    p.push_back(TurnedTexture());
    p.push_back(ReducedPhotoCrop("01.png", 150, 100, 200, 150));
    p.push_back(ReducedPhotoCrop("02.png", 260, 40, 200, 150));
    p.push_back(ReducedPhotoCrop("03.png", 30, 170, 160, 120));
    return p;
  }();
  return pictures;
}

featref::Point ToReference(const InterestPoint& q) {
  // p starts uninitialised and is later compared with memcmp, so a member added to featref::Point
  // must be set here too.
  featref::Point p;
  p.row = q.row;
  p.column = q.column;
  p.level = q.level;
  p.rowPosition = q.rowPosition;
  p.columnPosition = q.columnPosition;
  p.refinedLevel = q.refinedLevel;
  p.scale = q.scale;
  p.octave = q.octave;
  return p;
}

// Both scale spaces of one picture.
struct SpacePair {
  ScaleSpace library;
  featref::Space reference;
};

// The reference takes its parameters one by one, which keeps reference_features.h free of library
// headers. The order must match its signature, since several neighbouring arguments are plain ints
// that could be swapped unnoticed.
SpacePair BuildBoth(const GrayPicture& pic, const ScaleSpaceParameters& q) {
  SpacePair both{
      BuildScaleSpace(pic.gray.data(), pic.width, pic.height, q),
      featref::BuildScaleSpace(pic.gray.data(), pic.width, pic.height, q.inputSigma, q.baseSigma,
                               q.octaveCount, q.levelsPerOctave, q.firstOctave, q.firstLevel,
                               q.lastLevel)};
  return both;
}

// Levels are compared before the gradients derived from them, so the first failure names the
// earliest step that differs. An ASSERT leaves only this helper, and the calling test goes on with
// its next picture.
void ExpectSameScaleSpace(const GrayPicture& pic, const ScaleSpaceParameters& q) {
  SpacePair both = BuildBoth(pic, q);
  ASSERT_EQ(both.library.octaveCount, both.reference.octaveCount) << pic.name;
  for (int o = q.firstOctave; o < q.firstOctave + both.reference.octaveCount; ++o) {
    const int w = featref::OctaveW(both.reference, o), h = featref::OctaveH(both.reference, o);
    ASSERT_EQ(OctaveWidth(both.library, o), w);
    ASSERT_EQ(OctaveHeight(both.library, o), h);
    for (int s = q.firstLevel; s <= q.lastLevel; ++s) {
      const float* a = ScaleSpaceLevel(both.library, o, s);
      const float* b = featref::Level(both.reference, o, s);
      for (int i = 0; i < w * h; ++i)
        ASSERT_EQ(Bits(a[i]), Bits(b[i]))
            << pic.name << " octave " << o << " level " << s << " sample (" << i % w << ", "
            << i / w << "): " << Hex(a[i]) << " vs " << Hex(b[i]);
    }
    // The reference holds gradients of one octave at a time in scratch, so they are computed and
    // compared within the same turn of the octave loop; the next octave overwrites them.
    EnsureGradients(&both.library, o);
    featref::EnsureGradients(both.reference, o);
    for (int s = q.firstLevel + 1; s <= q.lastLevel - 2; ++s) {
      const float* ga = GradientLevel(both.library, s);
      // Gradient levels start at firstLevel + 1, and each takes 2 * w * h floats of modulus and
      // angle pairs.
      const float* gb =
          both.reference.scratch.data() + 2 * static_cast<size_t>(s - q.firstLevel - 1) * w * h;
      // The outermost rows and columns are left out: the reference writes no gradients there, so
      // scratch holds leftovers from earlier steps.
      for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x)
          for (int k = 0; k < 2; ++k) {
            const size_t i = 2 * (static_cast<size_t>(y) * w + x) + k;
            ASSERT_EQ(Bits(ga[i]), Bits(gb[i]))
                << pic.name << " octave " << o << " level " << s << " gradient "
                << (k ? "angle" : "modulus") << " at (" << x << ", " << y << "): " << Hex(ga[i])
                << " vs " << Hex(gb[i]);
          }
    }
  }
}

void ExpectSamePointsOrientationsAndDescriptors(const GrayPicture& pic,
                                                const ScaleSpaceParameters& q, bool expectSome) {
  SpacePair both = BuildBoth(pic, q);
  const std::vector<InterestPoint> a =
      DetectInterestPoints(&both.library, kExtractionContrastThreshold, kExtractionEdgeRatio);
  // The thresholds are written out instead of using the library's constants, so a change to those
  // constants can show up as a difference.
  featref::DetectInterestPoints(both.reference, 0.05, 10);
  const std::vector<featref::Point>& b = both.reference.points;
  ASSERT_EQ(a.size(), b.size()) << pic.name;
  // Two empty lists agree as well, so this keeps the comparison from passing without having
  // compared a point.
  if (expectSome) {
    EXPECT_GT(b.size(), 0u) << pic.name;
  }
  for (size_t n = 0; n < b.size(); ++n) {
    const featref::Point p = ToReference(a[n]);
    // featref::Point consists of eight four-byte members without padding, so memcmp compares the
    // floats bit for bit along with the integers.
    ASSERT_EQ(0, std::memcmp(&p, &b[n], sizeof p))
        << pic.name << " point " << n << ": library (" << p.column << ", " << p.row << ", "
        << p.level << ", o " << p.octave << ") x " << Hex(p.columnPosition) << " y "
        << Hex(p.rowPosition) << " s " << Hex(p.refinedLevel) << " scale " << Hex(p.scale)
        << "; reference (" << b[n].column << ", " << b[n].row << ", " << b[n].level << ", o "
        << b[n].octave << ") x " << Hex(b[n].columnPosition) << " y " << Hex(b[n].rowPosition)
        << " s " << Hex(b[n].refinedLevel) << " scale " << Hex(b[n].scale);
  }
  // Orientations and descriptors of the same points, in list order.
  for (size_t n = 0; n < b.size(); ++n) {
    float anglesA[kMaxOrientations], anglesB[4];
    const int countA = ComputeOrientations(&both.library, a[n], anglesA);
    const int countB = featref::ComputeOrientations(both.reference, b[n], anglesB);
    ASSERT_EQ(countA, countB) << pic.name << " point " << n;
    for (int k = 0; k < countB; ++k) {
      ASSERT_EQ(Bits(anglesA[k]), Bits(anglesB[k]))
          << pic.name << " point " << n << " angle " << k << ": " << Hex(anglesA[k]) << " vs "
          << Hex(anglesB[k]);
      float va[kDescriptorLength], vb[kDescriptorLength];
      ComputeDescriptor(&both.library, a[n], anglesA[k], va);
      // The reference leaves vb unset for a point it cannot locate, but an angle was found for
      // this one, so it passed the same Locate check.
      featref::ComputeDescriptor(both.reference, b[n], anglesB[k], vb);
      for (int i = 0; i < kDescriptorLength; ++i)
        ASSERT_EQ(Bits(va[i]), Bits(vb[i]))
            << pic.name << " point " << n << " angle " << k << " value " << i << ": " << Hex(va[i])
            << " vs " << Hex(vb[i]);
    }
  }
}

TEST(FeatureReference, ParametersAgree) {
  EXPECT_EQ(Bits(ExtractionBaseSigma()), Bits(featref::BaseSigma()));
  // With the other side at 1100, a is the shorter side in both calls. The range takes in the
  // powers of two up to 1024, where a rounding in the logarithms would change the count.
  for (int a = 1; a <= 1100; ++a) {
    ASSERT_EQ(ExtractionOctaveCount(a, 1100), featref::OctaveCount(a, 1100)) << a;
    ASSERT_EQ(ExtractionOctaveCount(1100, a), featref::OctaveCount(1100, a)) << a;
  }
}

TEST(FeatureReference, ScaleSpaceLevelsAndGradientsAgree) {
  for (const GrayPicture& pic : Pictures()) {
    ASSERT_FALSE(pic.gray.empty()) << pic.name;
    ExpectSameScaleSpace(pic, ExtractionSpaceParameters(pic.width, pic.height));
  }
}

TEST(FeatureReference, InterestPointsOrientationsAndDescriptorsAgree) {
  for (const GrayPicture& pic : Pictures())
    ExpectSamePointsOrientationsAndDescriptors(
        pic, ExtractionSpaceParameters(pic.width, pic.height), true);
}

// Parameter sets the extraction does not use: several levels per octave,
// the first octave at the input size or halved, pre-smoothing of the seed
// and of every later octave's first level.
TEST(FeatureReference, OtherScaleSpaceParametersAgree) {
  const GrayPicture pic = Textured(90, 70, 21);
  // In the first set level -1 needs a blur of 1.6 while the input has 0.5, so the seed is smoothed
  // by sqrt(1.6^2 - 0.5^2), about 1.52. In the third, a later octave starts from level 1 of the
  // one before, which matches only level -2 of its own, and is smoothed up to level -1.
  const ScaleSpaceParameters sets[] = {
      {0.5f, 1.6f * std::pow(2.0f, 1.0f / 3), 3, 3, 0, -1, 4},
      {0.5f, 2.0f, 2, 2, 1, -1, 3},
      {0.8f, 1.6f, 3, 3, -1, -1, 1},
      {1.0f, 1.2f, 2, 1, 0, -2, 3},
  };
  for (const ScaleSpaceParameters& q : sets) {
    SCOPED_TRACE(testing::Message()
                 << "S " << q.levelsPerOctave << " first octave " << q.firstOctave << " levels "
                 << q.firstLevel << ".." << q.lastLevel);
    ExpectSameScaleSpace(pic, q);
    // Points are expected wherever some level is scanned.
    ExpectSamePointsOrientationsAndDescriptors(pic, q, q.lastLevel - q.firstLevel >= 3);
  }
}

void ExpectSameFeatures(const GrayPicture& pic, bool expectSome) {
  const FeatureSet extracted = ExtractFeatures(pic.gray.data(), pic.width, pic.height);
  const Feature* features = extracted.features.get();
  const int count = extracted.count;
  const std::vector<featref::Record> expected =
      featref::ExtractFeatures(pic.gray.data(), pic.width, pic.height);
  // A picture without features still has to come with an array, not a null pointer.
  ASSERT_NE(features, nullptr) << pic.name;
  ASSERT_EQ(count, static_cast<int>(expected.size())) << pic.name;
  if (expectSome) {
    EXPECT_GT(count, 0) << pic.name;
  }
  static_assert(sizeof(featref::Record) == sizeof(Feature), "same record layout");
  for (int n = 0; n < count; ++n) {
    const Feature& f = features[n];
    const featref::Record& r = expected[n];
    ASSERT_EQ(Bits(f.x), Bits(r.x)) << pic.name << " feature " << n;
    ASSERT_EQ(Bits(f.y), Bits(r.y)) << pic.name << " feature " << n;
    ASSERT_EQ(Bits(f.scale), Bits(r.scale)) << pic.name << " feature " << n;
    ASSERT_EQ(Bits(f.orientation), Bits(r.orientation)) << pic.name << " feature " << n;
    for (int i = 0; i < kDescriptorLength; ++i)
      ASSERT_EQ(f.descriptor[i], r.descriptor[i]) << pic.name << " feature " << n << " value " << i;
  }
}

TEST(FeatureReference, FeatureArraysAgreeBitForBit) {
  for (const GrayPicture& pic : Pictures()) {
    ASSERT_FALSE(pic.gray.empty()) << pic.name;
    ExpectSameFeatures(pic, true);
  }
}

TEST(FeatureReference, SmallAndFlatPicturesAgree) {
  GrayPicture one;
  one.name = "one pixel";
  one.width = one.height = 1;
  one.gray = {128.0f};
  ExpectSameFeatures(one, false);
  GrayPicture flat;
  flat.name = "uniform";
  flat.width = 64;
  flat.height = 48;
  flat.gray.assign(64 * 48, 77.0f);
  ExpectSameFeatures(flat, false);
  // A shorter side of 16 gives two octaves and one of 15 only the doubled octave, so these sizes
  // lie on both sides of that step.
  ExpectSameFeatures(Textured(16, 16, 5), false);
  ExpectSameFeatures(Textured(15, 100, 9), false);
  ExpectSameFeatures(Textured(40, 23, 2), false);
}

}  // namespace
