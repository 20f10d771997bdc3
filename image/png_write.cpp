// PNG writing: ToPNG encodes a host bitmap through libpng; SavePngRaster
// and SavePngRows write Raster pixels as an RGB file, converting the rows as
// they are written.
//
// As in the reader, the function that sets libpng's recovery point holds
// plain values only; its state lives in a record the caller releases.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <vector>

#include "image/bitmap_data.h"
#include "image/png_bands.h"
#include "image/png_io.h"
#include "image/png_support.h"
#include "image/raster.h"
#include "platform/checked_alloc.h"
#include "platform/contract.h"
#include "platform/platform.h"
#include "platform/worker_pool.h"

namespace {

// Encoding state of one ToPNG call. Plain data only: it survives a jump.
struct WriteState {
  std::FILE* file;
  png_structp png;
  png_infop info;
  PngHeapNote heap;  // a block of libpng's own was refused
  const BitmapData* bitmap;
  // Rows of Raster pixels to write in place of the bitmap's pixel block
  // (the bitmap then only describes the RGB picture they make), or null.
  const RasterRows* raster;
  const PngWriteOptions* options;
  png_colorp palette;  // the palette handed to the library
  png_bytep* rows;     // one address per image row
  png_bytep converted;  // the RGB rows of one block, for a picture of Raster rows
  PngBandPiece* pieces;  // the bands of one group, in the banded form
};

// Row `row` of a picture of Raster rows as the RGB row of the file.
void ReadRasterRow(const void* source, std::uint32_t row, std::uint8_t* out) {
  const RasterRows* raster = static_cast<const RasterRows*>(source);
  RasterRowToRgb(raster->rows[row], raster->width, out);
}

// Bytes of one image row as the file holds it, without the filter byte,
// and whole bytes per pixel for the row filter.
std::size_t RowBytes(const BitmapData* bitmap, int* bytesPerPixel) {
  const std::size_t width = bitmap->width;
  *bytesPerPixel = bitmap->colorMode == kRgb24 ? 3 : 1;
  switch (bitmap->colorMode) {
    case kRgb24:
      return width * 3;
    case kBlackWhite1:
      return (width + 7) / 8;
    default:
      return width;
  }
}

// Chunks are cut at this size; a band's piece is far smaller.
constexpr std::size_t kMaxChunkBytes = std::size_t{1} << 30;

void WriteIdat(png_structp png, const unsigned char* bytes, std::size_t size) {
  static const png_byte kIdat[5] = "IDAT";
  for (std::size_t at = 0; at < size; at += kMaxChunkBytes) {
    png_write_chunk(png, kIdat, bytes + at, std::min(size - at, kMaxChunkBytes));
  }
}

// Bands made side by side before they are written: a few per thread, so
// that uneven bands even out, but no more than about kGroupBytes of rows
// (a group is held in memory until written), and at least one per thread.
// How bands are grouped does not change the file.
constexpr std::uint64_t kGroupBytes = std::uint64_t{32} << 20;

std::uint32_t BandsPerGroup(std::uint32_t bands, std::size_t rowBytes) {
  const std::uint64_t threads = static_cast<std::uint64_t>(WorkerPoolThreads(CurrentWorkerPool()));
  const std::uint64_t bandBytes = static_cast<std::uint64_t>(rowBytes + 1) * kPngBandRows;
  const std::uint64_t fit = kGroupBytes / bandBytes;
  const std::uint64_t group = std::max(threads, std::min(4 * threads, fit));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(group, bands));
}

