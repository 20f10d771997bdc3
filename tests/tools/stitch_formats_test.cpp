// stitch's own photo handling: the EXIF reader, camera orientation, PNG
// headers and the plug-in's limits, natural name order and folders, and
// the mosaic's files read back.
#include <gtest/gtest.h>
#ifdef IS_WITH_JPEG_TIFF
#include <tiffio.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "image/bitmap_data.h"
#include "image/png_io.h"
#include "platform/worker_pool.h"
#include "tests/image/png_fixtures.h"
#include "tests/support/test_images.h"
#include "tests/support/test_paths.h"
#include "tools/stitch/formats/image_arguments.h"
#include "tools/stitch/formats/mosaic_files.h"
#include "tools/stitch/formats/orientation.h"
#include "tools/stitch/formats/photo_files.h"

namespace {

// ---- EXIF orientation ------------------------------------------------------

// An APP1 body: "Exif", two zeros, a TIFF header and one directory of
// (tag, type, count, value) entries.
struct ExifEntry {
  // ExifBody writes tag, type and value as 16-bit numbers and count as 32 bits, so a tag, type or
  // value above 65535 would lose its upper half.
  unsigned tag, type, count, value;
};

// The directory sits at TIFF offset 8, which is byte 14 of the body, whatever ifdOffset says.
// Another ifdOffset changes only the pointer in the header, and that is how the tests make a body
// whose pointer leads nowhere. With n entries the body is 6 + 8 + 2 + 12n + 4 bytes long, so 32
// for one entry.
std::vector<std::uint8_t> ExifBody(bool bigEndian, const std::vector<ExifEntry>& entries,
                                   unsigned ifdOffset = 8) {
  std::vector<std::uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
  // Tag 0x0112 becomes the bytes 01 12 in big-endian order and 12 01 in little-endian order.
  auto u16 = [&](unsigned v) {
    const std::uint8_t hi = static_cast<std::uint8_t>(v >> 8), lo = static_cast<std::uint8_t>(v);
    b.push_back(bigEndian ? hi : lo);
    b.push_back(bigEndian ? lo : hi);
  };
  // The halves are ordered here and the bytes within each half by u16, which together order all
  // four bytes: 640 becomes 00 00 02 80 big-endian and 80 02 00 00 little-endian.
  auto u32 = [&](unsigned v) {
    u16(bigEndian ? v >> 16 : v & 0xFFFF);
    u16(bigEndian ? v & 0xFFFF : v >> 16);
  };
  // Both byte-order letters are the same, so they read alike in either order. They have to come
  // before the magic number, since a reader needs them to understand it.
  b.push_back(bigEndian ? 'M' : 'I');
  b.push_back(bigEndian ? 'M' : 'I');
  u16(42);
  u32(ifdOffset);
  u16(static_cast<unsigned>(entries.size()));
  // An entry takes 12 bytes: tag 2, type 2, count 4 and a value field of 4. The tests that count
  // bytes rely on this size.
  for (const ExifEntry& e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(e.count);
    u16(e.value);  // a SHORT sits in the first two bytes of the field
    u16(0);
  }
  u32(0);  // no next directory
  return b;
}

// Reads from an exact-size copy, so the sanitizers see any read past it.
ExifResult Read(const std::vector<std::uint8_t>& body, std::size_t size, int* orientation) {
  // size must not exceed body.size(), as the iterator range would otherwise run past the end of
  // body.
  std::vector<std::uint8_t> copy(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size));
  // For size 0 the reader is handed a null pointer with length 0, so it has to look at the length
  // before it touches the data.
  return ReadExifOrientation(copy.empty() ? nullptr : copy.data(), copy.size(), orientation);
}

TEST(ExifOrientationTest, ReadsEveryValueInBothByteOrders) {
  for (bool big : {false, true}) {
    for (unsigned value = 1; value <= 8; ++value) {
      // The orientation entry comes second, so the reader has to step over a whole 12-byte entry
      // of another tag to find it.
      const auto body = ExifBody(big, {{0x0100, 4, 1, 640}, {0x0112, 3, 1, value}});
      int orientation = 0;
      // The message runs the two values together: "16" means big-endian with value 6, "06"
      // little-endian with value 6.
      EXPECT_EQ(Read(body, body.size(), &orientation), kExifOrientation) << big << value;
      EXPECT_EQ(orientation, static_cast<int>(value));
    }
  }
}

