/*
 * Recognises photos by their first bytes and checks their headers before anything is decoded.
 * ProbePhoto reads the start of the file, SniffPhotoFormat picks the format, and ProbePngHeader
 * judges a PNG from those same bytes, while the JPEG and TIFF probes get the path. The PhotoInfo
 * they fill then goes to CheckPluginLimits. Problems travel as text, with "" for none. Without
 * IS_WITH_JPEG_TIFF the stubs at the end take the place of the JPEG and TIFF functions, and
 * ProbePhoto turns such files down before calling them.
 */
#include "tools/stitch/formats/photo_files.h"

#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "image/png_io.h"
#include "platform/checked_alloc.h"
#include "platform/platform.h"

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t kJpegSignature[3] = {0xFF, 0xD8, 0xFF};
// Classic and BigTIFF, either byte order.
constexpr std::uint8_t kTiffSignatures[4][4] = {
    {'I', 'I', 42, 0}, {'M', 'M', 0, 42}, {'I', 'I', 43, 0}, {'M', 'M', 0, 43}};
// Signature, IHDR length and type, 13 bytes of data, CRC.
constexpr std::size_t kPngHeaderBytes = 8 + 8 + 13 + 4;

bool StartsWith(const std::uint8_t* bytes, std::size_t count, const std::uint8_t* signature,
                std::size_t length) {
  // The length is tested first, so memcmp never reads past the bytes that were read.
  return count >= length && std::memcmp(bytes, signature, length) == 0;
}

// True when the bytes are a proper beginning of the signature.
bool BeginsSignature(const std::uint8_t* bytes, std::size_t count, const std::uint8_t* signature,
                     std::size_t length) {
  // A count of 0 is refused because comparing nothing would match every signature. A whole
  // signature is refused too: FF D8 begins the JPEG one, FF D8 FF does not count.
  return count > 0 && count < length && std::memcmp(bytes, signature, count) == 0;
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  // Each byte is widened before its shift; a first byte of 0x80 or more, promoted to int and
  // shifted by 24, would not fit a signed int.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Channels of a valid PNG colour type and bit depth; 0 for an invalid pair.
int PngChannels(int colorType, int bitDepth) {
  switch (colorType) {
    case 0:
      return (bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16) ? 1 : 0;
    // A palette pixel is stored as one index, so it counts as one channel.
    case 3:
      return (bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8) ? 1 : 0;
    case 2:
      return (bitDepth == 8 || bitDepth == 16) ? 3 : 0;
    case 4:
      return (bitDepth == 8 || bitDepth == 16) ? 2 : 0;
    case 6:
      return (bitDepth == 8 || bitDepth == 16) ? 4 : 0;
    default:
      return 0;
  }
}

}  // namespace

const char* PhotoFormatName(PhotoFormat format) {
  switch (format) {
    case PhotoFormat::kPng:
      return "PNG";
    case PhotoFormat::kJpeg:
      return "JPEG";
    case PhotoFormat::kTiff:
      return "TIFF";
    default:
      return "unknown";
  }
}

