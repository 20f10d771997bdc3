#include "image/png_stored_read.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "image/bitmap_data.h"
#include "image/png_bands.h"
#include "image/png_support.h"
#include "platform/checked_alloc.h"
#include "platform/platform.h"
#include "platform/worker_pool.h"

namespace {

// libpng's default limits on the width and the height (its user limits,
// which the reader leaves as they are).
constexpr std::uint32_t kLibpngSideLimit = 1000000;
constexpr std::uint64_t kLargestChunk = 0x7FFFFFFFu;

std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool IsType(const unsigned char* header, const char* type) { return std::memcmp(header + 4, type, 4) == 0; }

// An IDAT chunk's data: where it lies in the file and where in the zlib
// stream that all of them make one after the other.
struct DataChunk {
  std::uint64_t file, stream, length;
};

// A stretch of the rows' bytes (filter byte and row, row after row) that
// lies in one stored block of one chunk: where it starts among those bytes
// and in the file.
struct Run {
  std::uint64_t rows, file, length;
};

struct StoredLayout {
  std::uint64_t base = 0;  // the file's first byte
  std::uint32_t width = 0, height = 0;
  std::uint32_t resolution = 200;
  std::vector<DataChunk> chunks;
  std::uint64_t streamBytes = 0;
  std::vector<Run> runs;
};

// Bytes [at, at + count) of the zlib stream; false past its end.
bool ReadStream(std::FILE* stream, const StoredLayout& layout, std::uint64_t at, unsigned char* out,
                std::size_t count) {
  auto chunk = std::upper_bound(layout.chunks.begin(), layout.chunks.end(), at,
                                [](std::uint64_t offset, const DataChunk& c) { return offset < c.stream; });
  if (chunk == layout.chunks.begin()) return false;
  --chunk;
  while (count > 0) {
    if (chunk == layout.chunks.end()) return false;
    const std::uint64_t inside = at - chunk->stream;
    if (inside >= chunk->length) {
      ++chunk;
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk->length - inside));
    if (!ReadFileAt(stream, chunk->file + inside, out, n)) return false;
    out += n;
    at += n;
    count -= n;
  }
  return true;
}

// The signature and IHDR: 8-bit RGB, not interlaced, within libpng's and
// the caller's limits.
bool ReadHeader(std::FILE* stream, std::uint64_t maxPixels, StoredLayout* layout) {
  static const unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  unsigned char head[33];
  if (!ReadFileAt(stream, layout->base, head, sizeof head)) return false;
  if (std::memcmp(head, kSignature, 8) != 0 || BigEndian32(head + 8) != 13 || !IsType(head + 8, "IHDR"))
    return false;
  const unsigned char* ihdr = head + 16;
  layout->width = BigEndian32(ihdr);
  layout->height = BigEndian32(ihdr + 4);
  if (layout->width == 0 || layout->height == 0 || layout->width > kLibpngSideLimit ||
      layout->height > kLibpngSideLimit)
    return false;
  if (static_cast<std::uint64_t>(layout->width) * layout->height > maxPixels) return false;
  // Bit depth 8, colour type 2 (RGB), compression 0, filter method 0, no
  // interlace.
  return ihdr[8] == 8 && ihdr[9] == 2 && ihdr[10] == 0 && ihdr[11] == 0 && ihdr[12] == 0;
}