// A segment without an orientation is an ordinary photo and a malformed one is not, so the reader
// keeps the two results apart. In both cases the caller's variable must stay as it was.
TEST(ExifOrientationTest, TellsMissingFromDamaged) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
    ExifResult want;
  };
  std::vector<std::uint8_t> xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's'};
  std::vector<std::uint8_t> badOrder = ExifBody(false, {{0x0112, 3, 1, 6}});
  // Byte 6 is the first of the two byte-order letters, just after the six bytes of the Exif
  // header, so the order now reads "XI".
  badOrder[6] = 'X';
  std::vector<std::uint8_t> badMagic = ExifBody(true, {{0x0112, 3, 1, 6}});
  // In big-endian order the magic number 42 is stored as 0 in byte 8 and 42 in byte 9, so this
  // changes its low byte and makes it 43.
  badMagic[9] = 43;
  // The offset 0xFFFFFFFE is there for arithmetic that wraps: adding the 2 bytes of the entry
  // count gives 0 in 32 bits, and a bounds check done that way would let the directory through.
  const std::vector<Case> cases = {
      {"an XMP segment", xmp, kExifNoOrientation},
      {"no orientation tag", ExifBody(false, {{0x0100, 4, 1, 640}}), kExifNoOrientation},
      {"an empty directory", ExifBody(true, {}), kExifNoOrientation},
      {"value 0", ExifBody(false, {{0x0112, 3, 1, 0}}), kExifDamaged},
      {"value 9", ExifBody(true, {{0x0112, 3, 1, 9}}), kExifDamaged},
      {"a LONG", ExifBody(false, {{0x0112, 4, 1, 6}}), kExifDamaged},
      {"two values", ExifBody(false, {{0x0112, 3, 2, 6}}), kExifDamaged},
      {"directory past the end", ExifBody(false, {{0x0112, 3, 1, 6}}, 4000), kExifDamaged},
      {"directory at the last byte", ExifBody(false, {{0x0112, 3, 1, 6}}, 31), kExifDamaged},
      {"directory offset near 2^32", ExifBody(false, {{0x0112, 3, 1, 6}}, 0xFFFFFFFEu), kExifDamaged},
      {"a bad byte order", badOrder, kExifDamaged},
      {"a bad magic number", badMagic, kExifDamaged},
  };
  for (const Case& c : cases) {
    // -7 is outside the valid range of 1 to 8, so a reader that writes to the variable before it
    // has accepted the value is caught.
    int orientation = -7;
    EXPECT_EQ(Read(c.body, c.body.size(), &orientation), c.want) << c.what;
    EXPECT_EQ(orientation, -7) << c.what << ": set without an orientation";
  }
}

TEST(ExifOrientationTest, EveryTruncationIsNoOrientationOrDamaged) {
  // Two entries make 6 + 8 + 2 + 24 + 4 = 44 bytes. The orientation entry is the last one and ends
  // at byte 40, so a cut at any size from 0 to 39 removes part of it or of what comes before it.
  const auto body = ExifBody(false, {{0x0100, 4, 1, 640}, {0x0112, 3, 1, 6}});
  for (std::size_t size = 0; size < body.size() - 4; ++size) {
    int orientation = -7;
    const ExifResult result = Read(body, size, &orientation);
    // Short of the "Exif" header it is no EXIF segment; short of the
    // orientation entry it is damaged.
    EXPECT_EQ(result, size < 6 ? kExifNoOrientation : kExifDamaged) << size;
    EXPECT_EQ(orientation, -7) << size;
  }
  int orientation = 0;
  EXPECT_EQ(Read(body, body.size() - 4, &orientation), kExifOrientation);  // the next-directory link is not needed
}

// ---- Turning photos --------------------------------------------------------

Photo Numbered(std::uint32_t width, std::uint32_t height, int channels) {
  // Pixel i, counted from 0, holds 1 + i in its first channel, 101 + i in the second and 201 + i
  // in the third, so a value tells both its pixel and its channel. With three channels this holds
  // up to 55 pixels; after that the third channel wraps past 255.
  Photo photo;
  photo.width = width;
  photo.height = height;
  photo.channels = channels;
  for (std::uint32_t i = 0; i < width * height; ++i)
    for (int c = 0; c < channels; ++c) photo.pixels.push_back(static_cast<std::uint8_t>(1 + i + 100 * c));
  return photo;
}

// Orientations 5 to 8 exchange rows and columns, so the 3 x 2 photo must come out as 2 x 3. The
// width and height are checked besides the pixels because the same six values could be laid out
// with either shape.
TEST(OrientPhotoTest, ShowsEachOrientationAsViewersDo) {
  // Stored:   1 2 3
  //           4 5 6
  struct Case {
    int orientation;
    std::uint32_t width, height;
    std::vector<std::uint8_t> shown;
  };
  // Each list is read row by row at the new width. For orientation 6 the rows shown are 4 1, then
  // 5 2, then 6 3: the stored left column 1 4 has become the top row, from right to left.
  const std::vector<Case> cases = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}},
      {2, 3, 2, {3, 2, 1, 6, 5, 4}},  // mirrored left-right
      {3, 3, 2, {6, 5, 4, 3, 2, 1}},  // half a turn
      {4, 3, 2, {4, 5, 6, 1, 2, 3}},  // mirrored top-bottom
      {5, 2, 3, {1, 4, 2, 5, 3, 6}},  // stored row 0 down the left, column 0 along the top
      {6, 2, 3, {4, 1, 5, 2, 6, 3}},  // a quarter clockwise: row 0 down the right side
      {7, 2, 3, {6, 3, 5, 2, 4, 1}},  // row 0 up the right side, column 0 along the bottom
      {8, 2, 3, {3, 6, 2, 5, 1, 4}},  // a quarter counter-clockwise: row 0 up the left side
      {0, 3, 2, {1, 2, 3, 4, 5, 6}},  // not an orientation: left alone
      {9, 3, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    Photo photo = Numbered(3, 2, 1);
    OrientPhoto(&photo, c.orientation);
    EXPECT_EQ(photo.width, c.width) << c.orientation;
    EXPECT_EQ(photo.height, c.height) << c.orientation;
    EXPECT_EQ(photo.pixels, c.shown) << c.orientation;
  }
}

TEST(OrientPhotoTest, MovesTheChannelsOfAPixelTogether) {
  Photo photo = Numbered(3, 2, 3);
  OrientPhoto(&photo, 6);
  // The size is 3 x 2 pixels of 3 channels. The test stops here on a wrong size, since the lines
  // below index into the pixels.
  ASSERT_EQ(photo.pixels.size(), 18u);
  // The top-left pixel shown is stored pixel 4 (bottom-left).
  EXPECT_EQ(photo.pixels[0], 4);
  EXPECT_EQ(photo.pixels[1], 104);
  EXPECT_EQ(photo.pixels[2], 204);
}

