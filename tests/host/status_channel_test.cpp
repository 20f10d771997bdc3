/*
 * Drives the host-facing text and progress functions against a real Lua state and a real named
 * event. The two bounded string functions are checked from tables of cases, and RunCallBack and
 * the report functions by reading back what the Lua function CallBack stored in the global
 * "received". Standard error is captured around calls whose messages, or silence, matter.
 * Cancellation goes through an event found by a name built from the process id, so it is state
 * shared by the whole process, and a poll that sees the signal also clears it.
 */
#include "host/status_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/host/host_event.h"
#include "tests/host/lua_fixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// One call of BoundedCopy; result is the returned length, which is that of the whole source even
// when the copy is cut.
struct CopyCase {
  const char* source;
  std::size_t size;
  std::size_t result;
  const char* expected;  // nullptr: the destination stays untouched
};

// A result of size or more tells the caller that text was lost: "hello" with size 5 leaves room
// for four characters and the terminator, giving "hell" and 5. Size 0 leaves no room even for a
// terminator, so nothing may be written.
TEST(BoundedCopyTest, BehavesLikeStrlcpy) {
  const CopyCase cases[] = {
      {"hello", 10, 5, "hello"}, {"hello", 6, 5, "hello"}, {"hello", 5, 5, "hell"},
      {"hello", 2, 5, "h"},      {"hello", 1, 5, ""},      {"hello", 0, 5, nullptr},
      {"", 4, 0, ""},            {"", 1, 0, ""},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " / size " + std::to_string(c.size));
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(BoundedCopy(buffer, c.source, c.size), c.result);
    if (c.expected) {
      EXPECT_STREQ(buffer, c.expected);
      // Nothing is written past the terminator.
      EXPECT_EQ(buffer[std::strlen(c.expected) + 1], '#');
    } else {
      EXPECT_EQ(buffer[0], '#');
    }
  }
}

struct AppendCase {
  const char* existing;  // written with its terminator into the buffer
  std::size_t size;
  const char* source;
  std::size_t result;
  const char* expected;
};

// The result is the length the joined text would have had: "ab" plus "cdef" is 6, though size 5
// holds just "abcd" and its terminator. When no terminator lies within size bytes, size stands in
// for the existing length, so "abcd" with size 2 plus "xy" gives 2 + 2 = 4.
TEST(BoundedAppendTest, BehavesLikeStrlcat) {
  const AppendCase cases[] = {
      {"ab", 10, "cd", 4, "abcd"},   {"ab", 5, "cd", 4, "abcd"},   {"ab", 5, "cdef", 6, "abcd"},
      {"ab", 4, "cdef", 6, "abc"},   {"ab", 3, "cd", 4, "ab"},     {"", 10, "", 0, ""},
      {"", 1, "xyz", 3, ""},         {"abc", 10, "", 3, "abc"},
      // No terminator within size bytes: nothing written, size + source.
      {"abcd", 4, "xy", 6, "abcd"},  {"abcd", 2, "xy", 4, "abcd"}, {"abc", 0, "xy", 2, "abc"},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(std::string(c.existing) + " + " + c.source + " / size " + std::to_string(c.size));
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // The terminator is copied too, even where it lies beyond size, so the string comparison below
    // stays within the buffer in the unterminated cases.
    std::memcpy(buffer, c.existing, std::strlen(c.existing) + 1);
    EXPECT_EQ(BoundedAppend(buffer, c.source, c.size), c.result);
    EXPECT_STREQ(buffer, c.expected);
    EXPECT_EQ(buffer[std::strlen(c.expected) + 1], '#');
  }
}

TEST(BoundedAppendTest, UnterminatedDestinationIsLeftAlone) {
  char buffer[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(BoundedAppend(buffer, "xyz", sizeof buffer), 7u);
  // Compared as raw bytes because the array has no terminator for a string comparison to stop at.
  EXPECT_EQ(std::memcmp(buffer, "abcd", 4), 0);
}

struct LengthCase {
  std::size_t length;
  bool delivered;
  int tooLongLines;
};

TEST(RunCallBackTest, LongTextsAtTheBufferBoundary) {
  // The longest text delivered has 1987 characters. One message appears at 1988 and 1989 and two
  // from 1990 on, and a text that is too long is dropped whole, not shortened. The empty text
  // still counts as a delivery.
  const LengthCase cases[] = {
      {0, true, 0},      {1, true, 0},      {1986, true, 0},   {1987, true, 0},
      {1988, false, 1},  {1989, false, 1},  {1990, false, 2},  {1991, false, 2},
      {5000, false, 2},
  };
  // One state serves all the cases, so a value left on the stack by one call would show in the
  // check at the end of its round.
  LuaHost host;
  for (const LengthCase& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    host.ClearReceived();
    const std::string text(c.length, 'x');
    CaptureStderr();
    RunCallBack(host.L(), text.c_str());
    const std::string err = GetCapturedStderr();
    std::string expectedErr;
    for (int i = 0; i < c.tooLongLines; ++i) expectedErr += "String too long\n";
    EXPECT_EQ(err, expectedErr);
    const std::vector<std::string> got = host.Received();
    if (c.delivered) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], text);
    } else {
      EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(lua_gettop(host.L()), 0);
  }
}

