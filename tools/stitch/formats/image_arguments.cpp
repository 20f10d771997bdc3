/*
 * Turns the command-line arguments into a checked list of photos. CheckImageArguments sorts each
 * argument by its file status: a folder goes through ListFolder, which filters what ReadFolder has
 * sorted, and its photos then pass one by one to CheckFile; a regular file goes there directly;
 * anything else that exists is listed unchecked. Results gather in one CheckedImages in argument
 * order, and a failure adds an error line without ending the loop, so one run reports every bad
 * argument. Paths are taken as UTF-8, hence u8path at the filesystem calls.
 */
#include "tools/stitch/formats/image_arguments.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Up to this many photos of a folder are named in the line that says what
// was taken, so a file nobody meant (the mosaic of an earlier run saved
// there under another name) shows at once.
constexpr std::size_t kNamedFolderPhotos = 8;

// Takes negative char values (bytes of UTF-8 names) too, which std::isdigit must not be given.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII letters only, whatever the locale; bytes of multibyte UTF-8 characters pass
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// -1, 0 or 1 as a sorts before, with or after b in natural order.
int NaturalCompare(const std::string& a, const std::string& b) {
  // Two positions, since equal numbers may differ in length: after "007" against "7", i has moved
  // by 3 and j by 1.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      // Compare the values of the digit runs: leading zeros aside, the
      // longer run is the larger number, and runs of one length compare
      // digit by digit.
      std::size_t ei = i, ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // Zeros are skipped only while a digit follows, so "000" keeps its last zero and equals "0".
      std::size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // Comparing lengths and then digits needs no conversion to an integer, so a run of any
      // length cannot overflow. For IMG_2 and IMG_10 the lengths are 1 and 2, which gives -1.
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      const int digits = a.compare(si, ei - si, b, sj, ej - sj);
      if (digits != 0) return digits < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const char ca = Lower(a[i]), cb = Lower(b[j]);
    // Compared as unsigned, so that non-ASCII bytes sort after ASCII whether or not char is
    // signed.
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  // 0 does not mean equal strings: "a01" and "A1" end here too.
  return 0;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  // An empty folder gives the bare name; adding a slash would point at the root.
  if (folder.empty() || folder.back() == '/') return folder + name;
#ifdef _WIN32
  // Only on Windows is a backslash a separator; elsewhere it may be the last character of a
  // folder's name.
  if (folder.back() == '\\') return folder + name;
#endif
  return folder + "/" + name;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// True when the output exists and is the file at path.
bool IsOutput(const std::string& path, const std::string& output) {
  std::error_code error;
  // The overload with an error code does not throw for a path that cannot be examined; an output
  // that does not exist yet gives false.
  return !output.empty() && fs::equivalent(fs::u8path(path), fs::u8path(output), error) && !error;
}

// Checks one file (a path given or one found in a folder), unless it is
// the output: then the clash is noted (the first one) and nothing else.
void CheckFile(const std::string& path, const std::string& output, const std::string& folder,
               CheckedImages* checked) {
  // Tested before the probe, so a photo that is the output yields a clash and no error line
  // besides.
  if (IsOutput(path, output)) {
    if (checked->clash.empty()) {
      checked->clash = folder.empty()
                           ? "the output '" + output + "' would replace the input photo '" + path + "'"
                           : "the output '" + output + "' would replace the photo '" + path +
                                 "' of the input folder '" + folder + "'";
    }
    return;
  }
  ImageInput input;
  input.path = path;
  const std::string problem = ProbePhoto(path, &input.info);
  if (!problem.empty()) {
    checked->errors.push_back(path + ": " + problem);
    return;
  }
  checked->images.push_back(input);
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
  const int order = NaturalCompare(a, b);
  // Byte order settles ties, so distinct names never compare as equivalent: "A1" comes before
  // "a01". std::sort is not stable, and without this their order could follow the directory's own.
  return order != 0 ? order < 0 : a < b;
}

bool HasPhotoExtension(const std::string& name) {
  const std::string extension = LowerExtension(name);
  return extension == "jpg" || extension == "jpeg" || extension == "png" || extension == "tif" ||
         extension == "tiff";
}

bool IsFolderPath(const std::string& path) {
  std::error_code error;
  return fs::is_directory(fs::u8path(path), error);
}

std::string ReadFolder(const std::string& folder, std::vector<FolderEntry>* entries) {
  entries->clear();
  std::error_code error;
  fs::directory_iterator iterator(fs::u8path(folder), error);
  if (error) return "cannot be read: " + error.message();
  for (const fs::directory_entry& entry : iterator) {
    FolderEntry found;
    found.name = entry.path().filename().u8string();
    if (found.name.empty() || found.name[0] == '.') continue;
    std::error_code ignored;
    // Follows links. An entry whose status cannot be read counts as not regular and stays in the
    // list, for ListFolder to count as skipped.
    found.regularFile = entry.is_regular_file(ignored);
    entries->push_back(std::move(found));
  }
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return NaturalLess(a.name, b.name); });
  return "";
}

