// The working image: creation and release, pixel stores, nearest-neighbour
// resampling and the conversions to and from the host's bitmap record.
#include "image/raster.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "image/bitmap_data.h"
#include "platform/checked_alloc.h"
#include "platform/platform.h"
#include "platform/wide_lanes.h"
#include "platform/worker_pool.h"

#if IS_WIDE_LANES
#include <immintrin.h>
#endif

namespace {

// Value of the fourth byte written by the conversions. It carries no colour;
// 0 keeps freshly converted pictures deterministic.
constexpr std::uint8_t kFourthByte = 0;

void StoreGray(std::uint8_t* pixel, std::uint8_t value) {
  pixel[0] = value;
  pixel[1] = value;
  pixel[2] = value;
  pixel[3] = kFourthByte;
}

// Source index of destination position i out of `to`, from `from` source
// positions: 10-bit fixed point, a fraction above one half rounds up unless
// that would step past the last position.
std::int32_t NearestSource(std::int64_t i, std::int64_t from, std::int64_t to) {
  const std::int64_t e = (i * 1024 * from) / to;
  std::int64_t s = e / 1024;
  if (e % 1024 > 512 && s < from - 1) ++s;
  return static_cast<std::int32_t>(s);
}

#if IS_WIDE_LANES
// RGB pixels to blue, green, red, kFourthByte (0, which the shuffle's
// index 0x80 gives) four at a time, as long as a 16-byte load from the
// first of them stays inside the row. Returns how many were converted.
__attribute__((target("avx"))) std::int32_t ConvertRgbPixelsAvx(const std::uint8_t* row, std::int32_t width,
                                                                std::uint8_t* out) {
  static_assert(kFourthByte == 0, "the shuffle writes zeros as the fourth byte");
  const __m128i order = _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
  std::int32_t c = 0;
  // 3c + 16 bytes read: within the row's 3 x width while c + 6 <= width.
  for (; c + 6 <= width; c += 4) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + static_cast<std::size_t>(c) * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(c) * 4), _mm_shuffle_epi8(in, order));
  }
  return c;
}
#endif

// One bitmap row of a colour mode RasterFromBitmap accepts, converted into
// a Raster row.
void ConvertBitmapRow(const BitmapData* bitmap, std::int32_t mode, std::int32_t r,
                      std::int32_t width, std::uint8_t* out) {
  const std::uint8_t* row = bitmap->pixels + static_cast<std::size_t>(r) * bitmap->stride;
  if (mode == kRgb24) {
    // The common case on a loop of its own: each pixel one 32-bit store,
    // after the pixels that AVX's byte shuffle takes four at a time.
    std::int32_t c = 0;
#if IS_WIDE_LANES
    if (AvxLanes()) {
      c = ConvertRgbPixelsAvx(row, width, out);
      out += static_cast<std::size_t>(c) * 4;
    }
#endif
    for (; c < width; ++c, out += 4) {
      const std::uint8_t* in = row + static_cast<std::size_t>(c) * 3;
      const std::uint8_t pixel[4] = {in[2], in[1], in[0], kFourthByte};
      std::memcpy(out, pixel, 4);
    }
    return;
  }
  for (std::int32_t c = 0; c < width; ++c, out += 4) {
    switch (mode) {
      case kRgb24: {
        const std::uint8_t* in = row + static_cast<std::size_t>(c) * 3;
        out[2] = in[0];
        out[1] = in[1];
        out[0] = in[2];
        out[3] = kFourthByte;
        break;
      }
      case kGray8:
        StoreGray(out, row[c]);
        break;
      case kBlackWhite1: {
        // Leftmost pixel in the top bit; 1 is white.
        const bool white = (row[c >> 3] >> (7 - (c & 7))) & 1;
        StoreGray(out, white ? 255 : 0);
        break;
      }
      default: {  // kIndexed8; the table has 256 entries, so any index is inside it
        const PaletteColor& color = bitmap->palette.colors[row[c]];
        out[0] = color.blue;
        out[1] = color.green;
        out[2] = color.red;
        out[3] = kFourthByte;
        break;
      }
    }
  }
}

}  // namespace

Raster* CreateRaster(std::int32_t width, std::int32_t height) {
  bool ok = false;
  const std::uint64_t bytes = CheckedCount(width, height, 4, &ok);
  if (!ok) throw std::bad_alloc();
  Raster* raster = new Raster;
  raster->width = width;
  raster->height = height;
  try {
    raster->pixels = NewArray<std::uint8_t>(bytes);
  } catch (...) {
    delete raster;
    throw;
  }
  return raster;
}

void DestroyRaster(Raster*& raster) {
  // Any Raster from CreateRaster is released, also one with an empty side,
  // whose (empty) pixel block would otherwise be lost.
  if (!raster) return;
  delete[] raster->pixels;
  delete raster;
  raster = nullptr;
}

