/*
 * Reads the orientation from EXIF bytes and, as a separate step, rearranges a decoded photo's
 * pixels to match it. The reader walks the first directory of the TIFF block behind the EXIF
 * header and checks each range before it reads there. The pixel step takes a plain number, so a
 * value from another source, such as a TIFF tag, works as well.
 */
#include "tools/stitch/formats/orientation.h"

#include <cstring>
#include <vector>

#include "tools/stitch/formats/photo_files.h"

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;

// Offsets count from the byte after the EXIF header, as the offsets stored inside the block do.
// U16 and U32 check nothing themselves: call Has for the range first.
struct TiffBlock {
  const std::uint8_t* data;
  std::size_t size;
  bool bigEndian;

  // False when the bytes [offset, offset + length) lie outside the block.
  bool Has(std::uint64_t offset, std::uint64_t length) const {
    // Subtracting avoids a sum that could wrap. With size 20, offset 18 and length 4, the second
    // test is 4 <= 2, so the range is refused.
    return offset <= size && length <= size - offset;
  }
  std::uint16_t U16(std::size_t at) const {
    return bigEndian ? static_cast<std::uint16_t>(data[at] << 8 | data[at + 1])
                     : static_cast<std::uint16_t>(data[at + 1] << 8 | data[at]);
  }
  std::uint32_t U32(std::size_t at) const {
    const std::uint32_t high = U16(bigEndian ? at : at + 2);
    const std::uint32_t low = U16(bigEndian ? at + 2 : at);
    return high << 16 | low;
  }
};

}  // namespace

ExifResult ReadExifOrientation(const std::uint8_t* data, std::size_t size, int* orientation) {
  static const std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (!data || size < sizeof kExifHeader || std::memcmp(data, kExifHeader, sizeof kExifHeader) != 0)
    return kExifNoOrientation;
  TiffBlock block{data + sizeof kExifHeader, size - sizeof kExifHeader, false};
  // The fixed header: two bytes of byte order, the number 42 in two, and the offset of the first
  // directory in four.
  if (!block.Has(0, 8)) return kExifDamaged;
  if (block.data[0] == 'M' && block.data[1] == 'M') {
    block.bigEndian = true;
  } else if (!(block.data[0] == 'I' && block.data[1] == 'I')) {
    return kExifDamaged;
  }
  if (block.U16(2) != 42) return kExifDamaged;
  const std::uint32_t ifd = block.U32(4);
  if (!block.Has(ifd, 2)) return kExifDamaged;
  const std::uint32_t entries = block.U16(ifd);
  // The sums are made in 64 bits so that an offset near 4 GiB cannot wrap back into the block. A
  // directory at 8 with 2 entries needs bytes 10 to 33. Once this passes, every read in the loop
  // stays inside its 12-byte entry.
  if (!block.Has(static_cast<std::uint64_t>(ifd) + 2, static_cast<std::uint64_t>(entries) * 12))
    return kExifDamaged;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = ifd + 2 + static_cast<std::size_t>(i) * 12;
    // The first entry with the tag decides the result; a second one is not looked at.
    if (block.U16(entry) != kOrientationTag) continue;
    // One SHORT, held in the first two bytes of the value field.
    if (block.U16(entry + 2) != kTypeShort || block.U32(entry + 4) != 1) return kExifDamaged;
    const int value = block.U16(entry + 8);
    if (value < 1 || value > 8) return kExifDamaged;
    *orientation = value;
    return kExifOrientation;
  }
  return kExifNoOrientation;
}

void OrientPhoto(Photo* photo, int orientation) {
  if (orientation < 2 || orientation > 8) return;
  const std::size_t w = photo->width, h = photo->height;
  const std::size_t channels = static_cast<std::size_t>(photo->channels);
  const bool swapsSides = orientation >= 5;
  const std::size_t shownWidth = swapsSides ? h : w;
  const std::size_t shownHeight = swapsSides ? w : h;
  // A second buffer is needed because most turns read pixels that an in-place pass would have
  // overwritten. It is allocated before the photo changes, so a failed allocation leaves the photo
  // intact.
  std::vector<std::uint8_t> shown(photo->pixels.size());
  // For every shown pixel (x, y), the stored pixel (sx, sy) it comes from.
  for (std::size_t y = 0; y < shownHeight; ++y) {
    for (std::size_t x = 0; x < shownWidth; ++x) {
      std::size_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        // For a stored photo 3 wide and 2 high, the shown one is 2 wide and 3 high. Shown (0, 0)
        // comes from stored (0, 1), the bottom left corner, and shown (1, 0) from stored (0, 0).
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(&shown[(y * shownWidth + x) * channels], &photo->pixels[(sy * w + sx) * channels],
                  channels);
    }
  }
  photo->pixels.swap(shown);
  photo->width = static_cast<std::uint32_t>(shownWidth);
  photo->height = static_cast<std::uint32_t>(shownHeight);
}
