// The photo files stitch reads and writes on its own side of the plug-in.
// The plug-in reads PNG files only; stitch recognises JPEG, PNG and TIFF
// files by their first bytes, checks each header before a job starts, and
// decodes JPEG and TIFF photos (camera orientation applied) so that they
// can reach the plug-in as PNG files. It writes the mosaic as PNG, JPEG or
// TIFF.
//
// Failures are results: every function that can fail returns "" on
// success and otherwise the reason, worded to follow "stitch: FILE: ".
// Nothing is allocated before a header's dimensions have been checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct BitmapData;

enum class PhotoFormat { kUnknown, kPng, kJpeg, kTiff };

// "JPEG", "PNG", "TIFF" (or "unknown").
const char* PhotoFormatName(PhotoFormat format);
// The format whose signature starts these bytes; kUnknown for anything
// else, also for fewer bytes than the signature.
PhotoFormat SniffPhotoFormat(const std::uint8_t* bytes, std::size_t count);
// True when the bytes are the start of a signature that the file ends in.
bool IsTruncatedSignature(const std::uint8_t* bytes, std::size_t count);

// The extension of a path's last name, in lower case ("JPG" gives "jpg");
// "" when the name has none or starts with its only dot.
std::string LowerExtension(const std::string& path);

// What a header says about a picture.
struct PhotoInfo {
  PhotoFormat format = PhotoFormat::kUnknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bytes per row of what the plug-in decodes: the PNG file's own rows, or
  // those of the 8-bit PNG file a JPEG or TIFF photo becomes.
  std::uint64_t rowBytes = 0;
};

// Opens the file, recognises it by its signature and reads its header.
std::string ProbePhoto(const std::string& path, PhotoInfo* info);
// Reads the header of a PNG file from its first bytes (the signature and
// the IHDR chunk, 33 bytes).
std::string ProbePngHeader(const std::uint8_t* bytes, std::size_t count, PhotoInfo* info);
// The largest picture, in pixels, that the plug-in can hold with rows of
// this many bytes per pixel: every block it allocates stays within 32 bits
// (the working raster takes four bytes a pixel).
std::uint64_t MaxPluginPixels(std::uint64_t rowBytes, std::uint32_t width);
// "" when the plug-in can hold the picture, else the reason: more pixels
// than the plug-in reads (PicturePixelLimit, which IMAGESTITCHING_MAX_PIXELS
// sets), or than its 32-bit blocks hold.
std::string CheckPluginLimits(const PhotoInfo& info);

// A decoded photo, as a viewer shows it.
struct Photo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;                  // 1 gray, 3 red, green, blue
  std::vector<std::uint8_t> pixels;  // rows packed, top row first
  std::uint32_t resolution = 0;      // dots per inch; 0 when the file states none
};

// True when this build reads and writes JPEG and TIFF files.
bool HaveJpegTiff();
// Decodes a JPEG or TIFF file whose header ProbePhoto accepted. Problems
// that do not stop the decoding (damaged EXIF data, say) are added to
// *warnings.
std::string ReadPhoto(const std::string& path, PhotoFormat format, Photo* photo,
                      std::vector<std::string>* warnings);
std::string ProbeJpeg(const std::string& path, PhotoInfo* info);
std::string ReadJpeg(const std::string& path, Photo* photo, std::vector<std::string>* warnings);
std::string ProbeTiff(const std::string& path, PhotoInfo* info);
std::string ReadTiff(const std::string& path, Photo* photo, std::vector<std::string>* warnings);

// Dots per inch from a density and its unit as JPEG and TIFF state them:
// per inch or per centimetre; 0 (none) for no unit, a value that is no
// positive number, or one beyond 1000000 dpi.
enum DensityUnit { kDensityNone, kDensityInch, kDensityCentimetre };
std::uint32_t DotsPerInch(double density, DensityUnit unit);

// Colour over white, as the plug-in flattens the alpha of PNG files:
// (value * alpha + (255 - alpha) * 255) / 256, rounded down.
inline std::uint8_t FlattenOnWhite(std::uint32_t value, std::uint32_t alpha) {
  return static_cast<std::uint8_t>((value * alpha + (255 - alpha) * 255) >> 8);
}

// The mosaic (an Rgb24 bitmap) as a JPEG file of this quality (1-100)
// with the resolution as its JFIF density, or as a deflate-compressed TIFF
// file (level 0 none, 1 fastest ... 9 smallest) with resolution tags,
// written into an open stream (a new file) that the caller closes.
std::string WriteJpeg(std::FILE* stream, const BitmapData* bitmap, int quality);
std::string WriteTiff(std::FILE* stream, const BitmapData* bitmap, int level);
