#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(RuntimeRandTest, ReproducesTheRuntimeSequence) {
  RuntimeSrand(1);
  const int expected[] = {41, 18467, 6334, 26500, 19169};
  for (int value : expected) EXPECT_EQ(RuntimeRand(), value);
  // Reseeding restarts the sequence; another seed gives another one.
  RuntimeSrand(1);
  EXPECT_EQ(RuntimeRand(), 41);
  RuntimeSrand(0);
  EXPECT_EQ(RuntimeRand(), 38);
  for (int i = 0; i < 1000; ++i) {
    const int v = RuntimeRand();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 0x7FFF);
  }
}

struct Utf8Case {
  const char* label;
  std::string utf8;
  std::u16string wide;
};

TEST(TextTest, Utf8ToWideTable) {
  const std::vector<Utf8Case> cases = {
      {"empty", "", u""},
      {"ascii", "abc/def.png", u"abc/def.png"},
      {"two-byte", "caf\xC3\xA9", u"caf\u00E9"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"four-byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"largest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"two stray continuations", "\x80\xBF", u"\uFFFD\uFFFD"},
      {"bad lead C0", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"bad lead FF", "x\xFFy", u"x\uFFFDy"},
      {"lead F5", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four-byte", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at end", "ab\xE2\x82", u"ab\uFFFD"},
      {"truncated before ascii", "\xE2\x82z", u"\uFFFDz"},
      {"truncated four-byte", "\xF0\x9F\x98 ", u"\uFFFD "},
      {"lead then lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
      {"stops at zero byte", std::string("ab\0cd", 5), u"ab"},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.label;
  }
}

TEST(TextTest, WideToUtf8Table) {
  struct Case {
    const char* label;
    std::u16string wide;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {"empty", u"", ""},
      {"ascii", u"tmpis123", "tmpis123"},
      {"bmp", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high", u"a\xD83Dz", "a\xEF\xBF\xBDz"},
      {"lone high at end", u"a\xD83D", "a\xEF\xBF\xBD"},
      {"lone low", u"\xDE00", "\xEF\xBF\xBD"},
      {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.label;
    EXPECT_EQ(WideToUtf8(c.wide.c_str()), c.utf8) << c.label;
  }
  EXPECT_EQ(WideToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

TEST(TextTest, RoundTripOfEveryScalarValue) {
  std::u16string all;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x10000) {
      all += static_cast<char16_t>(c);
    } else {
      all += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      all += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  EXPECT_EQ(Utf8ToWide(WideToUtf8(all)), all);
}

TEST(GlobalMemoryTest, ZeroFilledAndBounded) {
  unsigned char* block = static_cast<unsigned char*>(GlobalAllocZeroed(4096));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0);
  GlobalRelease(block);
  EXPECT_EQ(GlobalAllocZeroed(0x100000000ull), nullptr);
  EXPECT_EQ(GlobalAllocZeroed(~0ull), nullptr);
  void* empty = GlobalAllocZeroed(0);
  EXPECT_NE(empty, nullptr);
  GlobalRelease(empty);
  GlobalRelease(nullptr);  // no-op
}

TEST(FileTest, TemporaryFileIsPrivateAndExclusive) {
  std::u16string first, second;
  ASSERT_TRUE(CreateTemporaryFile(&first));
  ASSERT_TRUE(CreateTemporaryFile(&second));
  EXPECT_NE(first, second);
  const std::string name = WideToUtf8(first);
  const std::size_t slash = name.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  EXPECT_EQ(name.compare(slash + 1, 5, "tmpis"), 0) << name;
  struct stat info {};
  ASSERT_EQ(stat(name.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);

  std::FILE* file = OpenFile(first, "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_GE(std::fputs("data", file), 0);
  std::fclose(file);
  file = OpenFile(first, "rb");
  ASSERT_NE(file, nullptr);
  char buffer[8] = {0};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, file), 4u);
  std::fclose(file);
  EXPECT_STREQ(buffer, "data");

  EXPECT_TRUE(RemoveFile(first));
  EXPECT_FALSE(RemoveFile(first));
  EXPECT_EQ(OpenFile(first, "rb"), nullptr);
  EXPECT_TRUE(RemoveFile(second));
  EXPECT_FALSE(RemoveFile(u""));
}

TEST(FileTest, ProcessId) { EXPECT_EQ(ProcessId(), static_cast<int>(getpid())); }

std::string TestEventName(const char* tag) {
  return std::string("QUILTHUB_TEST_EVENT_") + tag + "_" + std::to_string(ProcessId());
}

TEST(NamedEventTest, AbsentEventCannotBeOpened) {
  const std::string name = TestEventName("absent");
  UnlinkNamedEvent(name.c_str());
  EXPECT_EQ(OpenNamedEvent(name.c_str()), nullptr);
  EXPECT_FALSE(UnlinkNamedEvent(name.c_str()));
}

TEST(NamedEventTest, SignalIsSeenOnceAndDrained) {
  const std::string name = TestEventName("signal");
  UnlinkNamedEvent(name.c_str());
  NamedEvent* host = CreateNamedEvent(name.c_str());
  ASSERT_NE(host, nullptr);

  NamedEvent* poll = OpenNamedEvent(name.c_str());
  ASSERT_NE(poll, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitNamedEvent(poll, 40), kEventTimeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 30);
  CloseNamedEvent(poll);

  // Several signals before a poll count as one.
  ASSERT_TRUE(SignalNamedEvent(host));
  ASSERT_TRUE(SignalNamedEvent(host));
  ASSERT_TRUE(SignalNamedEvent(host));
  poll = OpenNamedEvent(name.c_str());
  ASSERT_NE(poll, nullptr);
  EXPECT_EQ(WaitNamedEvent(poll, 40), kEventSignaled);
  EXPECT_EQ(WaitNamedEvent(poll, 0), kEventTimeout);
  CloseNamedEvent(poll);

  // An explicit reset clears a pending signal.
  ASSERT_TRUE(SignalNamedEvent(host));
  poll = OpenNamedEvent(name.c_str());
  ResetNamedEvent(poll);
  EXPECT_EQ(WaitNamedEvent(poll, 0), kEventTimeout);
  CloseNamedEvent(poll);

  DestroyNamedEvent(host, name.c_str());
  EXPECT_EQ(OpenNamedEvent(name.c_str()), nullptr);
}

TEST(NamedEventTest, SignalFromAnotherThreadEndsTheWait) {
  const std::string name = TestEventName("thread");
  UnlinkNamedEvent(name.c_str());
  NamedEvent* host = CreateNamedEvent(name.c_str());
  ASSERT_NE(host, nullptr);
  NamedEvent* poll = OpenNamedEvent(name.c_str());
  ASSERT_NE(poll, nullptr);
  std::thread signaller([host] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SignalNamedEvent(host);
  });
  EXPECT_EQ(WaitNamedEvent(poll, 5000), kEventSignaled);
  signaller.join();
  CloseNamedEvent(poll);
  DestroyNamedEvent(host, name.c_str());
  EXPECT_EQ(WaitNamedEvent(nullptr, 0), kEventWaitFailed);
}

}  // namespace
