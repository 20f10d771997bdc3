// Size arithmetic for buffers. Every element and byte count goes through
// these helpers: a block larger than the 32-bit address space is refused on
// every build, so a count never wraps into a short buffer and a 64-bit build
// fails where the 32-bit DLL would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// Largest byte count the plug-in ever asks for.
constexpr std::uint64_t kMaxBlockBytes = 0xFFFFFFFFull;

// count * elementSize when it fits in 32 bits, else 0 with *ok = false.
inline std::uint64_t CheckedBytes(std::uint64_t count, std::uint64_t elementSize, bool* ok) {
  if (elementSize != 0 && count > kMaxBlockBytes / elementSize) {
    *ok = false;
    return 0;
  }
  *ok = true;
  return count * elementSize;
}

// Element count of a w x h (x channels) plane, refusing negative sides.
inline std::uint64_t CheckedCount(long long width, long long height, long long channels, bool* ok) {
  if (width < 0 || height < 0 || channels < 0) {
    *ok = false;
    return 0;
  }
  bool ok1 = false, ok2 = false;
  std::uint64_t a = CheckedBytes(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), &ok1);
  std::uint64_t b = ok1 ? CheckedBytes(a, static_cast<std::uint64_t>(channels), &ok2) : 0;
  *ok = ok1 && ok2;
  return *ok ? b : 0;
}

// new T[count] on the ordinary heap; throws std::bad_alloc (the
// out-of-memory condition the job turns into "Memory error") when the byte
// size does not fit in 32 bits or the heap is exhausted. Freed with delete[].
template <class T>
T* NewArray(std::uint64_t count) {
  bool ok = false;
  CheckedBytes(count, sizeof(T), &ok);
  if (!ok) throw std::bad_alloc();
  return new T[static_cast<std::size_t>(count)];
}

// As NewArray, value-initialised (zero for arithmetic types).
template <class T>
T* NewZeroedArray(std::uint64_t count) {
  bool ok = false;
  CheckedBytes(count, sizeof(T), &ok);
  if (!ok) throw std::bad_alloc();
  return new T[static_cast<std::size_t>(count)]();
}
