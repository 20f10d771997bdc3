#include "compose/split_overlap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/compose/mask_art.h"
#include "tests/compose/step_fixture.h"

namespace {

struct Rect {
  int rx, ry, sw, sh;
};

using SplitFunction = void (*)(const ComposeStep& step);

// Runs a split on the mask drawn as art, whose canvas coordinates are the
// mosaic's, with the overlap rectangle r.
std::vector<std::string> RunSplit(SplitFunction split, const std::vector<std::string>& art, Rect r) {
  MaskArt m = MaskFromArt(art);
  const MaskCanvas maskCanvas(m.bytes, m.width, m.height);
  split(StepWithOverlap(maskCanvas.view, r.rx, r.ry, r.sw, r.sh));
  return ArtOfMask(m.bytes.data(), m.width, m.height);
}

struct SplitCase {
  const char* name;
  SplitFunction split;
  std::vector<std::string> before;
  Rect rect;
  std::vector<std::string> after;
};

class SplitCases : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCases, Labels) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(RunSplit(c.split, c.before, c.rect), c.after);
}

std::string CaseName(const testing::TestParamInfo<SplitCase>& info) { return info.param.name; }

// With a seam: both regions get a side.
INSTANTIATE_TEST_SUITE_P(
    SplitOverlap, SplitCases,
    testing::Values(
        // The seam runs from the top ring to the bottom ring. The seed is the
        // last open pixel of the centre scan, (7, 4), so the right region is
        // filled; it touches only the new ring, the left one only the old
        // ring, and the seam joins the open (left) side.
        SplitCase{"SeamFromRingToRing", SplitOverlap,
                  {"............",
                   ".ooooonnnnn.",
                   ".o____s___n.",
                   ".o____s___n.",
                   ".o____s___n.",
                   ".o____s___n.",
                   ".ooooonnnnn.",
                   "............"},
                  {1, 1, 10, 6},
                  {"............",
                   ".ooooonnnnn.",
                   ".oooooonnnn.",
                   ".oooooonnnn.",
                   ".oooooonnnn.",
                   ".oooooonnnn.",
                   ".ooooonnnnn.",
                   "............"}},
        // No contact with either ring: both labels start as 2, the minima
        // are equal, so the open region (and the seam) takes 254.
        SplitCase{"NoContacts", SplitOverlap,
                  {"MMMMMM",
                   "M__s_M",
                   "M__s_M",
                   "MMMMMM"},
                  {1, 1, 4, 2},
                  {"MMMMMM",
                   "MnnooM",
                   "MnnooM",
                   "MMMMMM"}},
        // Open 1/1 and filled 1/1: ties count for 2, both labels are 2, the
        // minima are equal (1 = 1), so the open region gives way.
        SplitCase{"TiesOpenGivesWay", SplitOverlap,
                  {"MMMMMMMMM",
                   "Mn__s__oM",
                   "Mo__s__nM",
                   "MMMMMMMMM"},
                  {1, 1, 7, 2},
                  {"MMMMMMMMM",
                   "MnooonnoM",
                   "MoooonnnM",
                   "MMMMMMMMM"}},
        // Open 1/1, filled 2/2: both labels are 2 and min(open) = 1 is less
        // than min(filled) = 2, so the filled region takes 254.
        SplitCase{"TiesFilledGivesWay", SplitOverlap,
                  {"MMMMMMMMM",
                   "Mn__s__oM",
                   "Mo__s__nM",
                   "MM__s__nM",
                   "MMMMMoMMM"},
                  {1, 1, 7, 3},
                  {"MMMMMMMMM",
                   "MnnnnoooM",
                   "MonnnoonM",
                   "MMnnnoonM",
                   "MMMMMoMMM"}},
        // No open pixel: nothing is filled, only the seam is relabelled (by
        // the no-contact rule, to 254).
        SplitCase{"NoOpenPixel", SplitOverlap,
                  {"MMMMM",
                   "MnsoM",
                   "MnsoM",
                   "MMMMM"},
                  {1, 1, 3, 2},
                  {"MMMMM",
                   "MnooM",
                   "MnooM",
                   "MMMMM"}},
        // An 8-connected diagonal seam keeps the 4-connected fill in the
        // lower-left triangle, where the seed (2, 3) lies.
        SplitCase{"DiagonalSeamStopsFill", SplitOverlap,
                  {"s_____",
                   "_s____",
                   "__s___",
                   "___s__",
                   "____s_",
                   "_____s"},
                  {0, 0, 6, 6},
                  {"oooooo",
                   "nooooo",
                   "nnoooo",
                   "nnnooo",
                   "nnnnoo",
                   "nnnnno"}},
        // A lone open seed is filled only when a neighbour pushes it back;
        // here none does, so it stays open and takes the open label.
        SplitCase{"LoneSeedIsNotFilled", SplitOverlap,
                  {"MMM",
                   "M_M",
                   "MMM"},
                  {0, 0, 3, 3},
                  {"MMM",
                   "MoM",
                   "MMM"}}),
    CaseName);

