// Coverage masks drawn as text for the composition tests, one character per
// pixel: '.' 0, '1' new only, 'n' new ring (2), '_' open (100), 's' seam
// (128), 'f' filled (200), 'o' old ring (254), 'M' mosaic (255).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Pixels are stored row by row without padding. Lookups are not range checked, so x and y must lie
// inside width and height.
struct MaskArt {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;
  std::uint8_t at(int x, int y) const { return bytes[static_cast<size_t>(y) * width + x]; }
};

// Every unlisted character, like '.', becomes 0. Keep this table and the one in CharOfCode in
// step.
inline std::uint8_t CodeOfChar(char c) {
  switch (c) {
    case '1': return 1;
    case 'n': return 2;
    case '_': return 100;
    case 's': return 128;
    case 'f': return 200;
    case 'o': return 254;
    case 'M': return 255;
    default: return 0;
  }
}

// Codes without a letter print as '?', which does not convert back to the same code.
inline char CharOfCode(std::uint8_t v) {
  switch (v) {
    case 0: return '.';
    case 1: return '1';
    case 2: return 'n';
    case 100: return '_';
    case 128: return 's';
    case 200: return 'f';
    case 254: return 'o';
    case 255: return 'M';
    default: return '?';
  }
}

// The first row sets the width, so all rows need equal length. {"1n", "_M"} gives bytes 1, 2, 100,
// 255, and at(0, 1) is 100.
inline MaskArt MaskFromArt(const std::vector<std::string>& rows) {
  MaskArt m;
  m.height = static_cast<int>(rows.size());
  m.width = rows.empty() ? 0 : static_cast<int>(rows[0].size());
  for (const std::string& row : rows)
    for (char c : row) m.bytes.push_back(CodeOfChar(c));
  return m;
}

// Takes a raw pointer, so any mask buffer can be compared with drawn rows.
inline std::vector<std::string> ArtOfMask(const std::uint8_t* bytes, int width, int height) {
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) row += CharOfCode(bytes[static_cast<size_t>(y) * width + x]);
    rows.push_back(row);
  }
  return rows;
}
