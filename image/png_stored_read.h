// PNG files of the plain 8-bit RGB form read without libpng. The plug-in's
// own temporary file read back on all threads: the PNG file
// that FastestPngWriteOptions makes (8-bit RGB, not interlaced, the image
// data stored without compression and without row filters, in bands) is a
// header, a few chunks and the rows' bytes between stored-block headers,
// so every band of rows can be read straight from the file by a thread of
// its own.
//
// Only a file that libpng would read to the same bitmap without a word, its
// checksums aside, is taken: the signature, IHDR within libpng's limits,
// at most one pHYs before the image data, IDAT chunks in a row, IEND, and
// a zlib stream of stored blocks holding exactly one filter byte 0 and the
// row of every row. For anything else (a damaged file, another kind) it
// says nothing, keeps nothing and leaves the file to libpng, which then
// reads it and says what it says today.
// Private to this folder and its tests.
#pragma once

#include <cstdint>
#include <cstdio>

struct BitmapData;

// Reads the file from the stream's current position (where the stream is
// left) into a new bitmap the caller owns, in bands on the current
// thread's worker pool. False, with *bitmap null, nothing printed and
// nothing held, when the file is not of that form, holds more than
// maxPixels pixels, or memory or a read ran out: the caller then reads it
// through libpng.
bool ReadStoredPng(std::FILE* stream, std::uint64_t maxPixels, BitmapData** bitmap);

// Any file that libpng would read to the same 8-bit RGB bitmap without a
// word, checksums included: the signature, IHDR (8-bit RGB, not
// interlaced) within libpng's and maxPixels' limits, at most one pHYs
// before the image data, IDAT chunks in a row, IEND, every chunk's CRC
// right, and a zlib stream (its adler32 right) of exactly the rows, each
// with a filter type libpng knows, ending where the image data ends. The
// data is inflated here on the current thread straight into the bitmap's
// rows, the filters undone without branches on the pixels (libpng's Paeth
// row branches on them, and photos' pixels mispredict it). For any
// other file it says nothing, keeps nothing and returns false with
// *bitmap null, leaving the stream where it was for libpng.
// readBefore: the file was read whole before in this process (zlib's
// inflate took it as such a file) and the caller compares the pixels; it
// is then inflated by ISA-L where the library is built with it, about
// twice as fast, with the same pixels.
bool ReadPlainRgbPng(std::FILE* stream, std::uint64_t maxPixels, BitmapData** bitmap,
                     bool readBefore = false);

