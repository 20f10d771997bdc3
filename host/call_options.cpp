#include "host/call_options.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include <lua.hpp>

namespace {

// One field of the table: its name, what it takes as the error line says
// it, the Lua type of its values, and how its value is read (false when
// the value has the wrong type, or is a name the field does not know). A
// new option is one row of kFields.
struct OptionField {
  const char* name;
  const char* takes;
  int type;  // the Lua type of its values
  bool (*read)(lua_State* L, int valueIndex, CallOptions* options);
};

template <bool CallOptions::*Flag>
bool ReadBoolean(lua_State* L, int valueIndex, CallOptions* options) {
  if (lua_type(L, valueIndex) != LUA_TBOOLEAN) return false;
  options->*Flag = lua_toboolean(L, valueIndex) != 0;
  return true;
}

// The crop rule by its name.
bool ReadCropRule(lua_State* L, int valueIndex, CallOptions* options) {
  if (lua_type(L, valueIndex) != LUA_TSTRING) return false;
  std::size_t length = 0;
  const char* name = lua_tolstring(L, valueIndex, &length);
  auto is = [&](const char* word) {
    return std::strlen(word) == length && std::memcmp(word, name, length) == 0;
  };
  if (is("greedy")) {
    options->crop = CropRule::Greedy;
  } else if (is("largest")) {
    options->crop = CropRule::Largest;
  } else {
    return false;
  }
  return true;
}

constexpr OptionField kFields[] = {
    {"refine", "a boolean", LUA_TBOOLEAN, &ReadBoolean<&CallOptions::refine>},
    {"exposure", "a boolean", LUA_TBOOLEAN, &ReadBoolean<&CallOptions::exposure>},
    {"crop", "\"greedy\" or \"largest\"", LUA_TSTRING, &ReadCropRule},
};
constexpr int kFieldCount = static_cast<int>(sizeof kFields / sizeof kFields[0]);

// Up to this many bytes of a key go into an error line.
constexpr std::size_t kShownKeyBytes = 64;

// Writes a key as text for one line: printable ASCII as it is, other bytes
// as \ddd, at most kShownKeyBytes of them, then "...".
void PrintKey(const char* key, std::size_t length) {
  for (std::size_t i = 0; i < length && i < kShownKeyBytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\%03u", c);
    }
  }
  if (length > kShownKeyBytes) std::fputs("...", stderr);
}

int FieldNamed(const char* key, std::size_t length) {
  for (int f = 0; f < kFieldCount; ++f) {
    if (std::strlen(kFields[f].name) == length && std::memcmp(kFields[f].name, key, length) == 0)
      return f;
  }
  return -1;
}

bool ComesBefore(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
  const int order = std::memcmp(a, b, aLength < bLength ? aLength : bLength);
  return order < 0 || (order == 0 && aLength < bLength);
}

}  // namespace

bool ReadCallOptions(lua_State* L, int index, CallOptions* options) {
  if (index < 0) index = lua_gettop(L) + index + 1;
  CallOptions read;
  // The faults of one pass: the first wrong value in field order (with the
  // type it had), the unknown name first in byte order (its bytes stay
  // alive as the table's key), the type of the first key that is no name.
  int wrongField = kFieldCount;
  int wrongType = LUA_TNONE;
  const char* wrongText = nullptr;  // a wrong string value, alive in the table
  std::size_t wrongLength = 0;
  const char* unknown = nullptr;
  std::size_t unknownLength = 0;
  int otherKeyType = LUA_TNONE;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    // Key at -2, value at -1. lua_tolstring would convert a number key in
    // place and upset lua_next: only string keys are read as text.
    if (lua_type(L, -2) == LUA_TSTRING) {
      std::size_t length = 0;
      const char* key = lua_tolstring(L, -2, &length);
      const int field = FieldNamed(key, length);
      if (field < 0) {
        if (!unknown || ComesBefore(key, length, unknown, unknownLength)) {
          unknown = key;
          unknownLength = length;
        }
      } else if (!kFields[field].read(L, -1, &read) && field < wrongField) {
        wrongField = field;
        wrongType = lua_type(L, -1);
        // A string of a field that takes names, but none of them: shown.
        wrongText = wrongType == LUA_TSTRING && kFields[field].type == LUA_TSTRING
                        ? lua_tolstring(L, -1, &wrongLength)
                        : nullptr;
      }
    } else if (otherKeyType == LUA_TNONE) {
      otherKeyType = lua_type(L, -2);
    }
    lua_pop(L, 1);
  }
  if (wrongField < kFieldCount && wrongText != nullptr) {
    std::fprintf(stderr, "Error: option ' %s ' must be %s, not \"", kFields[wrongField].name,
                 kFields[wrongField].takes);
    PrintKey(wrongText, wrongLength);
    std::fputs("\"\n", stderr);
  } else if (wrongField < kFieldCount) {
    std::fprintf(stderr, "Error: option ' %s ' must be %s, not %s\n", kFields[wrongField].name,
                 kFields[wrongField].takes, lua_typename(L, wrongType));
  } else if (unknown) {
    std::fputs("Error: unknown option ' ", stderr);
    PrintKey(unknown, unknownLength);
    std::fputs(" ' (the options are:", stderr);
    for (const OptionField& field : kFields) std::fprintf(stderr, " %s", field.name);
    std::fputs(")\n", stderr);
  } else if (otherKeyType != LUA_TNONE) {
    std::fprintf(stderr, "Error: options are named fields; the table has a %s key\n",
                 lua_typename(L, otherKeyType));
  } else {
    *options = read;
    return true;
  }
  std::fflush(stderr);
  return false;
}
