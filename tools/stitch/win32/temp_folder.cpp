// Windows side of the private temporary folder: "stitch-XXXXXX" in the
// folder GetTempPathW names, and TMP and TEMP pointed at it, which is where
// GetTempPathW looks first, for the plug-in in this process.
//
// The folder is held open from its creation on, without delete sharing:
// while stitch holds it nobody can rename, remove or replace it, so its
// path leads to it and to nothing else. The handle is opened for deletion
// on close, so the emptied folder goes with the handle (and, when stitch is
// ended by force, once the process is gone), never by its name.
#include "tools/stitch/temp_folder.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

const char* const kVariables[] = {"TMP", "TEMP"};

std::wstring gFolder;
std::string gParent;  // the temporary folder it was made in, UTF-8
HANDLE gHandle = INVALID_HANDLE_VALUE;
// Files stitch made there itself (converted photos), by name.
std::vector<std::wstring> gOwnFiles;
// The variables' values before, and whether they were set.
std::wstring gPrevious[2];
bool gHadPrevious[2] = {false, false};

const wchar_t* Wide(const char* ascii, std::wstring* out) {
  out->assign(ascii, ascii + std::strlen(ascii));
  return out->c_str();
}

std::string Utf8(const std::wstring& wide) {
  return WideToUtf8(reinterpret_cast<const char16_t*>(wide.c_str()));
}

bool ReadVariable(const char* name, std::wstring* value) {
  std::wstring wideName;
  Wide(name, &wideName);
  const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (needed == 0) return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  std::wstring buffer(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(wideName.c_str(), &buffer[0], needed);
  buffer.resize(length < needed ? length : 0);
  *value = buffer;
  return true;
}

void SetVariable(const char* name, const wchar_t* value) {
  std::wstring wideName;
  SetEnvironmentVariableW(Wide(name, &wideName), value);
}

// Calls visit(name) for every entry, then removes it. The entries are read
// through the folder's own handle: that handle shares no deletion, so a
// second open of the folder (FindFirstFileW's, which does not share
// deletion either) is refused with a sharing violation.
template <class Visit>
void EmptyFolder(Visit visit) {
  if (gHandle == INVALID_HANDLE_VALUE) return;
  std::vector<std::wstring> names;
  alignas(8) unsigned char buffer[16384];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(gHandle, kind, buffer, sizeof buffer)) {
    kind = FileIdBothDirectoryInfo;
    for (const unsigned char* at = buffer;;) {
      const FILE_ID_BOTH_DIR_INFO* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(name);
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  for (const std::wstring& name : names) {
    visit(name.c_str());
    DeleteFileW((gFolder + L"\\" + name).c_str());
  }
}

// The folder just made, held: a folder (no link or junction put in its
// place), with nothing in it, shared for reading and writing but not for
// deletion, and deleted when the handle closes.
HANDLE HoldFolder(const std::wstring& folder) {
  HANDLE handle = CreateFileW(folder.c_str(), DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                  FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(handle);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

}  // namespace

bool StartPrivateTempFolder(std::string* problem) {
  wchar_t base[MAX_PATH + 1] = {0};
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) {
    *problem = "cannot create the private temporary folder: the system names no temporary folder";
    return false;
  }
  std::wstring parent(base, length);
  while (!parent.empty() && (parent.back() == L'\\' || parent.back() == L'/')) parent.pop_back();
  const auto fail = [&](DWORD code) {
    *problem = "cannot create the private temporary folder in '" + Utf8(parent) + "': " + SystemMessage(code);
    gFolder.clear();
    return false;
  };
  // A name nobody else holds: created exclusively, retried on a clash.
  unsigned stamp = GetTickCount() ^ (GetCurrentProcessId() << 12);
  for (int attempt = 0; attempt < 100; ++attempt, stamp = stamp * 1664525u + 1013904223u) {
    wchar_t suffix[16];
    std::swprintf(suffix, 16, L"%06x", stamp & 0xFFFFFFu);
    const std::wstring folder = parent + L"\\stitch-" + suffix;
    if (CreateDirectoryW(folder.c_str(), nullptr)) {
      gFolder = folder;
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return fail(GetLastError());
  }
  if (gFolder.empty()) return fail(ERROR_ALREADY_EXISTS);
  gHandle = HoldFolder(gFolder);
  if (gHandle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    RemoveDirectoryW(gFolder.c_str());
    return fail(code);
  }
  gParent = Utf8(parent);
  for (int i = 0; i < 2; ++i) {
    gHadPrevious[i] = ReadVariable(kVariables[i], &gPrevious[i]);
    SetVariable(kVariables[i], gFolder.c_str());
  }
  return true;
}

std::vector<std::string> EndPrivateTempFolder() {
  std::vector<std::string> left;
  if (gFolder.empty()) return left;
  EmptyFolder([&left](const wchar_t* name) {
    if (std::find(gOwnFiles.begin(), gOwnFiles.end(), name) == gOwnFiles.end())
      left.push_back(WideToUtf8(reinterpret_cast<const char16_t*>(name)));
  });
  gOwnFiles.clear();
  // The handle was opened for deletion on close: closing it takes the
  // emptied folder away.
  CloseHandle(gHandle);
  gHandle = INVALID_HANDLE_VALUE;
  gFolder.clear();
  gParent.clear();
  for (int i = 0; i < 2; ++i)
    SetVariable(kVariables[i], gHadPrevious[i] ? gPrevious[i].c_str() : nullptr);
  return left;
}

void RemovePrivateTempFolderNow() {
  if (gFolder.empty()) return;
  EmptyFolder([](const wchar_t*) {});
  // The plug-in may still hold its temporary file, shared with nobody,
  // which the system deletes when that handle closes as the process ends;
  // the folder's own handle, opened for deletion on close, is left to the
  // system too, so that the folder goes once the process is gone.
}

std::string PrivateTempParent() { return gParent; }

std::string PrivateTempPluginPath() { return gFolder.empty() ? std::string() : Utf8(gFolder); }

std::string PrivateTempName() { return PrivateTempPluginPath(); }

std::FILE* CreatePrivateTempFile(const std::string& name, std::string* path, std::string* problem) {
  if (gFolder.empty() || name.empty() || name.find_first_of("/\\") != std::string::npos) {
    *problem = "no private temporary folder";
    return nullptr;
  }
  const std::u16string wideName = Utf8ToWide(name);
  const std::wstring fileName(wideName.begin(), wideName.end());
  const std::wstring widePath = gFolder + L"\\" + fileName;
  // Created exclusively in the folder held; shared with nobody for writing.
  HANDLE file = CreateFileW(widePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *problem = SystemMessage(GetLastError());
    return nullptr;
  }
  gOwnFiles.push_back(fileName);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  std::FILE* stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
  if (!stream) {
    *problem = "cannot open a stream on it";
    if (fd >= 0) {
      _close(fd);
    } else {
      CloseHandle(file);
    }
    return nullptr;
  }
  *path = Utf8(widePath);
  return stream;
}
