// The mosaic file stitch writes: its format follows the extension of the
// output name, its compression the --compression level (PNG, TIFF) or the
// --quality (JPEG).
#pragma once

#include <cstdio>
#include <string>

#include "image/png_io.h"

struct BitmapData;

enum class MosaicFormat { kPng, kJpeg, kTiff };

// .png, .jpg, .jpeg, .tif and .tiff in any case; false for any other name.
bool MosaicFormatFromPath(const std::string& path, MosaicFormat* format);

// Levels: 0 no compression, 1 the fastest (the default), 9 the smallest
// file. Level 1 is the Paeth row filter deflated by FastBandDeflate
// (run-length matching as zlib's level 1 with its run-length strategy,
// which writes 4.6 to 7 times faster than libpng's defaults, level 6, in a
// file of 0.95 to 1.06 times the size, on one thread; FastBandDeflate 3.4
// times faster again, filter included, in 0.997 times zlib's level-1
// size); levels 0 and 1 are made in bands on all threads
// (PngWriteOptions::inBands).
// Levels 2 to 9 are zlib's levels with libpng's own row filter choice, on
// one thread.
constexpr int kDefaultCompression = 1;
constexpr int kDefaultJpegQuality = 92;
PngWriteOptions PngOptionsForLevel(int level);

// ToPNG into an open stream at a level, the banded levels on a worker pool
// of JobThreadCount() threads (IMAGESTITCHING_THREADS) for the time of the
// write.
bool WritePngAtLevel(std::FILE* stream, const BitmapData* bitmap, int level);

// Writes the mosaic into an open stream (a new file; the caller closes it).
// False on failure, *reason then says why; PNG failures leave the reason
// to libpng's own lines (and to the stream's error) and give "".
bool WriteMosaic(std::FILE* stream, const BitmapData* mosaic, MosaicFormat format, int compression,
                 int quality, std::string* reason);
