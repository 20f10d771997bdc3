// Coverage masks drawn as text for the composition tests, one character per
// pixel: '.' COVER_NONE, '1' COVER_NEW_ONLY, 'n' SIDE_NEW (the new ring), '_'
// OVERLAP_OPEN, 's' SEAM_PATH, 'f' REGION_FILLED, 'o' SIDE_OLD (the old
// ring), 'M' COVER_MOSAIC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compose/coverage_codes.h"

// Pixels are stored row by row without padding. Lookups are not range checked, so x and y must lie
// inside width and height.
struct MaskArt {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;
  std::uint8_t at(int x, int y) const { return bytes[static_cast<size_t>(y) * width + x]; }
};

struct MaskArtLetter {
  char letter;
  CoverageCode code;
};
constexpr MaskArtLetter kMaskArtLetters[] = {
    {'.', COVER_NONE},   {'1', COVER_NEW_ONLY}, {'n', SIDE_NEW}, {'_', OVERLAP_OPEN},
    {'s', SEAM_PATH},    {'f', REGION_FILLED},  {'o', SIDE_OLD}, {'M', COVER_MOSAIC},
};

// The code of a letter; any other character stands for COVER_NONE.
inline std::uint8_t CodeOfChar(char c) {
  for (const MaskArtLetter& l : kMaskArtLetters)
    if (l.letter == c) return l.code;
  return COVER_NONE;
}

// The letter of a code; '?' for a byte that is no coverage code.
inline char CharOfCode(std::uint8_t v) {
  for (const MaskArtLetter& l : kMaskArtLetters)
    if (l.code == v) return l.letter;
  return '?';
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