TEST(SplitOverlap, FillsLargeRegionWithGrowingStack) {
  // Every pixel of a large open area may be pending several times.
  const int n = 300;
  std::vector<std::uint8_t> mask(static_cast<size_t>(n) * n, 100);
  const MaskCanvas maskCanvas(mask, n, n);
  SplitOverlap(StepWithOverlap(maskCanvas.view, 0, 0, n, n));
  for (std::uint8_t v : mask) ASSERT_EQ(v, 2);  // filled, no contacts: keeps 2
}

TEST(SplitOverlap, LeavesNoIntermediateCodeAnywhere) {
  // Codes 100, 128 and 200 are cleared over the whole mask.
  const std::vector<std::string> after =
      RunSplit(SplitOverlap, {"_.s.f", ".....", "__s__", "....."}, {0, 2, 5, 1});
  for (const std::string& row : after) EXPECT_EQ(row.find_first_of("_sf"), std::string::npos) << row;
}

// Without a seam: the border of the rectangle votes.
INSTANTIATE_TEST_SUITE_P(
    SplitOverlapWithoutSeam, SplitCases,
    testing::Values(
        // Every border code above 200 (new picture inside the composed
        // area): the open pixels keep the mosaic.
        SplitCase{"AllMosaicVotesKeepTheMosaic", SplitOverlapWithoutSeam,
                  {"MMMMMM", "MooooM", "Mo__oM", "Mo__oM", "MooooM", "MMMMMM"},
                  {1, 1, 4, 4},
                  {"MMMMMM", "MooooM", "MoMMoM", "MoMMoM", "MooooM", "MMMMMM"}},
        // Every border code below 100 (composed area inside the new
        // picture): the open pixels end uncovered.
        SplitCase{"AllNewVotesUncover", SplitOverlapWithoutSeam,
                  {"111111", "1nnnn1", "1n__n1", "1n__n1", "1nnnn1", "111111"},
                  {1, 1, 4, 4},
                  {"111111", "1nnnn1", "1n..n1", "1n..n1", "1nnnn1", "111111"}},
        // 7 votes each way: a tie keeps the mosaic.
        SplitCase{"TieKeepsTheMosaic", SplitOverlapWithoutSeam,
                  {"MMMMMM", "MoonnM", "Mo__nM", "Mo__nM", "MononM", "MMMMMM"},
                  {1, 1, 4, 4},
                  {"MMMMMM", "MoonnM", "MoMMnM", "MoMMnM", "MononM", "MMMMMM"}},
        // One more new vote than mosaic votes.
        SplitCase{"OneMoreNewVoteUncovers", SplitOverlapWithoutSeam,
                  {"MMMMMM", "MnnnnM", "Mo__nM", "Mo__nM", "MnnnnM", "MMMMMM"},
                  {1, 1, 4, 4},
                  {"MMMMMM", "MnnnnM", "Mo..nM", "Mo..nM", "MnnnnM", "MMMMMM"}},
        // A rectangle that sticks out of the canvas is only read and written
        // where it lies inside (the sanitizer build checks the accesses).
        SplitCase{"RectangleReachingPastCanvasStaysInside", SplitOverlapWithoutSeam,
                  {"oooo", "o__o", "oooo"},
                  {-2, -1, 8, 6},
                  {"oooo", "oMMo", "oooo"}}),
    CaseName);

}  // namespace
