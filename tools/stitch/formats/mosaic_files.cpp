/*
 * Chooses the mosaic's format from its file name and writes it. WriteMosaic hands JPEG and TIFF to
 * their writers, whose returned text becomes the reason, and PNG to WritePngAtLevel, which turns
 * the level into options and runs ToPNG inside a worker pool.
 */
#include "tools/stitch/formats/mosaic_files.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>

#include "platform/worker_pool.h"
#include "tools/stitch/formats/fast_deflate.h"
#include "tools/stitch/formats/photo_files.h"

bool MosaicFormatFromPath(const std::string& path, MosaicFormat* format) {
  const std::string extension = LowerExtension(path);
  if (extension == "png") {
    *format = MosaicFormat::kPng;
  } else if (extension == "jpg" || extension == "jpeg") {
    *format = MosaicFormat::kJpeg;
  } else if (extension == "tif" || extension == "tiff") {
    *format = MosaicFormat::kTiff;
  } else {
    // *format keeps its old value here, so callers must look at the result first.
    return false;
  }
  return true;
}

PngWriteOptions PngOptionsForLevel(int level) {
  PngWriteOptions options;
  // Levels out of range are clamped: -3 writes as 0, and 12 as 9.
  if (level <= 0) {
    options.compressionLevel = 0;
    // Filters only help deflate find matches; with stored data they would cost time and save
    // nothing.
    options.filters = PNG_FILTER_NONE;
    options.inBands = true;
  } else if (level == 1) {
    options.compressionLevel = 1;
    options.strategy = Z_RLE;
    options.filters = PNG_FILTER_PAETH;
    options.inBands = true;
    options.bandDeflate = FastBandDeflate();
  } else {
    // zlib's level with libpng's own filter and strategy choice.
    options.compressionLevel = std::min(level, 9);
  }
  return options;
}

bool WriteMosaic(std::FILE* stream, const BitmapData* mosaic, MosaicFormat format, int compression,
                 int quality, std::string* reason) {
  reason->clear();
  switch (format) {
    case MosaicFormat::kJpeg:
      *reason = WriteJpeg(stream, mosaic, quality);
      return reason->empty();
    case MosaicFormat::kTiff:
      *reason = WriteTiff(stream, mosaic, compression);
      return reason->empty();
    case MosaicFormat::kPng:
      // PNG reports success as a bool, not as text, so it is written after the switch.
      break;
  }
  return WritePngAtLevel(stream, mosaic, compression);
}

bool WritePngAtLevel(std::FILE* stream, const BitmapData* bitmap, int level) {
  const PngWriteOptions options = PngOptionsForLevel(level);
  // The banded levels run on the threads a job would have; the pool ends
  // with the write.
  ScopedWorkerPool pool(options.inBands ? JobThreadCount() : 1);
  return ToPNG(stream, bitmap, options);
}
