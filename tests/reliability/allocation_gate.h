// An interposed allocator for the whole test program: malloc, calloc,
// realloc and free (so libpng's and zlib's blocks, the global-memory
// blocks of host bitmaps and the runtime's own) and operator new and
// delete all pass through one gate that counts allocations and can make
// them fail: only the k-th, or every one from the k-th on. Blocks taken
// while the gate is armed are remembered until they are freed, so a test
// can ask what is still held. Allocations of any thread pass the gate;
// Arm, Disarm and the queries belong to one thread while no other allocates.
#pragma once

#include <cstddef>

namespace gate {

enum Mode { kCount, kFailOne, kFailFrom };

// Starts counting from 0 with a fresh record of held blocks; with kFailOne
// or kFailFrom, allocation number k (1-based) fails, or every one from it.
void Arm(Mode mode, long k = 0);
// Stops counting and failing; frees are still recorded.
void Disarm();
// Allocations seen since Arm (failed ones included).
long Count();
// Blocks taken since Arm and not freed yet, and their bytes.
long HeldBlocks();
std::size_t HeldBytes();
// The largest single request since Arm.
std::size_t LargestRequest();

// The allocator behind the gate, for a Lua state that must not be counted.
void* RawRealloc(void* block, std::size_t size);
void RawFree(void* block);

}  // namespace gate
