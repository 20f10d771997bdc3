// Camera orientation: the EXIF (and TIFF) Orientation tag says how the
// stored rows and columns are to be turned for the photo to show upright.
//
//   1 as stored            5 transposed (mirrored across the main diagonal)
//   2 mirrored left-right  6 turned a quarter clockwise
//   3 turned half a turn   7 transversed (mirrored across the other diagonal)
//   4 mirrored top-bottom  8 turned a quarter counter-clockwise
#pragma once

#include <cstddef>
#include <cstdint>

struct Photo;

enum ExifResult {
  kExifNoOrientation,  // no EXIF segment, or one without the tag
  kExifOrientation,    // *orientation holds 1 ... 8
  kExifDamaged,        // the segment or the tag cannot be read; ignore it
};

// Reads the Orientation tag from the body of a JPEG APP1 segment ("Exif",
// two zero bytes, then a TIFF-structured block). Every offset and count is
// checked against the segment's size.
ExifResult ReadExifOrientation(const std::uint8_t* data, std::size_t size, int* orientation);

// Turns the photo so that it shows as viewers show it; orientations
// outside 2 ... 8 leave it as it is. Throws std::bad_alloc.
void OrientPhoto(Photo* photo, int orientation);
