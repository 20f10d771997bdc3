// The free blocks of this 32-bit process's address space, for the
// benchmark of the largest job (scripts/bench-windows.sh): the largest
// blocks that can be reserved, one after the other, once the plug-in is
// loaded as a host loads it. The largest is the most a single allocation
// of the job can have: its canvas, of 4 bytes a pixel.
//
//   address_space PLUGIN.dll
//
// Prints "largest blocks (MiB): A B C ..." for every block of at least
// 16 MiB, largest first. Under Wine the map that VirtualQuery gives shows
// areas the allocator can still hand out as reserved, so the blocks are
// found by reserving them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

constexpr SIZE_T kMiB = 1u << 20;

// The largest block that can be reserved now, to the MiB; 0 for none.
SIZE_T LargestReservable() {
  SIZE_T low = 0, high = 4096 * kMiB - 1;
  while (high - low > kMiB) {
    const SIZE_T mid = low + (high - low) / 2;
    void* block = VirtualAlloc(nullptr, mid, MEM_RESERVE, PAGE_NOACCESS);
    if (block) {
      VirtualFree(block, 0, MEM_RELEASE);
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: address_space PLUGIN.dll\n");
    return 2;
  }
  if (!LoadLibraryA(argv[1])) {
    std::fprintf(stderr, "address_space: cannot load %s (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  std::vector<void*> held;
  std::printf("largest blocks (MiB):");
  for (;;) {
    const SIZE_T size = LargestReservable();
    if (size < 16 * kMiB) break;
    void* block = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    if (!block) break;
    held.push_back(block);
    std::printf(" %lu", static_cast<unsigned long>(size / kMiB));
  }
  std::printf("\n");
  for (void* block : held) VirtualFree(block, 0, MEM_RELEASE);
  return 0;
}
