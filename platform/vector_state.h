// The processor's vector registers after code built for wider vectors than
// ours.
#pragma once

// Ends the use of the upper halves of the AVX registers (VZEROUPPER) on a
// processor that has them, and does nothing on any other. A library routine
// built for AVX or AVX-512 that returns without it (ISA-L's inflate does)
// leaves them in use, and every SSE instruction of ours on that thread then
// waits on them: the composition's SSE2 kernels ran at half speed after a
// source was inflated so. Call it on the thread that ran such a routine,
// after it returns.
void ReleaseUpperVectorState();