TEST(OrientPhotoTest, EachTurnUndoneByItsInverseGivesThePhotoBack) {
  // Only 6 and 8, the two quarter turns, undo each other; the mirrorings and the half turn undo
  // themselves. Entry 0 just fills the place so that the orientation can be the index.
  const int inverse[9] = {0, 1, 2, 3, 4, 5, 8, 7, 6};
  for (int orientation = 1; orientation <= 8; ++orientation) {
    // The sides differ, 5 by 3, so a turn that forgot to swap width and height, or swapped them
    // once too often, cannot pass unnoticed.
    const Photo original = Numbered(5, 3, 3);
    Photo photo = original;
    OrientPhoto(&photo, orientation);
    OrientPhoto(&photo, inverse[orientation]);
    EXPECT_EQ(photo.width, 5u);
    EXPECT_EQ(photo.pixels, original.pixels) << orientation;
  }
}

// ---- Signatures, PNG headers and the plug-in's limits -----------------------

std::vector<std::uint8_t> FileBytes(const std::string& path) { return fixtures::ReadBytes(path); }

// The format is told from the leading bytes alone. When they name no format, a second question
// separates a file that ends inside a known signature from one that is something else, as with the
// first four PNG bytes against "GIF89a".
TEST(PhotoFilesTest, RecognisesSignaturesNotNames) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    PhotoFormat format;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0}, PhotoFormat::kPng, false},
      {{0x89, 'P', 'N', 'G'}, PhotoFormat::kUnknown, true},
      {{0xFF, 0xD8, 0xFF, 0xE0}, PhotoFormat::kJpeg, false},
      {{0xFF, 0xD8}, PhotoFormat::kUnknown, true},
      {{'I', 'I', 42, 0}, PhotoFormat::kTiff, false},
      {{'M', 'M', 0, 42}, PhotoFormat::kTiff, false},
      {{'I', 'I', 43, 0, 8}, PhotoFormat::kTiff, false},  // BigTIFF
      {{'M', 'M', 0}, PhotoFormat::kUnknown, true},
      {{'G', 'I', 'F', '8', '9', 'a'}, PhotoFormat::kUnknown, false},
      {{'h', 'e', 'l', 'l', 'o'}, PhotoFormat::kUnknown, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(SniffPhotoFormat(c.bytes.data(), c.bytes.size()), c.format) << i;
    // Truncation is asked about only for an unknown format, because a recognised signature is
    // complete by definition.
    if (c.format == PhotoFormat::kUnknown) {
      EXPECT_EQ(IsTruncatedSignature(c.bytes.data(), c.bytes.size()), c.truncated) << i;
    }
  }
}

TEST(PhotoFilesTest, ReadsAndChecksThePngHeader) {
  const std::string path = ScratchDir("stitch_png_header") + "/a.png";
  RgbImage image = TexturedImage(37, 21, 3);
  ASSERT_TRUE(WriteRgbPng(path, image));
  const std::vector<std::uint8_t> bytes = FileBytes(path);
  PhotoInfo info;
  ASSERT_EQ(ProbePngHeader(bytes.data(), bytes.size(), &info), "");
  EXPECT_EQ(info.format, PhotoFormat::kPng);
  EXPECT_EQ(info.width, 37u);
  EXPECT_EQ(info.height, 21u);
  // 37 pixels of three 8-bit samples make 111 bytes a row.
  EXPECT_EQ(info.rowBytes, 37u * 3);

  // The header is complete at 33 bytes: 8 of signature, 4 of length, 4 of chunk type, 13 of IHDR
  // data and 4 of checksum. The loop starts at 8, where the signature is whole, and ends at 32,
  // one byte short.
  for (std::size_t size = 8; size < 33; ++size)
    EXPECT_EQ(ProbePngHeader(bytes.data(), size, &info), "truncated PNG header") << size;
  struct Change {
    std::size_t at;
    std::uint8_t value;
    const char* message;
  };
  // Byte 12 is the first letter of the chunk type and byte 30 lies in the checksum, which fills
  // bytes 29 to 32. The checksum covers the type as well, so changing the type spoils both; the
  // first message expects the type to be judged before the checksum. Flipping a bit, rather than
  // storing a fixed value, makes sure that the byte really changes.
  const std::vector<Change> changes = {
      {12, 'J', "damaged PNG header (no IHDR chunk first)"},
      {30, static_cast<std::uint8_t>(bytes[30] ^ 1), "damaged PNG header (IHDR checksum wrong)"},
  };
  for (const Change& c : changes) {
    std::vector<std::uint8_t> bad = bytes;
    bad[c.at] = c.value;
    EXPECT_EQ(ProbePngHeader(bad.data(), bad.size(), &info), c.message);
  }
}

// A PNG header with these values and a right checksum.
std::vector<std::uint8_t> PngHeader(std::uint32_t width, std::uint32_t height, int depth, int type);