// The image data in bands (image/png_bands.h), one IDAT chunk per band,
// then IEND. Groups of bands are made side by side on the worker pool and
// written in order by this thread.
bool WriteBands(WriteState* state) {
  const BitmapData* bitmap = state->bitmap;
  const PngWriteOptions& options = *state->options;
  PngBandImage image;
  image.pixels = state->raster ? nullptr : bitmap->pixels;
  image.stride = bitmap->stride;
  image.readRow = state->raster ? &ReadRasterRow : nullptr;
  image.source = state->raster;
  image.rowBytes = RowBytes(bitmap, &image.bytesPerPixel);
  image.height = bitmap->height;
  IS_EXPECT(options.filters == kPngLibraryDefault || options.filters == PNG_FILTER_NONE ||
            options.filters == PNG_FILTER_PAETH);
  image.paeth = options.filters == PNG_FILTER_PAETH;
  image.level = options.compressionLevel == kPngLibraryDefault ? Z_DEFAULT_COMPRESSION
                                                               : options.compressionLevel;
  image.strategy = options.strategy == kPngLibraryDefault ? Z_DEFAULT_STRATEGY : options.strategy;
  image.deflate = options.bandDeflate;
  if (!image.pixels && !image.readRow && image.height > 0) return false;

  const std::uint32_t bands = PngBandCount(image.height);
  const std::uint32_t group = BandsPerGroup(bands, image.rowBytes);
  state->pieces = new (std::nothrow) PngBandPiece[group == 0 ? 1 : group];
  if (!state->pieces) {
    std::fputs("Memory full\n", stderr);
    return false;
  }
  std::uint32_t adler = 1;
  for (std::uint32_t first = 0; first < bands; first += group) {
    const std::uint32_t count = std::min(group, bands - first);
    if (!MakePngBands(image, first, count, state->pieces)) {
      std::fputs("Memory full\n", stderr);
      return false;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
      PngBandPiece* piece = &state->pieces[k];
      adler = PngCombineAdler(adler, *piece);
      if (first + k + 1 == bands) {
        // The stream ends with the adler32 of all filtered rows, big-endian.
        if (!AppendPngAdler(piece, adler)) {
          std::fputs("Memory full\n", stderr);
          return false;
        }
      }
      WriteIdat(state->png, piece->bytes, piece->size);
    }
  }
  static const png_byte kIend[5] = "IEND";
  png_write_chunk(state->png, kIend, nullptr, 0);
  return true;
}

// The PNG colour type and bit depth of a bitmap's colour mode; false (with
// the line) for a mode the writer does not know.
bool PngTypeOf(std::int32_t colorMode, int* colorType, int* bitDepth) {
  *bitDepth = 8;
  switch (colorMode) {
    case kRgb24:
      *colorType = PNG_COLOR_TYPE_RGB;
      return true;
    case kGray8:
      *colorType = PNG_COLOR_TYPE_GRAY;
      return true;
    case kBlackWhite1:
      *colorType = PNG_COLOR_TYPE_GRAY;
      *bitDepth = 1;
      return true;
    case kIndexed8:
      *colorType = PNG_COLOR_TYPE_PALETTE;
      return true;
    default:
      std::fputs("Error: Unsuported color mode of image\n", stderr);
      return false;
  }
}

// The bitmap's palette as the PLTE chunk (at most 256 colours), for a
// palette image only; an empty palette is none. False (with the line) when
// the library's copy cannot be allocated.
bool SetPalette(WriteState* state, int colorType) {
  const BitmapData* bitmap = state->bitmap;
  if (bitmap->colorsUsed < 1) return true;
  std::uint32_t count = bitmap->palette.count;
  if (count > 256) count = 256;
  if (count < 1 || colorType != PNG_COLOR_TYPE_PALETTE) return true;
  state->palette = static_cast<png_colorp>(std::malloc(count * sizeof(png_color)));
  if (!state->palette) {
    std::fputs("Memory full\n", stderr);
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    state->palette[i].red = bitmap->palette.colors[i].red;
    state->palette[i].green = bitmap->palette.colors[i].green;
    state->palette[i].blue = bitmap->palette.colors[i].blue;
  }
  png_set_PLTE(state->png, state->info, state->palette, static_cast<int>(count));
  return true;
}

// The options that differ from the library's defaults.
void SetCompression(png_structp png, const PngWriteOptions& options) {
  if (options.compressionLevel != kPngLibraryDefault)
    png_set_compression_level(png, options.compressionLevel);
  if (options.strategy != kPngLibraryDefault) png_set_compression_strategy(png, options.strategy);
  if (options.filters != kPngLibraryDefault) png_set_filter(png, PNG_FILTER_TYPE_BASE, options.filters);
}

