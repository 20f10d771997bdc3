#include "pipeline/job_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace {

// Stage 5's reads played out for sequences of every length up to 7 items,
// one and two ahead: every picture is read exactly once and before its
// turn, and no more than two pictures are held at once (read, not yet
// released), the reference's read beside registration included.
TEST(ComposeReads, EveryPictureIsReadOnceAheadOfItsTurnAndAtMostTwoAreHeld) {
  for (int ahead = 1; ahead <= 2; ++ahead) {
    for (int items = 1; items <= 7; ++items) {
      SCOPED_TRACE(std::to_string(items) + " items, " + std::to_string(ahead) + " ahead");
      std::vector<int> readAt(static_cast<std::size_t>(items), -1);
      std::set<int> held;
      std::size_t mostHeld = 0;
      int moment = 0;
      auto read = [&](ComposeMoment when, int released) {
        const int item = ItemReadAt(when, released, ahead);
        if (item < 0 || item >= items) return;
        EXPECT_EQ(readAt[static_cast<std::size_t>(item)], -1) << "item " << item << " read twice";
        readAt[static_cast<std::size_t>(item)] = moment;
        held.insert(item);
        mostHeld = std::max(mostHeld, held.size());
      };
      read(ComposeMoment::RegistrationBegins, -1);
      ++moment;
      read(ComposeMoment::RegistrationEnds, -1);
      for (int k = 0; k < items; ++k) {
        ++moment;
        ASSERT_NE(readAt[static_cast<std::size_t>(k)], -1) << "item " << k << " not read by its turn";
        EXPECT_LT(readAt[static_cast<std::size_t>(k)], moment);
        held.erase(k);
        read(ComposeMoment::PictureReleased, k);
      }
      EXPECT_LE(mostHeld, 2u);
      EXPECT_TRUE(held.empty());
    }
  }
  // Two ahead reads the third picture as soon as the reference is placed.
  EXPECT_EQ(ItemReadAt(ComposeMoment::PictureReleased, 0, 2), 2);
  EXPECT_EQ(ItemReadAt(ComposeMoment::PictureReleased, 0, 1), -1);
}

// A canvas that takes a quarter of a 32-bit address space leaves room for
// one picture ahead only; a 64-bit process keeps what its threads chose.
TEST(ComposeReads, OneAheadWhereMemoryIsShort) {
  const bool shortOfMemory = sizeof(void*) == 4;
  for (const auto& size : {std::pair<std::int64_t, std::int64_t>{11000, 11000}, {1 << 20, 1 << 20}}) {
    ComposeSequence sequence;
    sequence.ahead = 2;
    FitReadAheadToCanvas(size.first, size.second, &sequence);
    EXPECT_EQ(sequence.ahead, shortOfMemory ? 1 : 2) << size.first << " x " << size.second;
  }
  ComposeSequence small;
  small.ahead = 2;
  FitReadAheadToCanvas(9000, 11000, &small);  // 495 000 000 bytes with the mask
  EXPECT_EQ(small.ahead, 2);
}

// The sequence: the reference first, then the steps whose image was chosen
// and registered, in step order; a refused image (-1) and a step that chose
// nothing stay out.
TEST(ComposeReads, SequenceHoldsTheReferenceAndThePlacedStepsInStepOrder) {
  // Five sources, reference 2. Step 0 placed image 4, step 1 image 0
  // (refused), step 3 image 1, step 4 chose nothing.
  const std::int32_t placementOrder[5] = {4, 0, -1, 1, -1};
  const std::int32_t placementState[5] = {-1, 30, 1, 0, 12};
  ComposeSequence sequence = ComposeSequenceOf(2);
  ASSERT_EQ(sequence.items.size(), 1u);
  AppendComposedSteps(placementOrder, placementState, 5, &sequence);
  std::vector<std::string> items;
  for (const ComposeItem& item : sequence.items)
    items.push_back(std::to_string(item.step) + ":" + std::to_string(item.source));
  EXPECT_EQ(items, (std::vector<std::string>{"2:2", "0:4", "3:1"}));
}

TEST(PairIndex, NumbersThePairsInPairOrderWithoutGaps) {
  for (int n = 2; n <= 6; ++n) {
    std::size_t expected = 0;
    for (int i = 0; i < n - 1; ++i)
      for (int j = i + 1; j < n; ++j) EXPECT_EQ(PairIndex(i, j, n), expected++) << n << " " << i << " " << j;
  }
}

}  // namespace
