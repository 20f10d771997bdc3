// PNG fixtures for the image tests, written with libpng directly (so the
// reader is checked against files it did not write itself), plus raw chunk
// assembly for files libpng would refuse to write.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fixtures {

// Describes a test picture for WritePng. The defaults give an 8-bit gray file with no interlacing,
// palette or pHYs chunk, so a test sets just what differs. Samples must hold width * height *
// Channels(colorType) values, because PackRow indexes them without a bounds check.
struct PngFile {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int colorType = PNG_COLOR_TYPE_GRAY;
  int bitDepth = 8;
  bool interlaced = false;
  // One value per sample (channels per pixel, row-major), in the file's own
  // range: 0 .. 2^bitDepth - 1.
  std::vector<unsigned> samples;
  std::vector<png_color> palette;  // palette images only
  bool writePhys = false;
  // Ignored unless writePhys is set.
  png_uint_32 ppmX = 0, ppmY = 0;
  int physUnit = PNG_RESOLUTION_METER;
};

// Gray and palette files both take the default branch: a palette pixel is a single index, not
// three colors.
inline int Channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// Packs one row of samples into the PNG byte layout (MSB first for small
// depths, big-endian for 16 bits).
inline std::vector<png_byte> PackRow(const PngFile& f, png_uint_32 row) {
  const int channels = Channels(f.colorType);
  const std::size_t perRow = static_cast<std::size_t>(f.width) * channels;
  // Rounds up to whole bytes: 13 samples of 2 bits are 26 bits, and (26 + 7) / 8 gives 4 bytes.
  const std::size_t bytes = (perRow * f.bitDepth + 7) / 8;
  // The zero fill matters twice: small depths are ORed in below, and the unused bits at the end of
  // a row stay 0.
  std::vector<png_byte> out(bytes, 0);
  for (std::size_t s = 0; s < perRow; ++s) {
    const unsigned v = f.samples[row * perRow + s];
    if (f.bitDepth == 16) {
      out[s * 2] = static_cast<png_byte>(v >> 8);
      out[s * 2 + 1] = static_cast<png_byte>(v & 0xFF);
    } else if (f.bitDepth == 8) {
      out[s] = static_cast<png_byte>(v);
    } else {
      const std::size_t bit = s * f.bitDepth;
      // Sample 5 at depth 2 starts at bit 10, so it goes into byte 1 shifted left by 8 - 2 - 2 =
      // 4. A value above the depth's range would spill into its neighbor's bits.
      out[bit / 8] |= static_cast<png_byte>(v << (8 - f.bitDepth - bit % 8));
    }
  }
  return out;
}

inline bool WritePng(const std::string& path, const PngFile& f) {
  // The rows are ready before the recovery point: nothing with a destructor
  // changes after it.
  std::vector<std::vector<png_byte>> rows;
  std::vector<png_bytep> pointers;
  for (png_uint_32 r = 0; r < f.height; ++r) rows.push_back(PackRow(f, r));
  // These point into the buffers of rows, which must stay unchanged until png_write_image has run.
  for (auto& r : rows) pointers.push_back(r.data());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error inside libpng jumps back here with a nonzero result, so one branch frees the structs
  // and closes the file for every later call.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, f.width, f.height, f.bitDepth, f.colorType,
               f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!f.palette.empty()) {
    png_set_PLTE(png, info, f.palette.data(), static_cast<int>(f.palette.size()));
  }
  if (f.writePhys) png_set_pHYs(png, info, f.ppmX, f.ppmY, f.physUnit);
  // Writes out the header, palette and pHYs set above, so those must all be set before this call.
  png_write_info(png, info);
  if (f.interlaced) png_set_interlace_handling(png);
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes buffered data, so a failed last write still turns into false.
  return std::fclose(file) == 0;
}

// Raw file assembly: signature, then chunks with their CRCs.
inline void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Most significant byte first, as PNG stores its integers: 0x12345678 becomes 12 34 56 78.
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Appends length, type, data and CRC. Just the first four characters of type are used, and data
// may be empty, as for IEND.
inline void PutChunk(std::vector<std::uint8_t>& out, const char type[5],
                     const std::vector<std::uint8_t>& data) {
  // The length counts the data alone, while the CRC below covers type and data. That is why those
  // two are joined in body first.
  PutU32(out, static_cast<std::uint32_t>(data.size()));
  std::vector<std::uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  PutU32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

inline std::vector<std::uint8_t> Signature() {
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
}

// Builds the 13 data bytes of an IHDR chunk. Values are not checked, so a test can ask for a
// header libpng would not write.
inline std::vector<std::uint8_t> Ihdr(std::uint32_t width, std::uint32_t height, int bitDepth,
                                      int colorType) {
  std::vector<std::uint8_t> data;
  PutU32(data, width);
  PutU32(data, height);
  data.push_back(static_cast<std::uint8_t>(bitDepth));
  data.push_back(static_cast<std::uint8_t>(colorType));
  // Compression, filter and interlace method: 0 is the standard choice for the first two and means
  // no interlacing for the third.
  data.push_back(0);
  data.push_back(0);
  data.push_back(0);
  return data;
}

inline bool WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  // An empty vector counts as written without calling fwrite, since its data pointer may be null.
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write.
  return std::fclose(file) == 0 && ok;
}

// A file that can't be opened gives the same empty result as an empty file.
inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return bytes;
  // An int, so that the byte 0xFF stays distinct from EOF.
  int c;
  while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
  std::fclose(file);
  return bytes;
}

struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

// The chunks of a PNG file in order (empty when the signature is wrong).
inline std::vector<Chunk> ParseChunks(const std::vector<std::uint8_t>& bytes) {
  std::vector<Chunk> chunks;
  if (bytes.size() < 8 || std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8) != Signature()) {
    return chunks;
  }
  std::size_t at = 8;
  // 12 bytes is the smallest chunk: length, type and CRC around no data.
  while (at + 12 <= bytes.size()) {
    const std::uint32_t length = (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
                                 (std::uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
    // A chunk that runs past the end stops the walk, so a cut file yields the whole chunks before
    // the cut.
    if (at + 12 + length > bytes.size()) break;
    Chunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    chunk.data.assign(bytes.begin() + at + 8, bytes.begin() + at + 8 + length);
    chunks.push_back(chunk);
    // Steps over the CRC as well, which is not compared.
    at += 12 + length;
  }
  return chunks;
}

// Reads back what PutU32 writes. The caller must make sure that at + 3 is inside data. The casts
// keep a high first byte from being shifted into the sign bit of an int.
inline std::uint32_t GetU32(const std::vector<std::uint8_t>& data, std::size_t at) {
  return (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) |
         (std::uint32_t(data[at + 2]) << 8) | data[at + 3];
}

}  // namespace fixtures
