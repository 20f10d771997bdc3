/*
 * Turns the list of input images into the list of paths the plug-in gets, in the same order.
 * StageInputs walks the images and stops at the first photo that fails or at an interrupt. A photo
 * to convert is decoded into memory, then WriteSourcePng wraps it in a BitmapData and writes it as
 * a PNG file. WriteSourcePng only returns a reason; StageInputs shows it.
 */
#include "tools/stitch/input_staging.h"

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
  *path = CreatePrivateTempFile("photo-" + std::to_string(n) + ".png");
  if (path->empty()) return "cannot create its temporary PNG file";
  BitmapData bitmap;
  InitBitmapData(&bitmap);
  bitmap.width = photo.width;
  bitmap.height = photo.height;
  // Rows are packed without padding: 100 RGB pixels make a stride of 300 bytes.
  bitmap.stride = photo.width * static_cast<std::uint32_t>(photo.channels);
  bitmap.colorMode = photo.channels == 1 ? kGray8 : kRgb24;
  // The bitmap borrows the photo's pixels, so the photo must outlive the ToPNG call.
  bitmap.pixels = const_cast<std::uint8_t*>(photo.pixels.data());  // only read
  bitmap.resolution = photo.resolution > 0 ? photo.resolution : kUnstatedResolution;
  if (!ToPNG(*path, &bitmap, FastestPngWriteOptions())) return "cannot write its temporary PNG file";
  return "";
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
    // Warnings are shown even when reading failed, ahead of the error itself.
    for (const std::string& warning : warnings) ShowFileMessage(image.path, "warning: " + warning, false);
    std::string source;
    // Only converted photos are counted: a.png, b.jpg, c.tif give a.png, photo-1.png, photo-2.png.
    if (problem.empty()) problem = WriteSourcePng(photo, ++converted, &source);
    if (!problem.empty()) {
      ShowFileMessage(image.path, problem, true);
      return kStageFailed;
    }
    sources->push_back(source);
  }
  // Catches an interrupt that came during the last conversion.
  return InterruptRequested() ? kStageInterrupted : kStaged;
}
