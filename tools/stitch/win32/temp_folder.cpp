// Windows side of the private temporary folder: "stitch-XXXXXX" in the
// folder GetTempPathW names, and TMP and TEMP pointed at it, which is where
// GetTempPathW looks first, for the plug-in in this process.
#include "tools/stitch/temp_folder.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/platform.h"

namespace {

const char* const kVariables[] = {"TMP", "TEMP"};

std::wstring gFolder;
// Files stitch made there itself (converted photos), by name.
std::vector<std::wstring> gOwnFiles;
// The variables' values before, and whether they were set.
std::wstring gPrevious[2];
bool gHadPrevious[2] = {false, false};

const wchar_t* Wide(const char* ascii, std::wstring* out) {
  out->assign(ascii, ascii + std::strlen(ascii));
  return out->c_str();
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

// Calls visit(name) for every entry, then removes it.
template <class Visit>
void EmptyFolder(Visit visit) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((gFolder + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0) continue;
    visit(entry.cFileName);
    DeleteFileW((gFolder + L"\\" + entry.cFileName).c_str());
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

}  // namespace

bool StartPrivateTempFolder() {
  wchar_t base[MAX_PATH + 1] = {0};
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) return false;
  std::wstring parent(base, length);
  while (!parent.empty() && (parent.back() == L'\\' || parent.back() == L'/')) parent.pop_back();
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
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  if (gFolder.empty()) return false;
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
  RemoveDirectoryW(gFolder.c_str());
  gFolder.clear();
  for (int i = 0; i < 2; ++i)
    SetVariable(kVariables[i], gHadPrevious[i] ? gPrevious[i].c_str() : nullptr);
  return left;
}

void RemovePrivateTempFolderNow() {
  if (gFolder.empty()) return;
  EmptyFolder([](const wchar_t*) {});
  if (RemoveDirectoryW(gFolder.c_str())) return;
  // The plug-in still holds its temporary file, shared with nobody, which
  // the system deletes when the handle closes as the process ends. The
  // folder is handed to the system the same way: opened for deletion on
  // close, and the handle kept, so that it goes once the process is gone.
  CreateFileW(gFolder.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_DELETE_ON_CLOSE,
              nullptr);
}

std::string CreatePrivateTempFile(const std::string& name) {
  if (gFolder.empty() || name.empty() || name.find_first_of("/\\") != std::string::npos) return "";
  const std::u16string wideName = Utf8ToWide(name);
  const std::wstring fileName(wideName.begin(), wideName.end());
  const std::wstring path = gFolder + L"\\" + fileName;
  // Created exclusively; the folder lies in the user's own temporary folder.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  CloseHandle(file);
  gOwnFiles.push_back(fileName);
  return WideToUtf8(reinterpret_cast<const char16_t*>(path.c_str()));
}
