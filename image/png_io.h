// PNG files in and out, through libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct BitmapData;
struct Raster;

// Largest picture read, in pixels (width x height as the header states),
// unless the environment variable below sets another positive number: a
// 32-bit process has 2 GiB, and a picture this large takes 512 MiB as a
// Raster, 384 MiB as a bitmap, and as much again in the canvas, its mask
// and the composition's working copies.
constexpr std::uint64_t kDefaultMaxPixels = 1ull << 27;  // 134217728
constexpr char kMaxPixelsVariable[] = "IMAGESTITCHING_MAX_PIXELS";
// The limit in force: IMAGESTITCHING_MAX_PIXELS when it holds a positive
// decimal number, else kDefaultMaxPixels. Read at every call.
std::uint64_t PicturePixelLimit();
// No limit, for files the plug-in wrote itself.
constexpr std::uint64_t kNoPixelLimit = ~0ull;

// The line of an exhausted heap ("Memory error"), which the readers and
// writers below also write where the library's structures or a stream
// cannot be had.
constexpr char kMemoryErrorLine[] = "Memory error\n";

// Reads a PNG file (UTF-8 path) into a new bitmap the caller owns. On
// failure *bitmap is null, nothing stays allocated, and a line says why on
// standard error. A picture larger than PicturePixelLimit() is refused
// from its header, before any pixel memory is taken ("Memory full").
bool FromPNG(const std::string& path, BitmapData** bitmap);
// Whether this process has read the file before: a source read again for
// the composition, which its first read took whole and whose pixels the
// caller compares with that read's, may be inflated by a faster inflate
// that checks a little less (image/png_stored_read.h). The pixels are the
// same.
enum class PngReading { kFirst, kAgain };
// The same from an open stream, read from its current position; the stream
// stays open. maxPixels is the largest width x height accepted.
// verifyChecksums false reads without checking the chunks' CRCs and the
// image data's adler32: only for a file this process wrote itself into a
// stream no one else can reach (the plug-in's temporary file), where they
// would find nothing and cost as much as the rest of the read. Such a
// file in the form FastestPngWriteOptions writes is read straight from the
// file in bands on the current thread's pool (image/png_stored_read.h);
// any other goes through libpng, with libpng's lines.
bool FromPNG(std::FILE* stream, BitmapData** bitmap, std::uint64_t maxPixels,
             bool verifyChecksums = true, PngReading reading = PngReading::kFirst);
// Full-size Raster of any accepted PNG kind (gray, palette and
// black-and-white sources become blue = green = red), or nullptr. The
// resolution is preset to 200 and becomes the file's after a good read;
// *colorMode (optional) receives the file's colour mode as FromPNG gives it.
// Throws std::bad_alloc when the Raster cannot be created.
Raster* LoadPngRaster(const std::string& path, std::int32_t* resolution,
                      std::int32_t* colorMode = nullptr, PngReading reading = PngReading::kFirst);

// How the image data of a written file is compressed. Every field left at
// kPngLibraryDefault keeps libpng's own choice, which is what a plain
// ToPNG writes.
constexpr int kPngLibraryDefault = -1;

// Bytes a band deflater appends to: a block of the C heap that it grows with
// realloc when it needs more room (capacity bytes, the first size in use).
struct PngDeflateOutput {
  unsigned char* bytes;
  std::size_t size;
  std::size_t capacity;
};
// A deflate of the bands other than zlib's (stitch links one in; the plug-in
// never does): the raw deflate data of one band's filtered rows (`count`
// bytes at `rows`) appended to *out, independent of every other band (no
// reference before its first byte) and ending on a byte boundary, with an
// empty stored block after a non-final block, or, for the last band, ending
// the stream. Called on the pool's threads, for any band in any order; the
// same rows must give the same bytes whatever the thread. False when memory
// ran out.
using PngBandDeflate = bool (*)(const std::uint8_t* rows, std::size_t count, bool last,
                                PngDeflateOutput* out);
struct PngWriteOptions {
  int compressionLevel = kPngLibraryDefault;  // zlib level 0 (none) ... 9 (smallest)
  int strategy = kPngLibraryDefault;          // zlib strategy (Z_DEFAULT_STRATEGY, Z_RLE, ...)
  int filters = kPngLibraryDefault;           // mask of PNG_FILTER_NONE, PNG_FILTER_SUB, ...
  // The image data made in bands of a fixed number of rows
  // (image/png_bands.h), each filtered and deflated on its own, side by side
  // on the current thread's worker pool, and joined into one zlib stream:
  // the same file for any number of threads. `filters` is then
  // PNG_FILTER_PAETH (on every row) or PNG_FILTER_NONE. Meant for
  // strategies that look no further back than a row (Z_RLE, level 0),
  // which lose nothing at the band edges.
  bool inBands = false;
  // With inBands, this deflate in place of zlib's; compressionLevel then
  // only names the level in the stream's header. Null: zlib's.
  PngBandDeflate bandDeflate = nullptr;
};

// Stored image data (level 0) without row filters, in bands on the current
// thread's pool: the fastest to write and to read back, at several times
// the size. For files that live for one call.
PngWriteOptions FastestPngWriteOptions();

// Writes a bitmap (Rgb24, Gray8, BlackWhite1, Indexed8) to a PNG file.
bool ToPNG(const std::string& path, const BitmapData* bitmap, const PngWriteOptions& options = {});
// The same into an open stream at its current position; the stream is
// flushed and stays open. False also when the data did not reach the file.
bool ToPNG(std::FILE* stream, const BitmapData* bitmap, const PngWriteOptions& options = {});
// A picture of Raster pixels (four bytes: blue, green, red, a fourth byte
// without colour) whose rows need not lie in one block: row y's width
// pixels start at rows[y].
struct RasterRows {
  const std::uint8_t* const* rows;
  std::int32_t width, height;
};
// Writes such a picture as an RGB file: the file ToPNG writes for the
// Rgb24 bitmap of those pixels (BitmapFromRaster), made without that
// bitmap, each row converted as it is written. False when the file could
// not be written (the lines say why; "Memory full" when the writer's own
// buffers could not be had). Throws std::bad_alloc, before any file is
// opened, for a picture whose RGB bytes do not fit in 32 bits (what a
// bitmap of it would need).
bool SavePngRows(const std::string& path, const RasterRows& picture, std::uint32_t resolution,
                 const PngWriteOptions& options = {});
bool SavePngRows(std::FILE* stream, const RasterRows& picture, std::uint32_t resolution,
                 const PngWriteOptions& options = {});
// SavePngRows over a Raster's rows; false for a Raster without pixels.
// Throws std::bad_alloc when the table of its rows cannot be allocated.
bool SavePngRaster(const std::string& path, const Raster* raster, std::uint32_t resolution,
                   const PngWriteOptions& options = {});
bool SavePngRaster(std::FILE* stream, const Raster* raster, std::uint32_t resolution,
                   const PngWriteOptions& options = {});
