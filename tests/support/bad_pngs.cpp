// Writes the files of the bad-input tests into a folder: three good
// overlapping crops, copies of them under names that are no UTF-8, and
// sources that must fail: empty, text, truncated, a broken CRC, a header
// of 100000 x 100000 pixels, a 2000 x 2000 compression bomb, and a gray
// picture of the crops' size to replace one of them during a job.
//
//   bad_pngs FOLDER
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/image/png_fixtures.h"
#include "tests/support/test_images.h"

namespace {

bool WriteText(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// A gray picture of zeros whose rows are deflated into one small IDAT.
std::vector<std::uint8_t> Bomb(std::uint32_t side) {
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(side + 1) * side, 0);
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9);
  packed.resize(packedSize);
  std::vector<std::uint8_t> bytes = fixtures::Signature();
  fixtures::PutChunk(bytes, "IHDR", fixtures::Ihdr(side, side, 8, PNG_COLOR_TYPE_GRAY));
  fixtures::PutChunk(bytes, "IDAT", packed);
  fixtures::PutChunk(bytes, "IEND", {});
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bad_pngs FOLDER\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  const RgbImage scene = TexturedImage(240, 80, 5);
  for (int i = 0; i < 3; ++i) {
    const RgbImage crop = Crop(scene, 60 * i, 0, 100, 80);
    ok = ok && WriteRgbPng(dir + "/good" + std::to_string(i + 1) + ".png", crop, 150);
#ifndef _WIN32
    // Names as bytes, no UTF-8: a POSIX case (Windows names are UTF-16).
    ok = ok && WriteRgbPng(dir + "/caf\xe9-" + std::to_string(i + 1) + "-\xff.png", crop, 150);
#endif
  }
  const std::vector<std::uint8_t> good = fixtures::ReadBytes(dir + "/good1.png");
  ok = ok && WriteText(dir + "/empty.png", "");
  ok = ok && WriteText(dir + "/text.png", "This is a text file, not a picture.\n");
  ok = ok && fixtures::WriteBytes(dir + "/truncated.png",
                                  std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2));
  std::vector<std::uint8_t> badCrc = good;
  badCrc[8 + 8 + 13] ^= 0x55;  // the IHDR chunk's CRC
  ok = ok && fixtures::WriteBytes(dir + "/badcrc.png", badCrc);
  std::vector<std::uint8_t> huge = fixtures::Signature();
  fixtures::PutChunk(huge, "IHDR", fixtures::Ihdr(100000, 100000, 8, PNG_COLOR_TYPE_RGB));
  fixtures::PutChunk(huge, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  fixtures::PutChunk(huge, "IEND", {});
  ok = ok && fixtures::WriteBytes(dir + "/huge.png", huge);
  ok = ok && fixtures::WriteBytes(dir + "/bomb.png", Bomb(2000));
  fixtures::PngFile gray;
  gray.width = 100;
  gray.height = 80;
  gray.samples.assign(100 * 80, 128);
  ok = ok && fixtures::WritePng(dir + "/gray.png", gray);
  if (!ok) {
    std::fputs("bad_pngs: cannot write the files\n", stderr);
    return 1;
  }
  return 0;
}