TEST(PhotoFilesTest, RefusesHeadersThePlugInCannotRead) {
  PhotoInfo info;
  // The lambda fills the info declared outside it, so the row size checked after a good probe is
  // the one from that call.
  auto probe = [&](std::uint32_t w, std::uint32_t h, int depth, int type) {
    const auto header = PngHeader(w, h, depth, type);
    return ProbePngHeader(header.data(), header.size(), &info);
  };
  // These three headers use values that PNG knows, in pairs it does not allow: colour type 1 does
  // not exist, RGB has no 4-bit samples and a palette index has no 16-bit form.
  EXPECT_EQ(probe(10, 10, 8, 1), "damaged PNG header (colour type 1 with 8-bit samples)");
  EXPECT_EQ(probe(10, 10, 4, 2), "damaged PNG header (colour type 2 with 4-bit samples)");
  EXPECT_EQ(probe(10, 10, 16, 3), "damaged PNG header (colour type 3 with 16-bit samples)");
  EXPECT_EQ(probe(0, 10, 8, 2), "damaged PNG header (width 0, height 10)");
  // PNG limits each side to 2^31 - 1, and this height is one more. It also has to be printed as
  // unsigned, or it would show as a negative number.
  EXPECT_EQ(probe(10, 0x80000000u, 8, 2), "damaged PNG header (width 10, height 2147483648)");
  EXPECT_EQ(probe(10, 10, 1, 0), "");
  // Ten 1-bit samples are 10 bits, which round up to 2 whole bytes.
  EXPECT_EQ(info.rowBytes, 2u);
  EXPECT_EQ(probe(10, 10, 16, 6), "");
  // Four 16-bit samples are 8 bytes a pixel, so ten pixels take 80.
  EXPECT_EQ(info.rowBytes, 80u);
}

// Two bounds apply and the tighter one decides: the pixel limit, which the environment variable
// can change, and the size of the blocks, which it cannot. Each setting has its own block, so that
// one is gone before the next is made.
TEST(PhotoFilesTest, KnowsThePlugInsLimits) {
  struct Case {
    std::uint32_t width, height;
    std::uint64_t bytesPerPixel;
    bool fits;
  };
  auto check = [](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      PhotoInfo info;
      info.width = c.width;
      info.height = c.height;
      // bytesPerPixel is 64 bits wide, so the product is formed in 64 bits and a wide row does not
      // wrap.
      info.rowBytes = c.width * c.bytesPerPixel;
      EXPECT_EQ(CheckPluginLimits(info).empty(), c.fits) << c.width << " x " << c.height;
    }
  };
  // This photo has 1,200,000,000 pixels, which is over both bounds. The same photo therefore shows
  // which of the two messages is given under each setting.
  PhotoInfo big;
  big.width = 40000;
  big.height = 30000;
  big.rowBytes = 120000;
  {
    // The plug-in's own limit: 2^27 pixels unless the variable says more.
    ScopedEnvironment unset(kMaxPixelsVariable, nullptr);
    // 11585 squared is 134,212,225, just under 2^27 = 134,217,728, and 11586 squared is
    // 134,235,396, just over. The one-row photos hit the limit exactly and pass it by one, so the
    // limit itself is still allowed.
    check({{11585, 11585, 3, true}, {11586, 11586, 3, false}, {134217728, 1, 3, true}, {134217729, 1, 1, false}});
    EXPECT_EQ(CheckPluginLimits(big), "too large for the plug-in: 40000 x 30000 pixels, more than its limit "
                                      "of 134217728 (IMAGESTITCHING_MAX_PIXELS)");
  }
  {
    ScopedEnvironment small(kMaxPixelsVariable, "1000");
    // 40 x 25 is exactly the 1000 allowed and 41 x 25 is 1025.
    check({{40, 25, 3, true}, {41, 25, 3, false}});
  }
  {
    // Raised beyond 32 bits, the blocks decide: the working raster takes 4
    // bytes a pixel, 16-bit RGBA rows 8.
    ScopedEnvironment raised(kMaxPixelsVariable, "100000000000");
    // 1,073,741,823 pixels of 4 bytes stay below 2^32 and one pixel more reaches it; 32768 squared
    // is that same 2^30. At 8 bytes a pixel, 23170 squared gives 4,294,791,200 bytes and fits,
    // while 23171 squared gives 4,295,161,928 and does not. 70000 squared is 4,900,000,000, which
    // cut to 32 bits would be 605,032,704 and look small enough, so the count has to be made in 64
    // bits.
    check({{32767, 32767, 3, true}, {32768, 32768, 3, false}, {1073741823, 1, 3, true}, {1073741824, 1, 1, false},
           {23170, 23170, 8, true}, {23171, 23171, 8, false}, {70000, 70000, 1, false}});
    // 1.2 billion pixels are within the raised variable, so the message must name the block bound
    // and not the variable.
    EXPECT_EQ(CheckPluginLimits(big),
              "too large for the plug-in: 40000 x 30000 pixels, more than the 1073741823 it can hold");
  }
}

TEST(PhotoFilesTest, TurnsDensitiesIntoDotsPerInch) {
  EXPECT_EQ(DotsPerInch(300, kDensityInch), 300u);
  EXPECT_EQ(DotsPerInch(72.4, kDensityInch), 72u);
  EXPECT_EQ(DotsPerInch(118.11, kDensityCentimetre), 300u);
  EXPECT_EQ(DotsPerInch(28.35, kDensityCentimetre), 72u);
  EXPECT_EQ(DotsPerInch(300, kDensityNone), 0u);
  EXPECT_EQ(DotsPerInch(0, kDensityInch), 0u);
  EXPECT_EQ(DotsPerInch(-5, kDensityInch), 0u);
  EXPECT_EQ(DotsPerInch(std::numeric_limits<double>::quiet_NaN(), kDensityInch), 0u);
  EXPECT_EQ(DotsPerInch(2e6, kDensityInch), 0u);
}

// ---- Names and folders -------------------------------------------------------

