/*
 * Turns the input images into the list of source paths, keeping their order. Each photo to convert
 * is decoded whole into memory by ReadPhoto, then WriteSourcePng stores it as a numbered temporary
 * PNG whose path takes the photo's place. The first failure or a noticed interrupt ends the loop,
 * so *sources is complete only when the result is kStaged.
 */
#include "tools/stitch/input_staging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "tools/stitch/formats/photo_files.h"
#include "tools/stitch/interrupt_watch.h"
#include "tools/stitch/progress_display.h"
#include "tools/stitch/temp_folder.h"

namespace {

// The resolution the plug-in gives a PNG file without one.
constexpr std::uint32_t kUnstatedResolution = 200;

void ShowFileMessage(const std::string& path, const std::string& text, bool isError) {
  ShowMessage((path + ": " + text).c_str(), isError);
}

// Writes the photo as the n-th converted source; "" or the reason.
std::string WriteSourcePng(const Photo& photo, int n, std::string* path) {
  std::string why;
  std::FILE* file = CreatePrivateTempFile("photo-" + std::to_string(n) + ".png", path, &why);
  if (!file) return "cannot create its temporary PNG file in '" + PrivateTempParent() + "': " + why;
  BitmapData bitmap;
  InitBitmapData(&bitmap);
  bitmap.width = photo.width;
  bitmap.height = photo.height;
  // Photo rows are packed, so the stride has no padding: 1000 RGB pixels give 3000 bytes.
  bitmap.stride = photo.width * static_cast<std::uint32_t>(photo.channels);
  bitmap.colorMode = photo.channels == 1 ? kGray8 : kRgb24;
  bitmap.pixels = const_cast<std::uint8_t*>(photo.pixels.data());  // only read
  bitmap.resolution = photo.resolution > 0 ? photo.resolution : kUnstatedResolution;
  // Cleared so that a failure that sets no errno is not reported with a stale reason.
  errno = 0;
  bool written = ToPNG(file, &bitmap, FastestPngWriteOptions());
  int writeError = written ? 0 : errno;
  // Closing flushes buffered data, so a write error may surface only here; an earlier error from
  // ToPNG keeps its own errno.
  if (std::fclose(file) != 0) {
    if (written) writeError = errno;
    written = false;
  }
  if (written) return "";
  // A full disk is the usual reason; the system says which it was.
  return "cannot write its temporary PNG file in '" + PrivateTempParent() + "'" +
         (writeError != 0 ? ": " + std::string(std::strerror(writeError)) : std::string());
}

}  // namespace

StageResult StageInputs(const std::vector<ImageInput>& images, std::vector<std::string>* sources) {
  sources->clear();
  int converted = 0;
  for (const ImageInput& image : images) {
    if (image.unchecked || image.info.format == PhotoFormat::kPng) {
      sources->push_back(image.path);
      continue;
    }
    if (InterruptRequested()) return kStageInterrupted;
    Photo photo;
    std::vector<std::string> warnings;
    std::string problem = ReadPhoto(image.path, image.info.format, &photo, &warnings);
    for (const std::string& warning : warnings) ShowFileMessage(image.path, "warning: " + warning, false);
    std::string source;
    // The number counts decoded photos, not positions: PNG, JPEG, TIFF gives photo-1.png and
    // photo-2.png for the last two.
    if (problem.empty()) problem = WriteSourcePng(photo, ++converted, &source);
    if (!problem.empty()) {
      ShowFileMessage(image.path, problem, true);
      return kStageFailed;
    }
    sources->push_back(source);
  }
  // Catches an interrupt that came during the last photo.
  return InterruptRequested() ? kStageInterrupted : kStaged;
}
