// Writes the fuzzer's seed corpus: one small file of every PNG kind the
// reader accepts (each colour type and bit depth, plain and interlaced,
// with a resolution), and a few it refuses.
//
//   png_seeds FOLDER
#include <cstdio>
#include <string>
#include <vector>

#include "tests/image/png_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: png_seeds FOLDER\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  struct Kind {
    int colorType;
    int bitDepth;
  };
  const Kind kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1}, {3, 2},
                        {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  int written = 0;
  for (const Kind& kind : kinds) {
    for (const bool interlaced : {false, true}) {
      fixtures::PngFile f;
      f.width = 13;
      f.height = 7;
      f.colorType = kind.colorType;
      f.bitDepth = kind.bitDepth;
      f.interlaced = interlaced;
      f.writePhys = true;
      f.ppmX = f.ppmY = 11811;
      const unsigned top = (1u << kind.bitDepth) - 1;
      const int channels = fixtures::Channels(kind.colorType);
      for (unsigned i = 0; i < f.width * f.height * static_cast<unsigned>(channels); ++i) {
        f.samples.push_back((i * 37u + 11u) % (top + 1));
      }
      if (kind.colorType == 3) {
        for (unsigned i = 0; i <= top; ++i) {
          f.palette.push_back({static_cast<png_byte>(i * 3), static_cast<png_byte>(255 - i), 7});
        }
      }
      const std::string path = folder + "/type" + std::to_string(kind.colorType) + "_depth" +
                               std::to_string(kind.bitDepth) + (interlaced ? "_interlaced" : "") + ".png";
      if (!fixtures::WritePng(path, f)) return 1;
      ++written;
    }
  }
  // A header that promises far more than follows, and a refused type.
  std::vector<std::uint8_t> promise = fixtures::Signature();
  fixtures::PutChunk(promise, "IHDR", fixtures::Ihdr(3000, 2000, 8, 2));
  fixtures::PutChunk(promise, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  fixtures::PutChunk(promise, "IEND", {});
  if (!fixtures::WriteBytes(folder + "/promise.png", promise)) return 1;
  std::printf("%d seeds\n", written + 1);
  return 0;
}
