// Compares two PNG files by what they hold rather than by their bytes: the
// same chunks in the same order with the same data, the image data aside,
// and the same rows once decoded. For files that two deflate programs made
// from one picture (stitch's level 1 through ISA-L on Linux, through zlib
// in the Windows build).
//
//   png_content A.png B.png    exit 0 when the same, 1 (with a line) when not, 2 when unreadable
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> ReadFile(const char* path, bool* ok) {
  std::vector<unsigned char> bytes;
  std::FILE* file = std::fopen(path, "rb");
  *ok = file != nullptr;
  if (!file) return bytes;
  unsigned char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(file);
  return bytes;
}

std::uint32_t BigEndian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Every chunk but IDAT, as type and data, in file order; false for a file
// that is no sequence of whole chunks after the signature.
bool OtherChunks(const std::vector<unsigned char>& file, std::vector<std::string>* chunks) {
  static const unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return false;
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::uint32_t length = BigEndian(&file[at]);
    if (length > file.size() - at - 12) return false;
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    if (type != "IDAT") chunks->push_back(type + std::string(reinterpret_cast<const char*>(&file[at + 8]), length));
    at += 12 + length;
    if (type == "IEND") return true;
  }
  return false;
}

// The rows as stored, without transformations.
bool DecodedRows(const char* path, std::vector<unsigned char>* rows) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = info != nullptr;
  if (ok && setjmp(png_jmpbuf(png))) ok = false;
  if (ok) {
    png_init_io(png, file);
    png_read_info(png, info);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    rows->assign(rowBytes * height, 0);
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) {
        png_bytep row = rows->data() + rowBytes * y;
        png_read_row(png, row, nullptr);
      }
    }
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: png_content A.png B.png\n");
    return 2;
  }
  bool readA = false, readB = false;
  const std::vector<unsigned char> a = ReadFile(argv[1], &readA), b = ReadFile(argv[2], &readB);
  std::vector<std::string> chunksA, chunksB;
  std::vector<unsigned char> rowsA, rowsB;
  if (!readA || !readB || !OtherChunks(a, &chunksA) || !OtherChunks(b, &chunksB) ||
      !DecodedRows(argv[1], &rowsA) || !DecodedRows(argv[2], &rowsB)) {
    std::fprintf(stderr, "png_content: cannot read %s or %s as PNG files\n", argv[1], argv[2]);
    return 2;
  }
  if (chunksA != chunksB) {
    std::printf("the chunks other than the image data differ\n");
    return 1;
  }
  if (rowsA != rowsB) {
    std::printf("the pixels differ\n");
    return 1;
  }
  return 0;
}
