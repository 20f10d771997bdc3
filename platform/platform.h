// What the plug-in needs from the platform: named events for cancellation,
// global memory for host bitmaps, UTF-8/UTF-16 conversion for paths,
// temporary files, the process id and the runtime's random generator.
//
// One implementation sits on the Win32 calls (platform/win32), one on POSIX
// (platform/posix). Results are the same on both: the random generator
// reproduces the Windows runtime's sequence, and the UTF conversion behaves
// like code page 65001 (invalid UTF-8 becomes U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// ---- Named events -------------------------------------------------------
// The host creates and owns the event; the plug-in opens it by name, waits
// briefly and resets it. On POSIX the event is the named semaphore "/NAME"
// (the Windows name with a leading slash); a wait that finds it posted
// drains it, which is the reset.

struct NamedEvent;  // opaque handle

enum NamedEventWait { kEventSignaled = 0, kEventTimeout = 1, kEventWaitFailed = -1 };

// Opens an existing event with full access; nullptr when none exists.
NamedEvent* OpenNamedEvent(const char* name);
// Waits at most timeoutMs milliseconds; one of NamedEventWait.
int WaitNamedEvent(NamedEvent* event, unsigned timeoutMs);
// Clears the signalled state.
void ResetNamedEvent(NamedEvent* event);
// Releases the handle (the event itself lives on while its creator keeps it).
void CloseNamedEvent(NamedEvent* event);

// Host side (the stand-alone host and the tests): create, signal, remove.
// CreateNamedEvent returns nullptr on failure.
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

// ---- Text ---------------------------------------------------------------
// UTF-16 to UTF-8; a null input gives an empty string. Unpaired surrogates
// become U+FFFD.
std::string WideToUtf8(const char16_t* text);
std::string WideToUtf8(const std::u16string& text);
// UTF-8 to UTF-16; invalid sequences become U+FFFD. Empty input gives empty.
std::u16string Utf8ToWide(const std::string& text);

// ---- Files --------------------------------------------------------------
// Creates a new, empty file with owner-only permissions in the temporary
// directory, its name starting with "tmpis", and returns its path. The file
// is created exclusively, so no other process can claim the name first.
// Returns false when no file could be created.
bool CreateTemporaryFile(std::u16string* path);
// Removes a file; true on success.
bool RemoveFile(const std::u16string& path);
// Opens a file by its wide path with a C mode string ("rb", "wb").
std::FILE* OpenFile(const std::u16string& path, const char* mode);
// The process id.
int ProcessId();

// ---- Random numbers -----------------------------------------------------
// The Windows runtime's generator: state = state * 214013 + 2531011 (mod
// 2^32), result = (state >> 16) & 0x7FFF. Private to the plug-in, so the
// host's own rand() is neither used nor disturbed. RuntimeSrand(1) then
// RuntimeRand() gives 41, 18467, 6334, 26500, 19169.
void RuntimeSrand(unsigned seed);
int RuntimeRand();
