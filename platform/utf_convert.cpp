// UTF-8 <-> UTF-16 conversion written out by hand, on every platform, so a
// path converts to the same text everywhere (system converters disagree on
// ill-formed input). It behaves like the Windows code page 65001
// conversion without the strict flag: every ill-formed piece
// of UTF-8 (a stray continuation byte, a lead byte that can never start a
// sequence, a truncated sequence, an overlong form, an encoded surrogate or a
// value above U+10FFFF) becomes one U+FFFD per maximal ill-formed subpart,
// and an unpaired UTF-16 surrogate becomes U+FFFD in UTF-8.
#include "platform/platform.h"

#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

std::string Utf16ToUtf8(const char16_t* text, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        const char32_t low = text[i + 1];
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
      } else {
        AppendUtf8(out, kReplacement);
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::string WideToUtf8(const char16_t* text) {
  if (!text) return std::string();
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  return Utf16ToUtf8(text, length);
}

std::string WideToUtf8(const std::u16string& text) { return Utf16ToUtf8(text.data(), text.size()); }

std::u16string Utf8ToWide(const std::string& text) {
  // The input counts as a terminated string: conversion stops at the first
  // zero byte.
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.c_str());
  const std::size_t length = std::strlen(text.c_str());
  std::u16string out;
  out.reserve(length);
  std::size_t i = 0;
  while (i < length) {
    const unsigned lead = s[i];
    if (lead < 0x80) {
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    // Number of continuation bytes and the allowed range of the first one
    // (the narrowed ranges exclude overlongs, surrogates and values above
    // U+10FFFF).
    int more = 0;
    unsigned low = 0x80, high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      value = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      value = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += static_cast<char16_t>(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < more; ++k, ++j) {
      const unsigned lo = k == 0 ? low : 0x80u;
      const unsigned hi = k == 0 ? high : 0xBFu;
      if (j >= length || s[j] < lo || s[j] > hi) {
        complete = false;
        break;
      }
      value = (value << 6) | (s[j] & 0x3F);
    }
    if (complete) {
      AppendUtf16(out, value);
    } else {
      // The well-formed prefix is one replacement; the offending byte starts
      // over.
      out += static_cast<char16_t>(kReplacement);
    }
    i = j;
  }
  return out;
}