TEST(NaturalOrderTest, SortsNumbersByValue) {
  std::vector<std::string> names = {"IMG_10.jpg", "img_1.JPG", "IMG_2.jpg", "IMG_002.jpg",
                                    "b.png",      "a10b2.png", "a10b10.png", "a9.png",
                                    "x99.tif",    "x123456789012345678901234.tif", "A.png"};
  // Runs of digits compare by value and letters without regard to case, so a9 comes before a10b2
  // and that before a10b10. IMG_002 and IMG_2 have equal values and still need a fixed order, here
  // the one with leading zeros first. The 24-digit number does not fit in 64 bits, so the
  // comparison cannot rest on converting it to an integer.
  std::sort(names.begin(), names.end(), NaturalLess);
  const std::vector<std::string> want = {"A.png", "a9.png",  "a10b2.png", "a10b10.png",
                                         "b.png",   "img_1.JPG", "IMG_002.jpg", "IMG_2.jpg",
                                         "IMG_10.jpg", "x99.tif", "x123456789012345678901234.tif"};
  EXPECT_EQ(names, want);
  // std::sort requires that a name is not less than itself; a comparison that breaks this can send
  // the sort out of its range.
  EXPECT_FALSE(NaturalLess("same", "same"));
}

TEST(NaturalOrderTest, TellsPhotosByTheirExtension) {
  for (const char* name : {"a.jpg", "a.JPEG", "b.png", "c.Tif", "d.tiff", "x.y.jpg"})
    EXPECT_TRUE(HasPhotoExtension(name)) << name;
  // Only the last extension counts, so a.jpg.xmp is no photo, and a name that is nothing but an
  // extension, such as .jpg, is none either.
  for (const char* name : {"a.cr2", "a.jpg.xmp", "notes.txt", "jpg", ".jpg", "a.", "IMG_1"})
    EXPECT_FALSE(HasPhotoExtension(name)) << name;
}

TEST(NaturalOrderTest, ChoosesTheOutputFormatByExtension) {
  struct Case {
    const char* path;
    bool known;
    MosaicFormat format;
  };
  const std::vector<Case> cases = {
      {"m.png", true, MosaicFormat::kPng},    {"M.PNG", true, MosaicFormat::kPng},
      {"m.jpg", true, MosaicFormat::kJpeg},   {"out/m.JPeG", true, MosaicFormat::kJpeg},
      {"m.tif", true, MosaicFormat::kTiff},   {"m.tiff", true, MosaicFormat::kTiff},
      {"m.bmp", false, MosaicFormat::kPng},   {"mosaic", false, MosaicFormat::kPng},
      {"out.d/mosaic", false, MosaicFormat::kPng}, {"m.png.gz", false, MosaicFormat::kPng},
  };
  for (const Case& c : cases) {
    MosaicFormat format = MosaicFormat::kPng;
    EXPECT_EQ(MosaicFormatFromPath(c.path, &format), c.known) << c.path;
    // For an unknown extension the format column is only a filler, so it is not compared.
    if (c.known) {
      EXPECT_EQ(format, c.format) << c.path;
    }
  }
}

