// libFuzzer target: any bytes through the PNG reader's stream form, as the
// plug-in reads a source. Every input must end in a bitmap or a clean
// failure; the sanitizers watch for anything else.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image/bitmap_data.h"
#include "image/png_io.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Pictures stay small, so every run is quick; the limit itself is
  // exercised on the way.
  setenv("IMAGESTITCHING_MAX_PIXELS", "4000000", 1);
  return 0;
}

namespace {

std::uint32_t BigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Mutations nearly always break a chunk's CRC, and the library stops at
// the first broken one. Every complete chunk gets its CRC recomputed, so
// the mutated contents reach the decoder; a few inputs keep theirs, so
// the CRC errors stay covered too.
std::vector<std::uint8_t> WithChunkCrcs(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  if (size < 8 || (data[size - 1] & 0x0F) == 0x0F) return bytes;
  std::size_t at = 8;
  while (at + 12 <= size) {
    const std::uint32_t length = BigEndian(&bytes[at]);
    if (length > size - at - 12) break;
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, &bytes[at + 4], static_cast<uInt>(length + 4)));
    std::uint8_t* out = &bytes[at + 8 + length];
    out[0] = static_cast<std::uint8_t>(crc >> 24);
    out[1] = static_cast<std::uint8_t>(crc >> 16);
    out[2] = static_cast<std::uint8_t>(crc >> 8);
    out[3] = static_cast<std::uint8_t>(crc);
    at += 12 + length;
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes = WithChunkCrcs(data, size);
  if (bytes.empty()) return 0;
  // A real file, so that the readers that read at offsets of the file
  // (the plain RGB and stored forms) take their part before libpng.
  std::FILE* stream = std::tmpfile();
  if (!stream) return 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() || std::fseek(stream, 0, SEEK_SET) != 0) {
    std::fclose(stream);
    return 0;
  }
  BitmapData* bitmap = nullptr;
  if (FromPNG(stream, &bitmap, PicturePixelLimit())) {
    // Touch every byte the bitmap claims, so a short block shows.
    volatile std::uint8_t sum = 0;
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(bitmap->stride) * bitmap->height; ++i) {
      sum = static_cast<std::uint8_t>(sum + bitmap->pixels[i]);
    }
    FreeBitmapData(bitmap, true);
  }
  std::fclose(stream);
  return 0;
}