void PutRasterPixel(Raster* raster, std::int32_t row, std::int32_t column, std::uint32_t value) {
  std::uint8_t* pixel = RasterPixel(raster, row, column);
  pixel[0] = static_cast<std::uint8_t>(value);
  pixel[1] = static_cast<std::uint8_t>(value >> 8);
  pixel[2] = static_cast<std::uint8_t>(value >> 16);
  pixel[3] = static_cast<std::uint8_t>(value >> 24);
}

void ResampleRaster(const Raster* source, Raster* destination) {
  if (!source || !destination) return;
  if (source->width == destination->width && source->height == destination->height) {
    if (source->width > 0 && source->height > 0) {
      std::memcpy(destination->pixels, source->pixels,
                  static_cast<std::size_t>(source->width) * source->height * 4);
    }
    return;
  }
  if (source->width <= 0 || source->height <= 0) return;
  const std::int32_t dw = destination->width, dh = destination->height;
  if (dw <= 0 || dh <= 0) return;
  // One division per destination column, shared by every row.
  std::unique_ptr<std::int32_t[]> columns(NewArray<std::int32_t>(static_cast<std::uint64_t>(dw)));
  for (std::int32_t j = 0; j < dw; ++j) columns[j] = NearestSource(j, source->width, dw);
  ParallelFor(dh, BlockRows(dw), [&](std::int64_t first, std::int64_t end) {
    for (std::int32_t i = static_cast<std::int32_t>(first); i < end; ++i) {
      const std::int32_t sy = NearestSource(i, source->height, dh);
      const std::uint8_t* sourceRow = RasterPixel(source, sy, 0);
      std::uint8_t* destinationRow = RasterPixel(destination, i, 0);
      for (std::int32_t j = 0; j < dw; ++j) {
        std::memcpy(destinationRow + static_cast<std::size_t>(j) * 4,
                    sourceRow + static_cast<std::size_t>(columns[j]) * 4, 4);
      }
    }
  });
}

Raster* RasterFromBitmap(const BitmapData* bitmap) {
  if (!bitmap || !bitmap->pixels) return nullptr;
  const std::int32_t mode = bitmap->colorMode;
  if (mode != kRgb24 && mode != kGray8 && mode != kBlackWhite1 && mode != kIndexed8) {
    return nullptr;
  }
  if (bitmap->width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
      bitmap->height > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::bad_alloc();
  }
  const std::int32_t width = static_cast<std::int32_t>(bitmap->width);
  const std::int32_t height = static_cast<std::int32_t>(bitmap->height);
  Raster* raster = CreateRaster(width, height);
  // Rows are converted side by side on a worker pool.
  ParallelFor(height, BlockRows(width), [&](std::int64_t firstRow, std::int64_t endRow) {
    for (std::int32_t r = static_cast<std::int32_t>(firstRow); r < endRow; ++r) {
      ConvertBitmapRow(bitmap, mode, r, width, RasterPixel(raster, r, 0));
    }
  });
  return raster;
}

void RasterRowToRgb(const std::uint8_t* row, std::int32_t width, std::uint8_t* rgb) {
  for (std::int32_t c = 0; c < width; ++c, row += 4, rgb += 3) {
    rgb[0] = row[2];
    rgb[1] = row[1];
    rgb[2] = row[0];
  }
}

BitmapData* BitmapFromRaster(const Raster* raster, std::uint32_t resolution) {
  if (!raster || raster->width < 0 || raster->height < 0) return nullptr;
  BitmapData* bitmap = AllocBitmapData();
  if (!bitmap) return nullptr;
  bool ok = false, strideOk = false;
  const std::uint64_t bytes = CheckedCount(raster->height, raster->width, 3, &ok);
  CheckedBytes(static_cast<std::uint64_t>(raster->width), 3, &strideOk);
  ok = ok && strideOk;
  std::uint8_t* block = ok ? static_cast<std::uint8_t*>(GlobalAllocZeroed(bytes)) : nullptr;
  if (!block) {
    // Only a missing record gives no bitmap; a pixel block that cannot be
    // had is the out-of-memory condition, which the job reports as such.
    FreeBitmapData(bitmap, true);
    throw std::bad_alloc();
  }
  const std::size_t stride = static_cast<std::size_t>(raster->width) * 3;
  ParallelFor(raster->height, BlockRows(raster->width), [&](std::int64_t first, std::int64_t end) {
    for (std::int32_t r = static_cast<std::int32_t>(first); r < end; ++r)
      RasterRowToRgb(RasterPixel(raster, r, 0), raster->width, block + static_cast<std::size_t>(r) * stride);
  });
  SetBitmapData(bitmap, block, static_cast<std::uint32_t>(raster->width),
                static_cast<std::uint32_t>(raster->height), static_cast<std::uint32_t>(stride),
                resolution, kRgb24, 0, nullptr);
  return bitmap;
}