TEST(RunCallBackTest, StackIsRestoredWhateverCallBackDoes) {
  struct Case {
    const char* label;
    const char* setup;
  };
  const Case cases[] = {
      {"no CallBack", "CallBack = nil"},
      {"CallBack not a function", "CallBack = 42"},
      {"CallBack raises", "function CallBack(t) error('boom ' .. t) end"},
      {"CallBack returns several values", "function CallBack(t) return 1, 2, 3, t end"},
      {"CallBack pushes garbage", "function CallBack(t) local a = {} for i = 1, 100 do a[i] = t end end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LuaHost host;
    ASSERT_EQ(host.Run(c.setup), "");
    // Two marker values lie below the calls: popping too much would remove them, and popping too
    // little would raise the top above 2.
    lua_pushinteger(host.L(), 7);
    lua_pushstring(host.L(), "below");
    CaptureStderr();
    RunCallBack(host.L(), "ImageStitching:OK");
    ReportFail(host.L(), "ImageStitching");
    ProgressReporter reporter = {0};
    // A CallBack that is absent or raises an error is not a cancellation, so the report still
    // returns true.
    EXPECT_TRUE(ReportProgress(&reporter, host.L(), "ImageStitching", 12));
    EXPECT_EQ(GetCapturedStderr(), "");  // silent
    ASSERT_EQ(lua_gettop(host.L()), 2);
    EXPECT_STREQ(lua_tostring(host.L(), 2), "below");
    EXPECT_EQ(lua_tointeger(host.L(), 1), 7);
  }
}

TEST(ReportTest, StatusTexts) {
  LuaHost host;
  ReportOk(host.L(), "ImageStitching");
  ReportFail(host.L(), "ImageStitching");
  ReportFailReason(host.L(), "ImageStitching", "no sources");
  const std::vector<std::string> expected = {"ImageStitching:OK", "ImageStitching:FAIL",
                                             "ImageStitching:FAIL - no sources"};
  EXPECT_EQ(host.Received(), expected);
  EXPECT_EQ(lua_gettop(host.L()), 0);
}

TEST(ProgressReporterTest, SendsChangesOnly) {
  LuaHost host;
  ProgressReporter reporter = {0};  // as in a freshly loaded library
  // The first 0 equals the initial record and sends nothing, nor do the second 15 and the second
  // 37. The last 0 differs from 100 and is sent, which makes five texts from eight reports.
  const int percents[] = {0, 15, 15, 30, 37, 37, 100, 0};
  for (int p : percents) EXPECT_TRUE(ReportProgress(&reporter, host.L(), "ImageStitching", p));
  const std::vector<std::string> expected = {"ImageStitching:%15", "ImageStitching:%30",
                                             "ImageStitching:%37", "ImageStitching:%100",
                                             "ImageStitching:%0"};
  EXPECT_EQ(host.Received(), expected);
  EXPECT_EQ(reporter.lastPercent, 0);
  // The duplicate test looks at the number only.
  host.ClearReceived();
  EXPECT_TRUE(ReportProgress(&reporter, host.L(), "Other", 0));
  EXPECT_TRUE(host.Received().empty());
}

TEST(ProgressReporterTest, JobReporterIsOneProcessWideRecord) {
  EXPECT_EQ(JobProgressReporter(), JobProgressReporter());
}

TEST(CancelTest, NoEventMeansNoCancellationAndNoWait) {
  // An event left under this name would be found by the polls and spoil the timing.
  UnlinkNamedEvent(CancelEventName().c_str());
  // Ten waits of 40 ms would take 400 ms, above the limit of 300 ms checked below.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(IsCancelRequested());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Ten polls without an event must not wait 40 ms each.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 300);
}

// A host that holds the cancellation event, and a fresh reporter.
class HostEventTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use the event without
  // checking it again.
  void SetUp() override { ASSERT_NE(event.get(), nullptr); }

  HostEvent event;
  LuaHost host;
  ProgressReporter reporter = {0};
};

TEST_F(HostEventTest, SignalledEventCancelsOnceAndIsReset) {
  ASSERT_TRUE(ReportProgress(&reporter, host.L(), "ImageStitching", 20));
  host.ClearReceived();

  // An event that exists but is not signalled: a normal report.
  EXPECT_FALSE(IsCancelRequested());

  ASSERT_TRUE(SignalNamedEvent(event.get()));
  EXPECT_FALSE(ReportProgress(&reporter, host.L(), "ImageStitching", 40));
  EXPECT_TRUE(host.Received().empty());
  // A cancelled report leaves the record alone. Had it stored 40, the repeated report of 40 below
  // would be dropped as a duplicate.
  EXPECT_EQ(reporter.lastPercent, 20);
  // The plug-in has reset it: the host finds it clear.
  EXPECT_EQ(WaitNamedEvent(event.get(), 0), kEventTimeout);

  // The next report polls normally again.
  EXPECT_TRUE(ReportProgress(&reporter, host.L(), "ImageStitching", 40));
  EXPECT_EQ(host.Received(), std::vector<std::string>{"ImageStitching:%40"});
}

TEST_F(HostEventTest, DuplicateReportStillPolls) {
  ASSERT_TRUE(ReportProgress(&reporter, host.L(), "ImageStitching", 50));
  ASSERT_TRUE(SignalNamedEvent(event.get()));
  // Same percentage: nothing to send, but the poll sees the cancellation.
  EXPECT_FALSE(ReportProgress(&reporter, host.L(), "ImageStitching", 50));
  EXPECT_EQ(host.Received(), std::vector<std::string>{"ImageStitching:%50"});
  // One signal cancels one poll: the report above has already used it up.
  EXPECT_FALSE(IsCancelRequested());
}

}  // namespace