std::string LowerExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  // A dot counts only inside the last path component and not as its first character: "a.b/photo"
  // and ".png" both give "", while "x.tar.PNG" gives "png".
  if (dot == std::string::npos || dot <= start) return "";
  std::string extension = path.substr(dot + 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

PhotoFormat SniffPhotoFormat(const std::uint8_t* bytes, std::size_t count) {
  if (StartsWith(bytes, count, kPngSignature, sizeof kPngSignature)) return PhotoFormat::kPng;
  if (StartsWith(bytes, count, kJpegSignature, sizeof kJpegSignature)) return PhotoFormat::kJpeg;
  for (const auto& signature : kTiffSignatures)
    if (StartsWith(bytes, count, signature, sizeof signature)) return PhotoFormat::kTiff;
  return PhotoFormat::kUnknown;
}

bool IsTruncatedSignature(const std::uint8_t* bytes, std::size_t count) {
  if (BeginsSignature(bytes, count, kPngSignature, sizeof kPngSignature) ||
      BeginsSignature(bytes, count, kJpegSignature, sizeof kJpegSignature))
    return true;
  for (const auto& signature : kTiffSignatures)
    if (BeginsSignature(bytes, count, signature, sizeof signature)) return true;
  return false;
}

std::string ProbePngHeader(const std::uint8_t* bytes, std::size_t count, PhotoInfo* info) {
  // Every fixed offset below lies within these 33 bytes, so this test must come first.
  if (count < kPngHeaderBytes) return "truncated PNG header";
  const std::uint8_t* chunk = bytes + 8;
  if (BigEndian32(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0)
    return "damaged PNG header (no IHDR chunk first)";
  // The checksum covers the type and the 13 data bytes but not the length field: 17 bytes from
  // chunk + 4, with the stored value at chunk + 21.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, chunk + 4, 4 + 13));
  if (crc != BigEndian32(chunk + 8 + 13)) return "damaged PNG header (IHDR checksum wrong)";
  const std::uint32_t width = BigEndian32(chunk + 8);
  const std::uint32_t height = BigEndian32(chunk + 12);
  const int bitDepth = chunk[16];
  const int colorType = chunk[17];
  const int channels = PngChannels(colorType, bitDepth);
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
    return "damaged PNG header (width " + std::to_string(width) + ", height " +
           std::to_string(height) + ")";
  if (channels == 0)
    return "damaged PNG header (colour type " + std::to_string(colorType) + " with " +
           std::to_string(bitDepth) + "-bit samples)";
  // *info is filled only once every check has passed.
  info->format = PhotoFormat::kPng;
  info->width = width;
  info->height = height;
  // Computed in 64 bits, since the bit count of a wide row can pass 32. The 7 rounds up to whole
  // bytes: 10 pixels of 1 bit give 17 / 8 = 2.
  info->rowBytes = (static_cast<std::uint64_t>(width) * channels * bitDepth + 7) / 8;
  return "";
}

std::uint64_t MaxPluginPixels(std::uint64_t rowBytes, std::uint32_t width) {
  // Whole bytes per pixel of the decoded rows, at least the raster's four.
  std::uint64_t perPixel = width ? (rowBytes + width - 1) / width : 4;
  // A row of 100 pixels in 16-bit RGBA has 800 bytes, which gives 899 / 100 = 8 per pixel; 1-bit
  // gray has 13 bytes, gives 1, and is raised to 4.
  if (perPixel < 4) perPixel = 4;
  // Rounds down, so this many pixels at perPixel bytes still fit in kMaxBlockBytes.
  return kMaxBlockBytes / perPixel;
}

std::string CheckPluginLimits(const PhotoInfo& info) {
  // Widened first: the product of two 32-bit sizes always fits in 64 bits, but not in 32.
  const std::uint64_t pixels = static_cast<std::uint64_t>(info.width) * info.height;
  const std::uint64_t blocks = MaxPluginPixels(info.rowBytes, info.width);
  const std::uint64_t limit = PicturePixelLimit();
  if (pixels <= blocks && pixels <= limit && info.width <= 0x7FFFFFFFu && info.height <= 0x7FFFFFFFu)
    return "";
  const std::string size = std::to_string(info.width) + " x " + std::to_string(info.height);
  // When both pixel limits are passed, the one from PicturePixelLimit is reported.
  if (pixels > limit)
    return "too large for the plug-in: " + size + " pixels, more than its limit of " +
           std::to_string(limit) + " (" + kMaxPixelsVariable + ")";
  return "too large for the plug-in: " + size + " pixels, more than the " + std::to_string(blocks) +
         " it can hold";
}

std::uint32_t DotsPerInch(double density, DensityUnit unit) {
  double dpi = 0;
  if (unit == kDensityInch) {
    dpi = density;
  } else if (unit == kDensityCentimetre) {
    // 118 dots per centimetre become 299.72, which is rounded to 300 below.
    dpi = density * 2.54;
  } else {
    return 0;
  }
  // Written as a negation because NaN fails every comparison. The upper bound keeps the cast
  // within 32 bits, and the lower one makes any accepted density at least 1, so 0 is left to mean
  // unknown.
  if (!(dpi >= 0.5) || dpi > 1000000.0) return 0;  // also NaN
  return static_cast<std::uint32_t>(std::floor(dpi + 0.5));
}

std::string ProbePhoto(const std::string& path, PhotoInfo* info) {
  *info = PhotoInfo();
  std::FILE* file = OpenFile(path, "rb");
  if (!file) return std::string("cannot be read: ") + std::strerror(errno);
  std::uint8_t bytes[kPngHeaderBytes];
  const std::size_t count = std::fread(bytes, 1, sizeof bytes, file);
  // Asked before fclose, which ends the stream. A short read alone is no error: a small file just
  // gives a small count, judged below.
  const bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (readError) return "cannot be read: input/output error";
  if (count == 0) return "empty file";
  const PhotoFormat format = SniffPhotoFormat(bytes, count);
  if (format == PhotoFormat::kUnknown)
    return IsTruncatedSignature(bytes, count) ? "truncated file (it ends inside its signature)"
                                              : "not a JPEG, PNG or TIFF file";
  std::string problem;
  if (format == PhotoFormat::kPng) {
    problem = ProbePngHeader(bytes, count, info);
  } else if (!HaveJpegTiff()) {
    // Tested after the signature, so the message can name the format that was found.
    return std::string("a ") + PhotoFormatName(format) +
           " file; this build of stitch reads PNG files only";
  } else if (format == PhotoFormat::kJpeg) {
    problem = ProbeJpeg(path, info);
  } else {
    problem = ProbeTiff(path, info);
  }
  if (problem.empty()) problem = CheckPluginLimits(*info);
  return problem;
}

std::string ReadPhoto(const std::string& path, PhotoFormat format, Photo* photo,
                      std::vector<std::string>* warnings) {
  *photo = Photo();
  // The caller's format is trusted here and not sniffed again; PNG has no reader in this function
  // and gets the message below.
  if (format == PhotoFormat::kJpeg) return ReadJpeg(path, photo, warnings);
  if (format == PhotoFormat::kTiff) return ReadTiff(path, photo, warnings);
  return "not a JPEG or TIFF file";
}

#ifndef IS_WITH_JPEG_TIFF

// A build without libjpeg and libtiff (the Windows cross-build): PNG only.
bool HaveJpegTiff() { return false; }
std::string ProbeJpeg(const std::string&, PhotoInfo*) { return "JPEG files are not supported"; }
std::string ReadJpeg(const std::string&, Photo*, std::vector<std::string>*) {
  return "JPEG files are not supported";
}
std::string ProbeTiff(const std::string&, PhotoInfo*) { return "TIFF files are not supported"; }
std::string ReadTiff(const std::string&, Photo*, std::vector<std::string>*) {
  return "TIFF files are not supported";
}
// WriteMosaic passes this text on as its reason, so in such a build a JPEG mosaic fails with a
// message and nothing is written to the stream.
std::string WriteJpeg(std::FILE*, const BitmapData*, int) {
  return "JPEG files are not supported";
}
std::string WriteTiff(std::FILE*, const BitmapData*, int) {
  return "TIFF files are not supported";
}

#endif