void Touch(const std::string& path, const std::string& content = "x") {
  // The stream is a temporary that is destroyed at the end of the statement, so the content is
  // flushed and the file closed before Touch returns. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

// A folder and a file named directly are treated differently: notes.txt is passed over inside the
// folder but is an error as an argument of its own. One bad argument does not stop the others from
// being checked.
TEST(ImageArgumentsTest, ExpandsFoldersAndChecksEveryFile) {
  const std::string dir = ScratchDir("stitch_image_arguments");
  const std::string photos = dir + "/photos";
  // The subfolder carries a photo's extension on purpose: a check by name alone would take sub.jpg
  // for a photo.
  std::filesystem::create_directories(std::filesystem::u8path(photos + "/sub.jpg"));
  std::filesystem::create_directories(std::filesystem::u8path(dir + "/empty"));
  RgbImage image = TexturedImage(8, 6, 1);
  for (const char* name : {"IMG_10.png", "IMG_2.png", "img_1.PNG", ".hidden.png", "mosaic.png"})
    ASSERT_TRUE(WriteRgbPng(photos + "/" + name, image));
  Touch(photos + "/notes.txt");
  Touch(photos + "/IMG_3.cr2");

  CheckedImages checked;
  CheckImageArguments({photos, dir + "/missing.png", dir + "/empty", photos + "/notes.txt"},
                      dir + "/out.png", &checked);
  std::vector<std::string> paths;
  for (const ImageInput& input : checked.images) paths.push_back(input.path);
  const std::vector<std::string> want = {photos + "/img_1.PNG", photos + "/IMG_2.png",
                                         photos + "/IMG_10.png", photos + "/mosaic.png"};
  EXPECT_EQ(paths, want);
  // The subfolder, the text file and the raw file are passed over; the
  // hidden file is not counted. A few photos are named.
  EXPECT_EQ(checked.notes,
            std::vector<std::string>({photos + ": 4 photos, in name order: img_1.PNG, IMG_2.png, "
                                               "IMG_10.png, mosaic.png (3 other files skipped)"}));
  // The errors come in the order of the arguments, one for each that failed, and all are collected
  // in a single call.
  EXPECT_EQ(checked.errors, std::vector<std::string>({
                                dir + "/missing.png: no such file or folder",
                                dir + "/empty: no JPEG, PNG or TIFF photos in this folder",
                                photos + "/notes.txt: not a JPEG, PNG or TIFF file",
                            }));
  EXPECT_EQ(checked.clash, "");
  ASSERT_FALSE(checked.images.empty());
  EXPECT_EQ(checked.images[0].info.format, PhotoFormat::kPng);
  EXPECT_EQ(checked.images[0].info.width, 8u);

  // Written under another name, an earlier mosaic is one more photo, and
  // the line names it among the others; past eight photos none is named.
  CheckImageArguments({photos}, photos + "/pano.png", &checked);
  // The same CheckedImages is used again. The list holds just the new note, so the call must clear
  // what the previous one left there.
  EXPECT_EQ(checked.notes, std::vector<std::string>({photos + ": 4 photos, in name order: img_1.PNG, "
                                                              "IMG_2.png, IMG_10.png, mosaic.png "
                                                              "(3 other files skipped)"}));
  // Five more photos join the four, which makes 9 and passes the limit of eight for naming them.
  // IMG_3.png stands beside IMG_3.cr2 as a file of its own, so the number skipped stays 3.
  for (int i = 3; i <= 7; ++i) ASSERT_TRUE(WriteRgbPng(photos + "/IMG_" + std::to_string(i) + ".png", image));
  CheckImageArguments({photos}, "", &checked);
  EXPECT_EQ(checked.notes, std::vector<std::string>({photos + ": 9 photos, in name order (3 other files skipped)"}));
}

TEST(ImageArgumentsTest, AnOutputThatWouldReplaceAPhotoClashes) {
  const std::string dir = ScratchDir("stitch_output_clash");
  const std::string photos = dir + "/photos";
  std::filesystem::create_directories(std::filesystem::u8path(photos));
  RgbImage image = TexturedImage(8, 6, 1);
  for (const char* name : {"01.png", "02.png"}) ASSERT_TRUE(WriteRgbPng(photos + "/" + name, image));
  const std::string a = photos + "/01.png", b = photos + "/02.png";
  // output | arguments | the clash
  struct Case {
    std::string output;
    std::vector<std::string> arguments;
    std::string clash;
  };
  // The message repeats the output as it was typed but names the photo by its own path, so the
  // user can see that two spellings mean one file. A photo found through a folder argument also
  // has that folder named.
  std::vector<Case> cases = {
      {a, {a, b}, "the output '" + a + "' would replace the input photo '" + a + "'"},
      {photos + "/./../photos/02.png", {a, b},
       "the output '" + photos + "/./../photos/02.png' would replace the input photo '" + b + "'"},
      {a, {photos}, "the output '" + a + "' would replace the photo '" + a + "' of the input folder '" + photos + "'"},
      {photos + "/new.png", {photos}, ""},
      {dir + "/out.png", {a, b}, ""},
  };
#ifndef _WIN32
  // Links, which the Windows build's test host (Wine) does not make.
  std::filesystem::create_symlink("photos/02.png", dir + "/link.png");
  // A hard link has no target to resolve: both names are equal owners of one file. Comparing
  // paths, however well normalised, cannot find this clash; the files' identity has to be
  // compared.
  std::filesystem::create_hard_link(a, dir + "/hard.png");
  cases.push_back({dir + "/link.png", {a, b}, "the output '" + dir + "/link.png' would replace the input photo '" + b + "'"});
  // The arguments are turned round here so that the matching photo is the second one, and the
  // search has to go past the first.
  cases.push_back({dir + "/hard.png", {b, a}, "the output '" + dir + "/hard.png' would replace the input photo '" + a + "'"});
#endif
  for (const auto& c : cases) {
    CheckedImages checked;
    CheckImageArguments(c.arguments, c.output, &checked);
    EXPECT_EQ(checked.clash, c.clash) << c.output;
    // A clash is reported in its own field and must not appear among the errors as well.
    EXPECT_TRUE(checked.errors.empty()) << c.output;
  }
}

// ---- The mosaic's files, read back ------------------------------------------

BitmapData MosaicOf(const RgbImage& image, std::uint32_t resolution) {
  // The bitmap borrows the pixels of the image and does not copy them, so the image has to outlive
  // it and the bitmap must not be used to free them. The const_cast is only there because the
  // field is not const; the tests use the bitmap for writing files from it.
  BitmapData bitmap;
  InitBitmapData(&bitmap);
  bitmap.width = static_cast<std::uint32_t>(image.width);
  bitmap.height = static_cast<std::uint32_t>(image.height);
  // The rows lie back to back without padding, so the stride is exactly three bytes a pixel.
  bitmap.stride = bitmap.width * 3;
  bitmap.colorMode = kRgb24;
  bitmap.pixels = const_cast<std::uint8_t*>(image.rgb.data());
  bitmap.resolution = resolution;
  return bitmap;
}

// WriteMosaic into a new file at path; "" or the reason.
std::string WriteTo(const std::string& path, const BitmapData* mosaic, MosaicFormat format, int compression,
                    int quality) {
  std::FILE* stream = std::fopen(path.c_str(), "wb");
  if (!stream) return "cannot create " + path;
  std::string reason;
  const bool written = WriteMosaic(stream, mosaic, format, compression, quality, &reason);
  std::fclose(stream);
  // The prefix keeps a failure apart from success even when the writer gave no reason: the result
  // is then "failed: " and not an empty string.
  return written ? "" : "failed: " + reason;
}

// Level 1 is deflated by stitch's own deflate (fast_deflate.h): the
// pixels come back through libpng with every checksum checked, from a
// file that is the same on any number of threads, for textured bands,
// noise that does not compress (the output outgrows its first guess) and
// heights around the band's.
TEST(MosaicFilesTest, LevelOneReadsBackToItsPixelsOnAnyNumberOfThreads) {
  EXPECT_NE(PngOptionsForLevel(1).bandDeflate, nullptr);
  EXPECT_EQ(PngOptionsForLevel(0).bandDeflate, nullptr);
  EXPECT_EQ(PngOptionsForLevel(6).bandDeflate, nullptr);
  const std::string dir = ScratchDir("stitch_mosaic_level1");
  struct Case {
    const char* label;
    int width, height;
    bool noise;
  };
  const std::uint32_t band = 64;  // the writer's band (image/png_bands.h)
  // The heights are 337 rows (five bands and 17 rows), 1, 64, 65 and 131. They cover a short last
  // band, a picture smaller than a band, no remainder at all and a last band of a single row.
  const std::vector<Case> cases = {
      {"several bands", 301, static_cast<int>(5 * band + 17), false},
      {"one row", 90, 1, false},
      {"exactly a band", 60, static_cast<int>(band), false},
      {"a band and a row", 60, static_cast<int>(band + 1), false},
      {"noise", 700, static_cast<int>(2 * band + 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RgbImage image = TexturedImage(c.width, c.height, 5);
    if (c.noise) {
      // The generator starts from a fixed seed, so the noise is the same on each run and a failure
      // can be repeated.
      Lcg lcg{7};
      for (std::uint8_t& v : image.rgb) v = static_cast<std::uint8_t>(lcg.Next());
    }
    const BitmapData mosaic = MosaicOf(image, 240);
    std::vector<std::uint8_t> first;
    // The file written by one thread becomes the reference, and the one written by three must
    // match it byte for byte.
    for (const int threads : {1, 3}) {
      const std::string path = dir + "/m" + std::to_string(threads) + ".png";
      {
        // The inner block ends the pool's life before the file is read back, and the stream is
        // closed in it too, so the bytes read are the complete file.
        ScopedWorkerPool pool(threads);
        std::FILE* stream = std::fopen(path.c_str(), "wb");
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(ToPNG(stream, &mosaic, PngOptionsForLevel(1)));
        std::fclose(stream);
      }
      const std::vector<std::uint8_t> bytes = fixtures::ReadBytes(path);
      if (first.empty()) first = bytes;
      EXPECT_EQ(bytes, first) << threads << " threads";
      BitmapData* back = nullptr;
      ASSERT_TRUE(FromPNG(path, &back));
      // The size is asserted before the pixels are compared, because memcmp reads as many bytes as
      // the original image has and a smaller picture would be read past its end.
      ASSERT_EQ(back->width, static_cast<std::uint32_t>(c.width));
      ASSERT_EQ(back->height, static_cast<std::uint32_t>(c.height));
      EXPECT_EQ(back->resolution, 240u);
      EXPECT_EQ(std::memcmp(back->pixels, image.rgb.data(), image.rgb.size()), 0);
      // FromPNG hands over a new bitmap on each pass, and it is released here before the next.
      FreeBitmapData(back, true);
    }
  }
}

TEST(MosaicFilesTest, TiffIsLosslessAtEveryLevel) {
  if (!HaveJpegTiff()) GTEST_SKIP() << "built without JPEG and TIFF";
  const RgbImage image = TexturedImage(70, 45, 9);
  const BitmapData mosaic = MosaicOf(image, 240);
  const std::string dir = ScratchDir("stitch_mosaic_tiff");
  for (int level : {0, 1, 6, 9}) {
    const std::string path = dir + "/m" + std::to_string(level) + ".tif";
    ASSERT_EQ(WriteTo(path, &mosaic, MosaicFormat::kTiff, level, 0), "");
    Photo photo;
    std::vector<std::string> warnings;
    ASSERT_EQ(ReadTiff(path, &photo, &warnings), "");
    EXPECT_EQ(photo.width, 70u);
    EXPECT_EQ(photo.height, 45u);
    EXPECT_EQ(photo.channels, 3);
    EXPECT_EQ(photo.resolution, 240u);
    // The compression level may change the size of the file but not a single sample, so the pixels
    // are compared for equality and not within a tolerance.
    EXPECT_EQ(photo.pixels, image.rgb) << level;
    EXPECT_TRUE(warnings.empty());
  }
}

TEST(MosaicFilesTest, JpegKeepsSizeAndResolutionAndFollowsTheQuality) {
  if (!HaveJpegTiff()) GTEST_SKIP() << "built without JPEG and TIFF";
  const RgbImage image = TexturedImage(90, 61, 4);
  const BitmapData mosaic = MosaicOf(image, 300);
  const std::string dir = ScratchDir("stitch_mosaic_jpeg");
  double previousError = 1e9;
  long previousSize = 0;
  // The qualities must stay in rising order, since each result is compared with the one before:
  // the error has to fall and the file has to grow at each step. The starting values 1e9 and 0 let
  // the first quality pass.
  for (int quality : {10, 50, 92, 100}) {
    const std::string path = dir + "/m" + std::to_string(quality) + ".jpg";
    ASSERT_EQ(WriteTo(path, &mosaic, MosaicFormat::kJpeg, 0, quality), "");
    Photo photo;
    std::vector<std::string> warnings;
    ASSERT_EQ(ReadJpeg(path, &photo, &warnings), "");
    ASSERT_EQ(photo.width, 90u);
    ASSERT_EQ(photo.height, 61u);
    EXPECT_EQ(photo.resolution, 300u);
    double error = 0;
    // Both samples are promoted to int before the subtraction, so a difference can be negative and
    // abs sees its true size. Divided by the number of samples, the sum is the mean error per
    // sample.
    for (std::size_t i = 0; i < image.rgb.size(); ++i) error += std::abs(photo.pixels[i] - image.rgb[i]);
    error /= static_cast<double>(image.rgb.size());
    const long size = static_cast<long>(FileBytes(path).size());
    EXPECT_LT(error, previousError) << quality;
    EXPECT_GT(size, previousSize) << quality;
    previousError = error;
    previousSize = size;
  }
}

#ifdef IS_WITH_JPEG_TIFF
// Kinds of TIFF file that libtiff's RGBA reader decodes (here a palette
// page) are read a strip or a row of tiles at a time: every pixel gets the
// colour of its index, whatever the blocks.
TEST(TiffFilesTest, PalettePagesInStripsAndTiles) {
  const std::string dir = ScratchDir("stitch_tiff_palette");
  const std::uint32_t width = 37, height = 23;
  std::vector<std::uint16_t> red(256), green(256), blue(256);
  for (int i = 0; i < 256; ++i) {
    // TIFF colour maps hold 16-bit values. Multiplying by 257 spreads 0 to 255 over 0 to 65535 and
    // puts the same byte in both halves, so reducing to 8 bits gives i back exactly. Green runs
    // the other way and blue at half speed, so swapped channels are noticed.
    red[i] = static_cast<std::uint16_t>(i * 257);
    green[i] = static_cast<std::uint16_t>((255 - i) * 257);
    blue[i] = static_cast<std::uint16_t>(i / 2 * 257);
  }
  // The index wraps at 256: at x = 36, y = 22 the sum is 252 + 286 = 538, which becomes 26. The
  // different steps across and down make a shifted or exchanged block show up as wrong colours.
  const auto index = [](std::uint32_t x, std::uint32_t y) { return static_cast<std::uint8_t>(x * 7 + y * 13); };
  for (const bool tiled : {false, true}) {
    const std::string path = dir + (tiled ? "/tiled.tif" : "/strips.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // libtiff takes the length of the three arrays from the bits per sample, here 2^8 = 256
    // entries, so that field has to be set before this one.
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    if (tiled) {
      TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
      TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
      // A tile is always written whole, even where it reaches over the edge. With 16 x 16 tiles
      // the 37 x 23 page needs three across and two down; the last column has 5 columns of picture
      // and the lower row 7 rows, and the rest is padding that the reader must leave out.
      std::vector<std::uint8_t> tile(16 * 16);
      for (std::uint32_t y0 = 0; y0 < height; y0 += 16) {
        for (std::uint32_t x0 = 0; x0 < width; x0 += 16) {
          for (std::uint32_t y = 0; y < 16; ++y)
            for (std::uint32_t x = 0; x < 16; ++x) tile[y * 16 + x] = index(x0 + x, y0 + y);
          ASSERT_GE(TIFFWriteTile(tiff, tile.data(), x0, y0, 0, 0), 0);
        }
      }
    } else {
      // 23 rows in strips of 5 make five strips, the last with only 3 rows, so the reader also
      // meets a short block here.
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 5);
      std::vector<std::uint8_t> row(width);
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) row[x] = index(x, y);
        ASSERT_GE(TIFFWriteScanline(tiff, row.data(), y, 0), 0);
      }
    }
    // Closing writes out the remaining data and the directory, so the file can be read only after
    // this.
    TIFFClose(tiff);

    Photo photo;
    std::vector<std::string> warnings;
    ASSERT_EQ(ReadTiff(path, &photo, &warnings), "") << path;
    ASSERT_EQ(photo.width, width);
    ASSERT_EQ(photo.height, height);
    ASSERT_EQ(photo.channels, 3);
    // Wrong pixels are counted and checked once, so a broken reader gives one failure with a
    // number and not up to 851 of them.
    int wrong = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const int i = index(x, y);
        const std::uint8_t* p = &photo.pixels[(y * width + x) * 3];
        // Index 26, for example, must come back as red 26, green 229 and blue 13.
        if (p[0] != i || p[1] != 255 - i || p[2] != i / 2) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << path;
  }
}
#endif

TEST(MosaicFilesTest, SaysWhyAWriteFails) {
  // On Linux, /dev/full can be opened like a file but refuses each write as if the disk were full.
  // Where it does not exist the test is skipped.
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (!full) GTEST_SKIP() << "no /dev/full";
  std::fclose(full);
  const RgbImage image = TexturedImage(300, 200, 4);
  const BitmapData mosaic = MosaicOf(image, 300);
  // Every format notices the failing stream; JPEG says why in its own
  // words, PNG and TIFF leave that to the stream's error.
  const std::pair<MosaicFormat, const char*> cases[] = {
      {MosaicFormat::kPng, ""}, {MosaicFormat::kJpeg, "Output file write error"}, {MosaicFormat::kTiff, ""}};
  for (const auto& c : cases) {
    if (c.first != MosaicFormat::kPng && !HaveJpegTiff()) continue;
    std::FILE* stream = std::fopen("/dev/full", "wb");
    ASSERT_NE(stream, nullptr);
    std::string reason;
    testing::internal::CaptureStderr();
    // A small file may still sit whole in the stream's buffer when WriteMosaic returns, with no
    // write tried yet. The flush forces it out, so a failure counts whether the writer saw it or
    // it shows only here.
    const bool written = WriteMosaic(stream, &mosaic, c.first, 0, 92, &reason) &&
                         std::fflush(stream) == 0 && !std::ferror(stream);
    // The capture is ended on each pass, as googletest allows only one at a time. The text is
    // dropped; it is captured only to keep expected complaints out of the test's output.
    testing::internal::GetCapturedStderr();
    std::fclose(stream);
    EXPECT_FALSE(written) << static_cast<int>(c.first);
    // Only the beginning is compared, so words that follow the expected ones do not matter.
    EXPECT_EQ(reason.compare(0, std::strlen(c.second), c.second), 0) << reason;
  }
}

// The result is the signature and one IHDR chunk, 33 bytes with no image data after them, which is
// as much as ProbePngHeader needs. The values are not checked here, so impossible headers can be
// made as well.
std::vector<std::uint8_t> PngHeader(std::uint32_t width, std::uint32_t height, int depth, int type) {
  std::vector<std::uint8_t> header = fixtures::Signature();
  fixtures::PutChunk(header, "IHDR", fixtures::Ihdr(width, height, depth, type));
  return header;
}

}  // namespace
