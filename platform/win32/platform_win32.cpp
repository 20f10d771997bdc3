// Win32 implementation of the platform layer: kernel named events, global
// memory and the runtime's wide-character file calls. The text conversion
// (platform/utf_convert.cpp) and the random generator
// (platform/runtime_rand.cpp) are common to every platform.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdio.h>
#include <wchar.h>

#include <atomic>
#include <cstring>

#include <new>
#include <string>
#include <vector>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide characters");

struct NamedEvent {
  HANDLE handle;
};

namespace {

const wchar_t* AsWide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

NamedEvent* Wrap(HANDLE handle) {
  if (!handle) return nullptr;
  NamedEvent* event = new (std::nothrow) NamedEvent;
  if (!event) {
    CloseHandle(handle);
    return nullptr;
  }
  event->handle = handle;
  return event;
}

}  // namespace

// ---- Named events -------------------------------------------------------

NamedEvent* OpenNamedEvent(const char* name, int* outcome, long* /*owner*/) {
  // Names are per session; whoever can open this one is of this session.
  if (outcome) *outcome = kEventAbsent;
  if (!name) return nullptr;
  NamedEvent* event = Wrap(OpenEventA(EVENT_ALL_ACCESS, FALSE, name));
  if (event && outcome) *outcome = kEventOpened;
  return event;
}

int WaitNamedEvent(NamedEvent* event, unsigned timeoutMs) {
  if (!event) return kEventWaitFailed;
  const DWORD result = WaitForSingleObject(event->handle, timeoutMs);
  if (result == WAIT_OBJECT_0) return kEventSignaled;
  if (result == WAIT_TIMEOUT) return kEventTimeout;
  return kEventWaitFailed;
}

void ResetNamedEvent(NamedEvent* event) {
  if (event) ResetEvent(event->handle);
}

void CloseNamedEvent(NamedEvent* event) {
  if (!event) return;
  CloseHandle(event->handle);
  delete event;
}

NamedEvent* CreateNamedEvent(const char* name) {
  if (!name) return nullptr;
  // Manual reset, initially clear: it stays signalled until a poll resets it.
  return Wrap(CreateEventA(nullptr, TRUE, FALSE, name));
}

bool SignalNamedEvent(NamedEvent* event) { return event && SetEvent(event->handle) != 0; }

void DestroyNamedEvent(NamedEvent* event, const char* /*name*/) {
  // A kernel object disappears with its last handle.
  CloseNamedEvent(event);
}

bool UnlinkNamedEvent(const char* name) {
  // Nothing to remove; report whether the name is still in use.
  if (!name) return false;
  HANDLE handle = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
  if (!handle) return false;
  CloseHandle(handle);
  return true;
}

// ---- Global memory ------------------------------------------------------

void* GlobalAllocZeroed(std::uint64_t bytes) {
  if (bytes > 0xFFFFFFFFull) return nullptr;
  if (bytes > static_cast<std::uint64_t>(static_cast<SIZE_T>(-1))) return nullptr;
  return GlobalAlloc(GPTR, static_cast<SIZE_T>(bytes));
}

void GlobalRelease(void* block) {
  if (block) GlobalFree(block);
}

void* GlobalResize(void* block, std::uint64_t /*oldBytes*/, std::uint64_t bytes) {
  if (!block || bytes > 0xFFFFFFFFull) return nullptr;
  if (bytes > static_cast<std::uint64_t>(static_cast<SIZE_T>(-1))) return nullptr;
  // A fixed block may move to a new fixed place; what is added is zeroed.
  return GlobalReAlloc(block, static_cast<SIZE_T>(bytes == 0 ? 1 : bytes),
                       GMEM_MOVEABLE | GMEM_ZEROINIT);
}

// ---- Files --------------------------------------------------------------

