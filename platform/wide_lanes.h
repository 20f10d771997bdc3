// Wider vector instructions chosen at run time. The build targets its
// processor family's baseline (SSE2 on x86); on x86-64 Linux a few hot
// kernels have a second version compiled for AVX (eight float lanes) or
// AVX2 (sixteen 16-bit integer lanes), used where the processor and the
// system support it. A wide version computes every lane with the same
// operations in the same order as the baseline version (or, on integers,
// the same exact sums), so the results are the same bits on every
// processor; only the speed differs. Fused multiply-adds are never
// enabled: they round once where the baseline rounds twice.
//
// Every other build stays on the baseline, the 32-bit Windows DLL among
// them: its stack is not kept 32-byte aligned, which 256-bit registers
// spilled to it would need.
#pragma once

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define IS_WIDE_LANES 1
#else
#define IS_WIDE_LANES 0
#endif

// Whether the AVX versions run: the processor and the system support them
// (asked once) and a test has not turned them off.
bool AvxLanes();
// The same for AVX2.
bool Avx2Lanes();

// Ends the use of the upper halves of the AVX registers (VZEROUPPER) where
// the processor has them; nothing elsewhere. A library routine built for
// AVX or AVX-512 that returns without it (ISA-L's do) leaves them in use,
// and every SSE instruction of ours on that thread then waits on them: the
// composition's SSE2 kernels ran at half speed after a source was inflated
// so. Called on the thread that ran such a routine, after it returns; the
// test knob below does not turn it off.
void ReleaseUpperVectorState();

// Tests only: false keeps every kernel on its baseline version, so that a
// test can compare both versions bit for bit; true gives the processor's
// choice back. Set it while no job runs.
void SetWideLanesForTests(bool allowed);
