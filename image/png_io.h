// PNG files in and out, through libpng.
#pragma once

#include <cstdint>
#include <string>

struct BitmapData;
struct Raster;

// Reads a PNG file (UTF-8 path) into a new bitmap the caller owns. On
// failure *bitmap is null, nothing stays allocated, and a line says why on
// standard error.
bool FromPNG(const std::string& path, BitmapData** bitmap);
// Full-size Raster of any accepted PNG kind (gray, palette and
// black-and-white sources become blue = green = red), or nullptr. The
// resolution is preset to 200 and becomes the file's after a good read.
// Throws std::bad_alloc when the Raster cannot be created.
Raster* LoadPngRaster(const std::string& path, std::int32_t* resolution);

// How the image data of a written file is compressed. Every field left at
// kPngLibraryDefault keeps libpng's own choice, which is what a plain
// ToPNG writes.
constexpr int kPngLibraryDefault = -1;
struct PngWriteOptions {
  int compressionLevel = kPngLibraryDefault;  // zlib level 0 (none) ... 9 (smallest)
  int strategy = kPngLibraryDefault;          // zlib strategy (Z_DEFAULT_STRATEGY, Z_RLE, ...)
  int filters = kPngLibraryDefault;           // mask of PNG_FILTER_NONE, PNG_FILTER_SUB, ...
};

// Writes a bitmap (Rgb24, Gray8, BlackWhite1, Indexed8) to a PNG file.
bool ToPNG(const std::string& path, const BitmapData* bitmap, const PngWriteOptions& options = {});
// BitmapFromRaster, then ToPNG. Throws std::bad_alloc when the bitmap's
// pixel block cannot be allocated.
bool SavePngRaster(const std::string& path, const Raster* raster, std::uint32_t resolution,
                   const PngWriteOptions& options = {});