// The chunks after IHDR: at most one pHYs before the image data, IDAT
// chunks in a row (none longer than libpng takes), then IEND with its CRC.
bool ReadChunks(std::FILE* stream, StoredLayout* layout) {
  const std::uint64_t rowFactor = static_cast<std::uint64_t>(layout->width) * 3 + 1;
  // libpng's largest IDAT chunk: the rows, the zlib header and checksum and
  // five bytes per block of up to 32566 bytes.
  std::uint64_t idatLimit = rowFactor * layout->height;
  idatLimit += 6 + 5 * (idatLimit / std::min<std::uint64_t>(rowFactor, 32566) + 1);
  idatLimit = std::min(idatLimit, kLargestChunk);
  bool physSeen = false;
  std::uint64_t at = layout->base + 33;
  for (;;) {
    unsigned char header[8];
    if (!ReadFileAt(stream, at, header, sizeof header)) return false;
    const std::uint64_t length = BigEndian32(header);
    if (length > kLargestChunk) return false;
    if (IsType(header, "IDAT")) {
      if (length > idatLimit) return false;
      layout->chunks.push_back(DataChunk{at + 8, layout->streamBytes, length});
      layout->streamBytes += length;
    } else if (IsType(header, "pHYs")) {
      if (!layout->chunks.empty() || physSeen || length != 9) return false;
      unsigned char phys[9];
      if (!ReadFileAt(stream, at + 8, phys, sizeof phys)) return false;
      physSeen = true;
      // Per metre: the horizontal density in dots per inch; else 200.
      if (phys[8] == 1) layout->resolution = ResolutionFromPixelsPerMeter(BigEndian32(phys));
    } else if (IsType(header, "IEND")) {
      unsigned char crc[4];
      return length == 0 && !layout->chunks.empty() && ReadFileAt(stream, at + 8, crc, sizeof crc);
    } else {
      return false;
    }
    at += 12 + length;
  }
}

// The zlib stream: its header, stored blocks that hold exactly the rows'
// bytes (empty blocks anywhere), the last block final, then the four bytes
// of the checksum and nothing more. The blocks' data become runs.
bool ReadStoredBlocks(std::FILE* stream, StoredLayout* layout) {
  unsigned char zlib[2];
  if (!ReadStream(stream, *layout, 0, zlib, 2)) return false;
  // Deflate, a window of at most 32 KiB, the check bits, no dictionary.
  if ((zlib[0] & 0x0F) != 8 || (zlib[0] >> 4) > 7 || (zlib[0] * 256u + zlib[1]) % 31 != 0 ||
      (zlib[1] & 0x20) != 0)
    return false;
  const std::uint64_t rowBytes = (static_cast<std::uint64_t>(layout->width) * 3 + 1) * layout->height;
  std::uint64_t at = 2, rows = 0;
  for (;;) {
    unsigned char block[5];
    if (!ReadStream(stream, *layout, at, block, sizeof block)) return false;
    // A stored block's header is byte-aligned when every block before it
    // was stored; its type bits are 00.
    if ((block[0] & 0x06) != 0) return false;
    const std::uint32_t length = block[1] | (std::uint32_t{block[2]} << 8);
    const std::uint32_t complement = block[3] | (std::uint32_t{block[4]} << 8);
    if (length != (~complement & 0xFFFFu)) return false;
    at += 5;
    if (length > rowBytes - rows || at + length > layout->streamBytes) return false;
    // The block's data, cut where chunks end.
    std::uint64_t left = length;
    while (left > 0) {
      auto chunk = std::upper_bound(layout->chunks.begin(), layout->chunks.end(), at,
                                    [](std::uint64_t offset, const DataChunk& c) { return offset < c.stream; });
      --chunk;
      const std::uint64_t inside = at - chunk->stream;
      const std::uint64_t n = std::min(left, chunk->length - inside);
      if (n == 0) return false;
      layout->runs.push_back(Run{rows, chunk->file + inside, n});
      rows += n;
      at += n;
      left -= n;
    }
    if (block[0] & 1) break;
  }
  return rows == rowBytes && at + 4 == layout->streamBytes;
}