std::string SystemMessage(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text) {
    message = WideToUtf8(std::u16string(reinterpret_cast<const char16_t*>(text), length));
  }
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error " + std::to_string(code);
  return message;
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  if (path.empty() || !mode) return nullptr;
  const std::u16string widePath = Utf8ToWide(path);
  if (widePath.empty()) return nullptr;
  wchar_t wideMode[8] = {0};
  for (int i = 0; i < 7 && mode[i]; ++i) wideMode[i] = static_cast<wchar_t>(mode[i]);
  std::FILE* file = nullptr;
  if (_wfopen_s(&file, AsWide(widePath.c_str()), wideMode) != 0) return nullptr;
  return file;
}

bool CreateTemporaryFile(TemporaryFile* file, std::string* folder, std::string* reason) {
  if (!file || !folder || !reason) return false;
  file->stream = nullptr;
  wchar_t dir[MAX_PATH + 1] = {0};
  const DWORD length = GetTempPathW(MAX_PATH + 1, dir);
  if (length == 0 || length > MAX_PATH) {
    *folder = "the temporary folder";
    *reason = SystemMessage(length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW);
    return false;
  }
  *folder = WideToUtf8(std::u16string(reinterpret_cast<const char16_t*>(dir), length));
  // A counter-and-tick based name, created exclusively; retried on a clash.
  // Without sharing nobody else can open, rename or delete the file while
  // it is held; the system deletes it when the handle closes.
  // Shared by calls on several threads.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned stamp = static_cast<unsigned>(GetTickCount()) ^
                           (static_cast<unsigned>(_getpid()) << 16) ^ (counter++ * 2654435761u);
    wchar_t name[MAX_PATH + 32] = {0};
    _snwprintf(name, MAX_PATH + 31, L"%lstmpis%06x", dir, stamp & 0xFFFFFFu);
    HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      *reason = SystemMessage(error);
      return false;
    }
    // The runtime's stream takes over the handle: closing the stream closes
    // the handle, and that deletes the file.
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    // Handles are closed before a message is built: building it may throw.
    if (descriptor == -1) {
      CloseHandle(handle);
      *reason = "the runtime could not take over the file";
      return false;
    }
    file->stream = _fdopen(descriptor, "w+b");
    if (!file->stream) {
      const int error = errno;
      _close(descriptor);
      *reason = std::strerror(error);
      return false;
    }
    return true;
  }
  *reason = "no free file name";
  return false;
}

void CloseTemporaryFile(TemporaryFile* file) {
  if (!file || !file->stream) return;
  std::fclose(file->stream);
  file->stream = nullptr;
}

bool ReadFileAt(std::FILE* stream, std::uint64_t offset, void* bytes, std::size_t count) {
  const int descriptor = _fileno(stream);
  if (descriptor < 0) return false;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  if (handle == INVALID_HANDLE_VALUE) return false;
  unsigned char* at = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    // A synchronous handle reads at the record's offset.
    OVERLAPPED place;
    std::memset(&place, 0, sizeof place);
    place.Offset = static_cast<DWORD>(offset);
    place.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD ask = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    DWORD got = 0;
    if (!ReadFile(handle, at, ask, &got, &place) || got == 0) return false;
    at += got;
    offset += got;
    count -= got;
  }
  return true;
}

std::string EnvironmentValue(const char* name) {
  // The process environment itself, which the host may have changed after
  // the runtime copied it.
  if (!name) return std::string();
  char small[256];
  const DWORD needed = GetEnvironmentVariableA(name, small, sizeof small);
  if (needed == 0) return std::string();
  if (needed < sizeof small) return std::string(small, needed);
  std::vector<char> buffer(needed, 0);
  const DWORD got = GetEnvironmentVariableA(name, buffer.data(), needed);
  if (got == 0 || got >= needed) return std::string();
  return std::string(buffer.data(), got);
}

int ProcessId() { return _getpid(); }

// The C runtime's heap is one for all threads and gives large blocks back
// when they are freed.
void ReleaseFreeHeapMemory() {}
