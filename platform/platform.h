// What the plug-in needs from the platform: named events for cancellation,
// global memory for host bitmaps, UTF-8/UTF-16 conversion, files, the
// private temporary file, the process id and the runtime's random generator.
//
// One implementation sits on the Win32 calls (platform/win32), one on POSIX
// (platform/posix). Results are the same on both: the random generator
// reproduces the Windows runtime's sequence, and the UTF conversion, our
// own code on every platform, behaves like code page 65001 (invalid UTF-8
// becomes U+FFFD). File names are the exception: POSIX takes them as bytes,
// Windows as UTF-16.
#pragma once

// Every build computes the same float and double roundings. On 32-bit x86
// that takes SSE2 arithmetic: the x87 unit keeps extended precision in its
// registers and gives other feature counts and other mosaics.
#if (defined(__i386__) || defined(_M_IX86)) && !defined(__SSE2_MATH__) && \
    !(defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#error "32-bit x86 builds need SSE2 arithmetic (-msse2 -mfpmath=sse)"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// ---- Named events -------------------------------------------------------
// The host creates and owns the event; the plug-in opens it by name, waits
// briefly and resets it. On POSIX the event is the named semaphore "/NAME"
// (the Windows name with a leading slash); a wait that finds it posted
// drains it, which is the reset. Any local user can create any semaphore
// name, so on POSIX an event is opened only when it belongs to this
// process's own (effective) user; on Windows the names live in the
// session's namespace.

struct NamedEvent;  // opaque handle

enum NamedEventWait { kEventSignaled = 0, kEventTimeout = 1, kEventWaitFailed = -1 };
enum NamedEventOpen { kEventOpened = 0, kEventAbsent = 1, kEventForeign = 2 };

// Opens an existing event with full access; nullptr when none exists or
// when it belongs to another user. *outcome (optional) says which of
// NamedEventOpen it was; *owner (optional) receives the user id of a
// foreign event's owner.
NamedEvent* OpenNamedEvent(const char* name, int* outcome = nullptr, long* owner = nullptr);
// Waits at most timeoutMs milliseconds; one of NamedEventWait.
int WaitNamedEvent(NamedEvent* event, unsigned timeoutMs);
// Clears the signalled state.
void ResetNamedEvent(NamedEvent* event);
// Releases the handle (the event itself lives on while its creator keeps it).
void CloseNamedEvent(NamedEvent* event);

// Host side (the stand-alone host and the tests): create, signal, remove.
// CreateNamedEvent returns nullptr on failure; on POSIX it creates the
// semaphore owner-only (mode 0600) and refuses a name another user holds.
NamedEvent* CreateNamedEvent(const char* name);
bool SignalNamedEvent(NamedEvent* event);
// Closes the handle and removes the name (POSIX: sem_unlink).
void DestroyNamedEvent(NamedEvent* event, const char* name);
// Removes the name alone; true when the name existed.
bool UnlinkNamedEvent(const char* name);

// ---- Global memory ------------------------------------------------------
// Fixed, zero-filled blocks (GlobalAlloc with GPTR on Windows). nullptr when
// the request cannot be satisfied, including byte counts beyond 32 bits.
void* GlobalAllocZeroed(std::uint64_t bytes);
void GlobalRelease(void* block);
// Resizes a block from GlobalAllocZeroed from oldBytes to bytes, keeping
// its content and zero-filling what is added. nullptr when that fails; the
// old block is then untouched and still the caller's.
void* GlobalResize(void* block, std::uint64_t oldBytes, std::uint64_t bytes);

// ---- Text ---------------------------------------------------------------
// UTF-16 to UTF-8; a null input gives an empty string. Unpaired surrogates
// become U+FFFD.
std::string WideToUtf8(const char16_t* text);
std::string WideToUtf8(const std::u16string& text);
// UTF-8 to UTF-16; invalid sequences become U+FFFD. Empty input gives empty.
std::u16string Utf8ToWide(const std::string& text);

// ---- Files --------------------------------------------------------------
// Opens a file by its UTF-8 path with a C mode string ("rb", "wb"). On
// POSIX the path's bytes are the file name as they stand, valid UTF-8 or
// not; on Windows the path is converted to UTF-16 for the wide-character
// call. nullptr when the file cannot be opened (an empty path included).
std::FILE* OpenFile(const std::string& path, const char* mode);

// The private temporary file of one call. It is created exclusively and
// owner-only in the temporary folder and held open from creation to
// release; it is never reopened, replaced or removed by name, so nobody
// who can write to that folder can swap it. On POSIX it has no name in the
// folder at all; on Windows it is opened without sharing and deleted by
// the system when it is closed.
struct TemporaryFile {
  std::FILE* stream;  // read and write, binary; nullptr when there is none
};
// Creates the file; false when none could be created, *folder (UTF-8) and
// *reason (the system's message) then say where and why.
bool CreateTemporaryFile(TemporaryFile* file, std::string* folder, std::string* reason);
// Closes the file, which takes it away. Needs no memory; safe to call on a
// file that was never created or is already closed.
void CloseTemporaryFile(TemporaryFile* file);

// Reads count bytes at byte offset `offset` of the file open under stream,
// past the stream's buffer and without using or moving its position (on
// Windows the handle's own position moves: seek the stream before it reads
// again). Safe on several threads at once. Only what was written and
// flushed is seen. False when fewer bytes could be read.
bool ReadFileAt(std::FILE* stream, std::uint64_t offset, void* bytes, std::size_t count);

// The value of an environment variable, or "" when it is not set.
std::string EnvironmentValue(const char* name);
// The process id.
int ProcessId();
// The system's words for an error code (errno on POSIX, GetLastError() on
// Windows), in UTF-8, without a line end or a closing full stop.
std::string SystemMessage(unsigned long code);

// ---- Memory -------------------------------------------------------------
// Hands the heap's free memory back to the system where the allocator keeps
// it per thread (glibc's arenas: a block freed on one thread is not reused
// by another, so a job's worker threads would otherwise each hold on to
// their own high-water mark). Nothing where the allocator has one heap.
void ReleaseFreeHeapMemory();

// ---- Random numbers -----------------------------------------------------
// The Windows runtime's generator (srand, rand), as a record of its own for
// every piece of work that draws (each estimate's trials draw from their
// own), so that the host's own rand() is neither used nor disturbed and no
// result depends on which thread drew first: state = state * 214013 +
// 2531011 (mod 2^32), result = (state >> 16) & 0x7FFF. RuntimeRandom{seed}
// is seeded as srand(seed) seeds; RuntimeRandom{1} gives 41, 18467, 6334,
// 26500, 19169, the runtime's sequence before any srand.
struct RuntimeRandom {
  std::uint32_t state;
};
int NextRuntimeRandom(RuntimeRandom* random);
