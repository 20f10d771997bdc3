// Windows side of the output file: the new file is made with CreateFileW
// (CREATE_NEW) in the target's folder, flushed with FlushFileBuffers and
// moved over the target with MoveFileExW, which replaces it in one step
// and returns only once the move is on the disk.
#include "tools/stitch/output_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/platform.h"
#include "tools/stitch/interrupt_watch.h"

namespace {

// On Windows wchar_t and char16_t are both 16 bits wide, so copying unit by unit keeps surrogate
// pairs intact.
std::wstring Wide(const std::string& utf8) {
  const std::u16string wide = Utf8ToWide(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string Utf8(const std::wstring& wide) {
  return WideToUtf8(reinterpret_cast<const char16_t*>(wide.c_str()));
}

// Gives the part before the last slash of either kind, but keeps that slash for a root:
// "D:\pics\a.png" gives "D:\pics", "D:\a.png" gives "D:\" (slash at index 2 after the colon),
// "\a.png" gives "\" and a bare "a.png" gives ".".
std::wstring FolderOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"/\\");
  if (slash == std::wstring::npos) return L".";
  if (slash == 0 || (slash == 2 && path[1] == L':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// The new file being written, for the forced quit.
std::mutex gPartialLock;
// Empty means there is nothing to remove. Shared with the thread that runs a forced quit, so it is
// touched only under gPartialLock.
std::wstring gPartial;

void SetPartial(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(gPartialLock);
  gPartial = path;
}

// Clearing the path makes a second call do nothing, whichever thread comes first.
void DropPartial() {
  std::lock_guard<std::mutex> guard(gPartialLock);
  if (!gPartial.empty()) DeleteFileW(gPartial.c_str());
  gPartial.clear();
}

// A file there that is a device rather than a file or folder (NUL, COM1).
bool IsDevice(const std::wstring& path) {
  // Access 0 asks for no reading or writing, just enough to query the type; the backup flag is
  // what lets a folder be opened too.
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(handle);
  CloseHandle(handle);
  return type != FILE_TYPE_DISK;
}

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

// Returns "" when the output can go there, otherwise the reason as text for the user.
std::string CheckOutputFile(const std::string& path) {
  const std::wstring target = Wide(path);
  if (target.empty()) return "no file name";
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "it is a folder";
    // MoveFileExW refuses to replace a read-only file, so this is reported before the job rather
    // than after it.
    if (attributes & FILE_ATTRIBUTE_READONLY) return SystemMessage(ERROR_ACCESS_DENIED);
    // A device is written in place, so its folder need not take a new file.
    if (IsDevice(target)) return "";
  }
  const std::wstring folder = FolderOf(target);
  const DWORD folderAttributes = GetFileAttributesW(folder.c_str());
  if (folderAttributes == INVALID_FILE_ATTRIBUTES)
    return "the folder '" + Utf8(folder) + "': " + SystemMessage(GetLastError());
  if (!(folderAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return "the folder '" + Utf8(folder) + "': " + SystemMessage(ERROR_DIRECTORY);
  // Whether a file can be made there is known only by making one.
  const std::wstring probe = folder + L"\\.stitch-probe-" + std::to_wstring(GetCurrentProcessId());
  // The process id keeps the probes of simultaneous runs apart, CREATE_NEW spares a file already
  // there, and delete-on-close removes the probe with its handle.
  HANDLE handle = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS) return "the folder '" + Utf8(folder) + "': " + SystemMessage(error);
  } else {
    CloseHandle(handle);
  }
  return "";
}

OutputResult WriteOutputFile(const std::string& path, const MosaicWriter& write, std::string* problem) {
  problem->clear();
  const std::wstring target = Wide(path);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  // A device cannot be replaced by a renamed file, so it takes the data directly.
  if (attributes != INVALID_FILE_ATTRIBUTES && IsDevice(target)) return WriteInPlace(path, write, problem);

  const std::wstring folder = FolderOf(target);
  const std::size_t slash = target.find_last_of(L"/\\");
  const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
  std::wstring partial;
  HANDLE handle = INVALID_HANDLE_VALUE;
  unsigned stamp = GetTickCount() ^ (GetCurrentProcessId() << 12);
  for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE;
       ++attempt, stamp = stamp * 1664525u + 1013904223u) {
    wchar_t suffix[16];
    // The low 24 bits give six hex digits: with 0x1a2b3c, "C:\pics\a.png" is first written as
    // "C:\pics\.a.png.stitch-1a2b3c". The suffix is 14 characters and a terminator, which fits the
    // 16.
    std::swprintf(suffix, 16, L".stitch-%06x", stamp & 0xFFFFFFu);
    partial = (folder == L"." ? std::wstring() : folder + L"\\") + L"." + name + suffix;
    handle = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name already taken is worth another try with the next stamp.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    *problem = "cannot create a new file in '" + Utf8(folder) + "': " + SystemMessage(GetLastError());
    return OutputResult::kFailed;
  }
  // Recorded only once CREATE_NEW has succeeded, so DropPartial cannot delete a file that someone
  // else made under that name.
  SetPartial(partial);
  // Ownership passes from handle to descriptor to stream; each failure path closes just the
  // outermost one that exists.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  std::FILE* stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
  int error = 0;
  std::string reason;
  if (!stream) {
    error = ENOMEM;
    if (fd >= 0) {
      _close(fd);
    } else {
      CloseHandle(handle);
    }
  } else {
    error = WriteMosaicStream(stream, write, &reason);
    // On the disk before it takes the old file's place.
    if (error == 0 && !FlushFileBuffers(handle)) error = EIO;
    // Closed after a failure too, and before the move, since the handle shares no access. The
    // first error is the one kept.
    if (std::fclose(stream) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  }
  OutputResult result = OutputResult::kWritten;
  if (error != 0) {
    *problem = error > 0 ? ErrnoText(error) : reason;
    result = OutputResult::kFailed;
  } else if (InterruptRequested()) {
    // The finished file is given up here and the old target stays untouched.
    result = OutputResult::kInterrupted;
  } else if (!MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *problem = SystemMessage(GetLastError());
    result = OutputResult::kFailed;
  } else {
    // The file now bears the target's name, so the call below must find nothing to delete.
    SetPartial(L"");
  }
  DropPartial();
  return result;
}

void RemovePartialOutputNow() { DropPartial(); }