// The image data through libpng in blocks of rows (PngRowBlock), then
// png_write_end: straight from the bitmap's rows, or from Raster rows
// converted a block at a time.
bool WriteRows(WriteState* state) {
  const BitmapData* bitmap = state->bitmap;
  const png_uint_32 height = bitmap->height;
  // Without a pixel block there is nothing to read the rows from.
  if (!bitmap->pixels && !state->raster && height > 0) return false;
  bool tableOk = false;
  CheckedBytes(height, sizeof(png_bytep), &tableOk);
  if (!tableOk) return false;
  state->rows = static_cast<png_bytep*>(std::malloc(height == 0 ? 1 : height * sizeof(png_bytep)));
  if (!state->rows) {
    std::fputs("Memory full\n", stderr);
    return false;
  }
  if (state->raster) {
    // One block's rows at a time, converted into one buffer.
    bool bufferOk = false;
    const std::uint64_t bytes = CheckedBytes(static_cast<std::uint64_t>(bitmap->stride),
                                             PngRowBlock(height, 0), &bufferOk);
    state->converted = bufferOk ? static_cast<png_bytep>(std::malloc(bytes == 0 ? 1 : bytes)) : nullptr;
    if (!state->converted) {
      std::fputs("Memory full\n", stderr);
      return false;
    }
  } else {
    for (png_uint_32 i = 0; i < height; ++i) {
      state->rows[i] = bitmap->pixels + static_cast<std::size_t>(i) * bitmap->stride;
    }
  }
  for (png_uint_32 r = 0; r < height;) {
    const png_uint_32 block = PngRowBlock(height, r);
    if (state->raster) {
      for (png_uint_32 k = 0; k < block; ++k) {
        state->rows[r + k] = state->converted + static_cast<std::size_t>(k) * bitmap->stride;
        RasterRowToRgb(state->raster->rows[r + k], state->raster->width, state->rows[r + k]);
      }
    }
    png_write_rows(state->png, state->rows + r, block);
    r += block;
  }
  std::free(state->rows);
  state->rows = nullptr;
  png_write_end(state->png, nullptr);
  return true;
}

// The part of ToPNG between the recovery point and png_write_end. Whatever
// it acquires is recorded in *state; the caller releases it on every path.
// Only plain values live here and in the functions it calls, which
// libpng's errors jump through.
bool EncodePng(WriteState* state) {
  if (setjmp(png_jmpbuf(state->png))) {
    // The library has printed its message.
    return false;
  }
  png_structp png = state->png;
  png_infop info = state->info;
  const BitmapData* bitmap = state->bitmap;
  png_init_io(png, state->file);

  int colorType = 0, bitDepth = 8;
  if (!PngTypeOf(bitmap->colorMode, &colorType, &bitDepth)) return false;
  png_set_IHDR(png, info, bitmap->width, bitmap->height, bitDepth, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const png_uint_32 ppm = PixelsPerMeterFromResolution(bitmap->resolution);
  png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  if (!SetPalette(state, colorType)) return false;
  SetCompression(png, *state->options);

  png_write_info(png, info);
  return state->options->inBands ? WriteBands(state) : WriteRows(state);
}

}  // namespace