std::string ListFolder(const std::string& folder, FolderListing* listing) {
  *listing = FolderListing();
  std::vector<FolderEntry> entries;
  const std::string problem = ReadFolder(folder, &entries);
  if (!problem.empty()) return problem;
  for (const FolderEntry& entry : entries) {
    const std::string path = JoinPath(folder, entry.name);
    // Subfolders are not searched: they fail the regular-file test, even one named "x.jpg", and
    // count as skipped.
    if (!entry.regularFile || !HasPhotoExtension(entry.name)) {
      ++listing->skipped;
      continue;
    }
    listing->photos.push_back(path);
  }
  return "";
}

void CheckImageArguments(const std::vector<std::string>& arguments, const std::string& output,
                         CheckedImages* checked) {
  *checked = CheckedImages();
  for (const std::string& argument : arguments) {
    std::error_code error;
    const fs::file_status status = fs::status(fs::u8path(argument), error);
    if (error || !fs::exists(status)) {
      // A missing path can show as an error code or as a status without one; both get the same
      // message. Other errors keep the system's text.
      const bool missing = !error || error == std::errc::no_such_file_or_directory;
      checked->errors.push_back(argument + ": " +
                                (missing ? std::string("no such file or folder")
                                         : "cannot be read: " + error.message()));
      continue;
    }
    if (fs::is_directory(status)) {
      FolderListing listing;
      const std::string problem = ListFolder(argument, &listing);
      if (!problem.empty()) {
        checked->errors.push_back(argument + ": " + problem);
      } else if (listing.photos.empty()) {
        checked->errors.push_back(argument + ": no JPEG, PNG or TIFF photos in this folder");
      } else {
        std::string note = argument + ": " + Plural(listing.photos.size(), "photo", "photos") +
                           ", in name order";
        if (listing.photos.size() <= kNamedFolderPhotos) {
          const char* separator = ": ";
          for (const std::string& photo : listing.photos) {
            note += separator + fs::u8path(photo).filename().u8string();
            separator = ", ";
          }
        }
        if (listing.skipped > 0)
          note += " (" + Plural(listing.skipped, "other file", "other files") + " skipped)";
        // A full note reads "shots: 2 photos, in name order: a.jpg, b.jpg (1 other file skipped)".
        // It counts the photos found, before CheckFile may turn some down.
        checked->notes.push_back(note);
        for (const std::string& photo : listing.photos) CheckFile(photo, output, argument, checked);
      }
      continue;
    }
    if (!fs::is_regular_file(status)) {
      // This branch does not pass through CheckFile, so it makes the clash test itself; unlike
      // there, the input is listed even when it clashes.
      if (IsOutput(argument, output) && checked->clash.empty())
        checked->clash = "the output '" + output + "' would replace the input '" + argument + "'";
      ImageInput input;
      input.path = argument;
      input.unchecked = true;
      checked->images.push_back(input);
      continue;
    }
    CheckFile(argument, output, "", checked);
  }
}
