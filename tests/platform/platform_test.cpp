/*
 * Checks the platform layer through its public calls: the seeded random sequence, conversion
 * between UTF-8 and UTF-16, zeroed memory blocks, temporary files, opening paths, environment
 * values and named events. The text tests compare tables of input and expected output, then send
 * every scalar value through both directions. The file tests create their files in scratch folders
 * and share one helper that examines a fresh stream. The event tests remove any leftover name,
 * create the event through a host handle, watch it through separately opened handles and destroy
 * it last. Checks that rest on POSIX calls or on one system's event behaviour sit behind _WIN32
 * conditions.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "platform/posix/platform_posix_detail.h"
#endif
#include "tests/support/test_paths.h"

namespace {

TEST(RuntimeRandTest, ReproducesTheRuntimeSequence) {
  // The expected numbers are what rand() of the Microsoft C runtime returns after srand(1), so
  // they must be the same on every platform.
  RuntimeRandom random{1};
  const int expected[] = {41, 18467, 6334, 26500, 19169};
  for (int value : expected) EXPECT_EQ(NextRuntimeRandom(&random), value);
  // The same seed restarts the sequence; another seed gives another one.
  RuntimeRandom again{1}, zero{0};
  // This takes only the first value of the generator. The last check of the test expects its
  // second value, 18467, after about a thousand draws from the other one, which a shared state
  // would have moved on.
  EXPECT_EQ(NextRuntimeRandom(&again), 41);
  EXPECT_EQ(NextRuntimeRandom(&zero), 38);
  for (int i = 0; i < 1000; ++i) {
    const int v = NextRuntimeRandom(&zero);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 0x7FFF);
  }
  // Generators do not share state.
  EXPECT_EQ(NextRuntimeRandom(&again), 18467);
}

struct Utf8Case {
  const char* label;
  // A std::string and not a pointer, because one case holds a zero byte in the middle and needs
  // its length kept.
  std::string utf8;
  std::u16string wide;
};

TEST(TextTest, Utf8ToWideTable) {
  // The malformed cases fix how many U+FFFD come out. A sequence that is valid as far as it goes
  // but is cut short gives one: E2 82 at the end becomes a single U+FFFD. Where the second byte
  // cannot follow the lead, each byte counts alone: E0 80 AF gives three. The byte that breaks a
  // sequence is read afresh, so C3 C3 A9 gives U+FFFD and then U+00E9.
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
    // The pointer form has no length and finds the end at the terminating zero, so it must agree
    // with the string form on every row.
    EXPECT_EQ(WideToUtf8(c.wide.c_str()), c.utf8) << c.label;
  }
  EXPECT_EQ(WideToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

TEST(TextTest, RoundTripOfEveryScalarValue) {
  std::u16string all;
  // Starts at 1 because the conversion stops at a zero, which would cut off everything after it.
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values; a lone one comes back as U+FFFD and would spoil the round
    // trip.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x10000) {
      all += static_cast<char16_t>(c);
    } else {
      // Above U+FFFF the offset from 0x10000 is split into two halves of ten bits. For U+1F600 the
      // offset is 0xF600: the upper half 0x3D gives D83D, the lower half 0x200 gives DE00.
      all += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      all += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  // An error made alike in both directions would cancel out here; the tables above pin the actual
  // bytes.
  EXPECT_EQ(Utf8ToWide(WideToUtf8(all)), all);
}

TEST(GlobalMemoryTest, ZeroFilledAndBounded) {
  unsigned char* block = static_cast<unsigned char*>(GlobalAllocZeroed(4096));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0);
  GlobalRelease(block);
  // 2^32 is the first size that does not fit in 32 bits. Cut to 32 bits it would be 0, and a
  // request for 0 bytes succeeds, as shown below, so a truncated size would not come back as null.
  EXPECT_EQ(GlobalAllocZeroed(0x100000000ull), nullptr);
  EXPECT_EQ(GlobalAllocZeroed(~0ull), nullptr);
  void* empty = GlobalAllocZeroed(0);
  EXPECT_NE(empty, nullptr);
  GlobalRelease(empty);
  GlobalRelease(nullptr);  // no-op
}

// A temporary file as the call uses it: private, reachable through its
// stream alone, written, rewound and read back, gone once closed. On
// Windows the file keeps its name while it is held, shared with nobody,
// and the system deletes it when the handle closes.
void ExpectPrivateStream(const TemporaryFile& file, const PrivateTempDir& folder) {
  // A failed ASSERT leaves only this helper, and the calling test goes on. The stream must be
  // fresh, since the size is expected to be 0 before anything is written.
  ASSERT_NE(file.stream, nullptr);
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(fstat(fileno(file.stream), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_nlink, 0u) << "the file still has a name";
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(folder.Entries(), 0);
#else
  EXPECT_GE(folder.Entries(), 1);
#endif

  ASSERT_GE(std::fputs("mosaic bytes", file.stream), 0);
  ASSERT_EQ(std::fflush(file.stream), 0);
  // C requires a flush or a reposition between writing and reading on the same stream, and the
  // read has to start at the first byte.
  ASSERT_EQ(std::fseek(file.stream, 0, SEEK_SET), 0);
  char buffer[32] = {0};
  // Asks for 32 bytes and must get the 12 written, so nothing follows them. The zeroed buffer then
  // ends the text for the string comparison.
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, file.stream), 12u);
  EXPECT_STREQ(buffer, "mosaic bytes");
}

TEST(FileTest, TemporaryFileIsHeldOpenAndHasNoName) {
  PrivateTempDir folder("platform_temporary_file");
  TemporaryFile first = {nullptr}, second = {nullptr};
  std::string where, reason;
  ASSERT_TRUE(CreateTemporaryFile(&first, &where, &reason)) << reason;
  ASSERT_TRUE(CreateTemporaryFile(&second, &where, &reason)) << reason;
#ifdef _WIN32
  // As GetTempPathW writes it: a full path with the system's separators,
  // one at the end.
  const std::string last = "\\platform_temporary_file\\";
  // The size is compared first because the subtraction is unsigned and would wrap for a shorter
  // path.
  EXPECT_TRUE(where.size() > last.size() && where.compare(where.size() - last.size(), last.size(), last) == 0)
      << where;
#else
  EXPECT_EQ(where, folder.dir());
#endif
  // Both files are open at this point, so the folder must look empty on POSIX even with two of
  // them in use.
  ExpectPrivateStream(first, folder);
  ExpectPrivateStream(second, folder);
  CloseTemporaryFile(&first);
  EXPECT_EQ(first.stream, nullptr);
  CloseTemporaryFile(&first);  // a second close does nothing
  CloseTemporaryFile(&second);
  EXPECT_EQ(folder.Entries(), 0);
}

#ifndef _WIN32
// POSIX only: the file-system forms, the system's reasons and names as
// bytes (Windows takes names as UTF-16).
TEST(FileTest, NamedTemporaryFileLosesItsNameAtOnce) {
  // The form for file systems without unnamed files.
  PrivateTempDir folder("platform_named_temporary_file");
  const int dir = open(folder.dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  TemporaryFile file = {nullptr};
  std::string reason;
  ASSERT_TRUE(CreateNamedTemporaryFile(dir, &file, &reason)) << reason;
  // The directory is closed before the stream is used: the file must not depend on that
  // descriptor.
  close(dir);
  ExpectPrivateStream(file, folder);
  CloseTemporaryFile(&file);
  EXPECT_EQ(folder.Entries(), 0);
}

TEST(FileTest, TemporaryFileFailureNamesTheFolderAndTheReason) {
  const std::string scratch = ScratchDir("platform_temporary_failure");
  ASSERT_TRUE(std::fclose(std::fopen((scratch + "/plain").c_str(), "w")) == 0);
  struct Case {
    std::string folder;
    const char* reason;
  };
  const Case cases[] = {
      {scratch + "/missing", "No such file or directory"},
      {scratch + "/plain", "Not a directory"},
  };
  for (const Case& c : cases) {
    // The two slashes added here must be gone from the reported folder: a value ending in
    // "/missing//" is reported as ending in "/missing".
    ScopedEnvironment tmpdir("TMPDIR", (c.folder + "//").c_str());
    TemporaryFile file = {nullptr};
    std::string where, reason;
    EXPECT_FALSE(CreateTemporaryFile(&file, &where, &reason)) << c.folder;
    EXPECT_EQ(file.stream, nullptr);
    EXPECT_EQ(where, c.folder);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(FileTest, PathBytesReachTheFileSystemUnchanged) {
  // Names that are no valid UTF-8 are ordinary file names here.
  const std::string dir = ScratchDir("platform_path_bytes");
  for (const std::string name : {"caf\xe9.png", "\xff\xfe", "ok-\xc3\xa9.png"}) {
    const std::string path = dir + "/" + name;
    std::FILE* file = OpenFile(path, "wb");
    ASSERT_NE(file, nullptr) << name;
    std::fclose(file);
    struct stat info {};
    // Asks the system directly for the exact bytes of the name. Reading back through OpenFile
    // alone would also succeed if it altered the name in the same way both times.
    EXPECT_EQ(stat(path.c_str(), &info), 0) << name;
    file = OpenFile(path, "rb");
    EXPECT_NE(file, nullptr) << name;
    if (file) std::fclose(file);
  }
  EXPECT_EQ(OpenFile("", "rb"), nullptr);
  EXPECT_EQ(OpenFile(dir + "/none", "rb"), nullptr);
}

#endif

TEST(FileTest, EnvironmentValue) {
  {
    ScopedEnvironment value("IS_PLATFORM_TEST_VALUE", "12 34");
    EXPECT_EQ(EnvironmentValue("IS_PLATFORM_TEST_VALUE"), "12 34");
  }
  // The variable is gone once the inner block ends, and an unset variable reads as an empty
  // string, just like a null name.
  EXPECT_EQ(EnvironmentValue("IS_PLATFORM_TEST_VALUE"), "");
  EXPECT_EQ(EnvironmentValue(nullptr), "");
}

TEST(GlobalMemoryTest, ResizeKeepsContentAndZeroesTheRest) {
  unsigned char* block = static_cast<unsigned char*>(GlobalAllocZeroed(16));
  ASSERT_NE(block, nullptr);
  // Values 1 to 16, none of them zero, so kept content cannot be confused with cleared bytes.
  for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(i + 1);
  // The caller passes the old size, which marks where the zeroed part begins. On success only the
  // returned pointer may be used from here on.
  unsigned char* grown = static_cast<unsigned char*>(GlobalResize(block, 16, 1 << 20));
  ASSERT_NE(grown, nullptr);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(grown[i], i + 1);
  for (int i = 16; i < (1 << 20); ++i) ASSERT_EQ(grown[i], 0) << i;
  // A refused resize returns null but leaves the block with the caller, who still has to release
  // it.
  EXPECT_EQ(GlobalResize(grown, 1 << 20, 0x100000000ull), nullptr);  // the old block stays
  EXPECT_EQ(grown[0], 1);
  GlobalRelease(grown);
}

TEST(FileTest, ProcessId) { EXPECT_EQ(ProcessId(), static_cast<int>(getpid())); }

std::string TestEventName(const char* tag) {
  // The process id keeps test runs going on at the same time from sharing an event.
  return std::string("QUILTHUB_TEST_EVENT_") + tag + "_" + std::to_string(ProcessId());
}

TEST(NamedEventTest, AbsentEventCannotBeOpened) {
  const std::string name = TestEventName("absent");
  // Removes what an earlier run with the same process id may have left; the result is ignored
  // because usually there is nothing.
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
  // The lower bound is 10 ms under the requested 40, so a wait that ends slightly early still
  // passes, while one that returns at once does not.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 30);
  CloseNamedEvent(poll);

  // Several signals before a poll count as one.
  ASSERT_TRUE(SignalNamedEvent(host));
  ASSERT_TRUE(SignalNamedEvent(host));
  ASSERT_TRUE(SignalNamedEvent(host));
  // This handle is opened after the signals, so they must be kept in the event itself and not only
  // reach handles already open.
  poll = OpenNamedEvent(name.c_str());
  ASSERT_NE(poll, nullptr);
  EXPECT_EQ(WaitNamedEvent(poll, 40), kEventSignaled);
#ifdef _WIN32
  // A kernel event stays signalled until it is reset; on POSIX the wait
  // that finds the semaphore posted drains it.
  EXPECT_EQ(WaitNamedEvent(poll, 0), kEventSignaled);
  ResetNamedEvent(poll);
#endif
  EXPECT_EQ(WaitNamedEvent(poll, 0), kEventTimeout);
  CloseNamedEvent(poll);

  // An explicit reset clears a pending signal.
  ASSERT_TRUE(SignalNamedEvent(host));
  poll = OpenNamedEvent(name.c_str());
  ResetNamedEvent(poll);
  EXPECT_EQ(WaitNamedEvent(poll, 0), kEventTimeout);
  CloseNamedEvent(poll);

  // The polling handles are closed by now. A Windows event lives as long as any handle to it, so
  // one left open would let the name be opened again below.
  DestroyNamedEvent(host, name.c_str());
  EXPECT_EQ(OpenNamedEvent(name.c_str()), nullptr);
}

#ifndef _WIN32
// POSIX only: a Windows event lives in the session's namespace.
TEST(NamedEventTest, AnotherUsersEventIsNotOpened) {
  // The ownership check, with this process's own event standing in for
  // another user's: to a check that expects someone else, it is foreign.
  const std::string name = TestEventName("owner");
  UnlinkNamedEvent(name.c_str());
  NamedEvent* host = CreateNamedEvent(name.c_str());
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(SignalNamedEvent(host));
  // The start values show that the call really fills both in: -1 is not the user id expected
  // below.
  int outcome = -1;
  long owner = -1;
  const long someoneElse = static_cast<long>(geteuid()) + 1;
  EXPECT_EQ(OpenNamedEventOwnedBy(name.c_str(), someoneElse, &outcome, &owner), nullptr);
  EXPECT_EQ(outcome, kEventForeign);
  EXPECT_EQ(owner, static_cast<long>(geteuid()));

  NamedEvent* own = OpenNamedEvent(name.c_str(), &outcome, &owner);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(outcome, kEventOpened);
  EXPECT_EQ(WaitNamedEvent(own, 0), kEventSignaled);  // the signal was still there
  CloseNamedEvent(own);

  // Creating an existing own name opens it; the name stays one event.
  NamedEvent* again = CreateNamedEvent(name.c_str());
  ASSERT_NE(again, nullptr);
  // Signalled through the second handle, which is then closed, and seen through a third: all of
  // them reach one event, and closing a handle does not remove the name.
  ASSERT_TRUE(SignalNamedEvent(again));
  CloseNamedEvent(again);
  own = OpenNamedEvent(name.c_str());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(WaitNamedEvent(own, 0), kEventSignaled);
  CloseNamedEvent(own);

  DestroyNamedEvent(host, name.c_str());
  EXPECT_EQ(OpenNamedEvent(name.c_str(), &outcome), nullptr);
  // A foreign event and an absent one both return null; only the outcome tells them apart.
  EXPECT_EQ(outcome, kEventAbsent);
}
#endif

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
  // The 5000 ms are only an upper limit, as the signal comes after about 20. A signal sent before
  // the wait begins is kept, so the order of the threads does not matter. EXPECT and not ASSERT:
  // returning here would destroy a thread not yet joined, which ends the program.
  EXPECT_EQ(WaitNamedEvent(poll, 5000), kEventSignaled);
  // The thread uses the host handle, so it must have finished before the event is destroyed.
  signaller.join();
  CloseNamedEvent(poll);
  DestroyNamedEvent(host, name.c_str());
  EXPECT_EQ(WaitNamedEvent(nullptr, 0), kEventWaitFailed);
}

}  // namespace