std::uint32_t PixelsPerMeterFromResolution(std::uint32_t resolution) {
  // 2.54 as a single-precision constant, widened: 2.5399999618530273.
  const double inch = static_cast<double>(2.54f);
  const double ppm = static_cast<double>(resolution) * 100.0 / inch;
  if (ppm >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(ppm);
}

std::uint32_t PngRowBlock(std::uint32_t height, std::uint32_t row) {
  if (row >= height) return 0;
  const std::uint32_t size = height > 50 ? 50 : 1;
  return row + size > height ? height - row : size;
}

PngWriteOptions FastestPngWriteOptions() {
  PngWriteOptions options;
  options.compressionLevel = 0;
  options.filters = PNG_FILTER_NONE;
  options.inBands = true;
  return options;
}

namespace {

// ToPNG of a bitmap, or of Raster rows (raster given) that the bitmap
// describes.
bool EncodeToStream(std::FILE* stream, const BitmapData* bitmap, const RasterRows* raster,
                    const PngWriteOptions& options) {
  WriteState state;
  std::memset(&state, 0, sizeof state);
  state.file = stream;
  state.bitmap = bitmap;
  state.raster = raster;
  state.options = &options;
  state.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr, &state.heap,
                                        &PngMalloc, &PngFree);
  if (state.png) state.info = png_create_info_struct(state.png);
  if (!state.info) {
    // The library's structures are heap blocks; without them the heap is
    // exhausted.
    if (state.png) png_destroy_write_struct(&state.png, nullptr);
    std::fputs(kMemoryErrorLine, stderr);
    return false;
  }

  bool ok = EncodePng(&state);

  std::free(state.rows);
  std::free(state.converted);
  std::free(state.palette);
  delete[] state.pieces;
  png_destroy_write_struct(&state.png, &state.info);
  // After libpng's own words for it.
  if (!ok && state.heap.refused) std::fputs(kMemoryErrorLine, stderr);
  // Buffered bytes reach the file only here; a failing flush is a failed write.
  if (std::fflush(stream) != 0 || std::ferror(stream)) ok = false;
  return ok;
}

// The same into a file it creates (or replaces) at path.
bool EncodeToFile(const std::string& path, const BitmapData* bitmap, const RasterRows* raster,
                  const PngWriteOptions& options) {
  errno = 0;
  std::FILE* file = OpenFile(path, "wb");
  if (!file) {
    // A stream that could not be allocated is no folder that refuses files.
    if (errno == ENOMEM) {
      std::fputs(kMemoryErrorLine, stderr);
      return false;
    }
    std::cerr << "Error: can't open ' " << path << " '\n" << std::endl;
    return false;
  }
  bool ok = EncodeToStream(file, bitmap, raster, options);
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

// The RGB bitmap that Raster rows make, without pixels; false without
// rows. Throws std::bad_alloc for a picture whose RGB bytes would not fit
// in 32 bits: no bitmap could hold it, nor the file read back.
bool DescribeRasterRows(const RasterRows& picture, std::uint32_t resolution, BitmapData* bitmap) {
  InitBitmapData(bitmap);
  if ((!picture.rows && picture.height > 0) || picture.width < 0 || picture.height < 0) return false;
  bool bytesOk = false;
  CheckedCount(picture.height, picture.width, 3, &bytesOk);
  if (!bytesOk) throw std::bad_alloc();
  const std::uint64_t stride = static_cast<std::uint64_t>(picture.width) * 3;
  bitmap->width = static_cast<std::uint32_t>(picture.width);
  bitmap->height = static_cast<std::uint32_t>(picture.height);
  bitmap->stride = static_cast<std::uint32_t>(stride);
  bitmap->colorMode = kRgb24;
  bitmap->resolution = resolution;
  return true;
}

}  // namespace

bool ToPNG(std::FILE* stream, const BitmapData* bitmap, const PngWriteOptions& options) {
  if (!bitmap || !stream) return false;
  return EncodeToStream(stream, bitmap, nullptr, options);
}

bool ToPNG(const std::string& path, const BitmapData* bitmap, const PngWriteOptions& options) {
  if (!bitmap) return false;
  return EncodeToFile(path, bitmap, nullptr, options);
}

bool SavePngRows(const std::string& path, const RasterRows& picture, std::uint32_t resolution,
                 const PngWriteOptions& options) {
  BitmapData header;
  return DescribeRasterRows(picture, resolution, &header) &&
         EncodeToFile(path, &header, &picture, options);
}

bool SavePngRows(std::FILE* stream, const RasterRows& picture, std::uint32_t resolution,
                 const PngWriteOptions& options) {
  BitmapData header;
  return stream && DescribeRasterRows(picture, resolution, &header) &&
         EncodeToStream(stream, &header, &picture, options);
}

namespace {

// SavePngRows over a Raster's rows.
template <class Target>
bool SaveRasterRows(Target target, const Raster* raster, std::uint32_t resolution,
                    const PngWriteOptions& options) {
  if (!raster || !raster->pixels || raster->height < 0) return false;
  std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(raster->height));
  for (std::int32_t y = 0; y < raster->height; ++y)
    rows[static_cast<std::size_t>(y)] = RasterPixel(raster, y, 0);
  return SavePngRows(target, RasterRows{rows.data(), raster->width, raster->height}, resolution, options);
}

}  // namespace

bool SavePngRaster(const std::string& path, const Raster* raster, std::uint32_t resolution,
                   const PngWriteOptions& options) {
  return SaveRasterRows<const std::string&>(path, raster, resolution, options);
}

bool SavePngRaster(std::FILE* stream, const Raster* raster, std::uint32_t resolution,
                   const PngWriteOptions& options) {
  return SaveRasterRows(stream, raster, resolution, options);
}