// Rows [first, end) into pixels: their bytes read from the runs into
// `buffer`, each row's filter byte 0. False when one is not, or a read
// failed.
bool CopyRows(std::FILE* stream, const StoredLayout& layout, std::uint32_t first, std::uint32_t end,
              std::uint8_t* buffer, std::uint8_t* pixels) {
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(layout.width) * 3;
  const std::uint64_t begin = first * (rowBytes + 1), stop = end * (rowBytes + 1);
  auto run = std::upper_bound(layout.runs.begin(), layout.runs.end(), begin,
                              [](std::uint64_t offset, const Run& r) { return offset < r.rows; });
  --run;
  for (std::uint64_t at = begin; at < stop; ++run) {
    const std::uint64_t inside = at - run->rows;
    const std::uint64_t n = std::min(run->length - inside, stop - at);
    if (!ReadFileAt(stream, run->file + inside, buffer + (at - begin), static_cast<std::size_t>(n)))
      return false;
    at += n;
  }
  for (std::uint32_t r = first; r < end; ++r) {
    const std::uint8_t* line = buffer + (r - first) * (rowBytes + 1);
    if (line[0] != 0) return false;
    std::memcpy(pixels + r * rowBytes, line + 1, static_cast<std::size_t>(rowBytes));
  }
  return true;
}

// Every band of rows on the pool, each thread with a buffer of a band.
bool ReadRows(std::FILE* stream, const StoredLayout& layout, std::uint8_t* pixels) {
  const std::size_t lineBytes = static_cast<std::size_t>(layout.width) * 3 + 1;
  const std::uint32_t bands = PngBandCount(layout.height);
  std::atomic<bool> ok{true};
  try {
    ParallelFor(bands, 1, [&](std::int64_t begin, std::int64_t end) {
      std::uint8_t* buffer = static_cast<std::uint8_t*>(std::malloc(lineBytes * kPngBandRows));
      if (!buffer) ok.store(false);
      for (std::int64_t band = begin; band < end && ok.load(std::memory_order_relaxed); ++band) {
        const std::uint32_t first = static_cast<std::uint32_t>(band) * kPngBandRows;
        const std::uint32_t last = std::min(layout.height, first + kPngBandRows);
        if (!CopyRows(stream, layout, first, last, buffer, pixels)) ok.store(false);
      }
      std::free(buffer);
    });
  } catch (...) {
    return false;  // nothing in the bands throws; kept for safety
  }
  return ok.load();
}

bool ReadLaidOut(std::FILE* stream, std::uint64_t maxPixels, StoredLayout* layout, BitmapData** bitmap) {
  if (!ReadHeader(stream, maxPixels, layout) || !ReadChunks(stream, layout) ||
      !ReadStoredBlocks(stream, layout))
    return false;
  bool fits = false;
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(layout->width) * 3;
  const std::uint64_t bytes = CheckedBytes(rowBytes, layout->height, &fits);
  if (!fits) return false;
  std::uint8_t* pixels = static_cast<std::uint8_t*>(GlobalAllocZeroed(bytes));
  if (!pixels) return false;
  BitmapData* record = ReadRows(stream, *layout, pixels) ? AllocBitmapData() : nullptr;
  if (!record) {
    GlobalRelease(pixels);
    return false;
  }
  BitmapPalette none;
  std::memset(&none, 0, sizeof none);
  SetBitmapData(record, pixels, layout->width, layout->height, static_cast<std::uint32_t>(rowBytes),
                layout->resolution, kRgb24, 0, &none);
  *bitmap = record;
  return true;
}

}  // namespace

bool ReadStoredPng(std::FILE* stream, std::uint64_t maxPixels, BitmapData** bitmap) {
  *bitmap = nullptr;
  const long base = std::ftell(stream);
  if (base < 0) return false;
  bool ok = false;
  try {
    StoredLayout layout;
    layout.base = static_cast<std::uint64_t>(base);
    ok = ReadLaidOut(stream, maxPixels, &layout, bitmap);
  } catch (const std::bad_alloc&) {
    ok = false;  // the tables of chunks and runs; libpng reads it then
  }
  // Windows reads moved the handle's position under the stream.
  if (std::fseek(stream, base, SEEK_SET) != 0 && ok) {
    FreeBitmapData(*bitmap, true);
    *bitmap = nullptr;
    ok = false;
  }
  return ok;
}
