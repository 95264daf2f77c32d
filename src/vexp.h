// vexp.h: the exponential of an array of doubles, several at a time.
//
// exp(x) = 2^k exp(r), with k the integer nearest x / log(2) and r = x - k
// log(2) in [-log(2) / 2, log(2) / 2] (Cody and Waite: log(2) in two parts,
// the first short enough that k times it is exact), exp(r) from its Taylor
// polynomial of degree 13 (truncation below 2^-57 relative), and 2^k
// applied in two halves, each a power of two that a double holds, so that
// a result in the subnormal range is rounded once and an overflow gives
// Inf. Arguments are clamped to [-746, 710] first, outside of which the
// result is 0 or Inf anyway; NaN stays NaN. Accurate to about 1 ulp over
// the whole range (std::exp is accurate to about half an ulp), so results
// may differ from std::exp's in the last bit. Every element gets the same
// operations wherever it lies in the array, so the result of an element
// depends on its argument alone.
//
// The vector code is compiled once for the baseline of the target (SSE2 on
// x86-64, NEON on arm64) and, on x86-64, also for AVX2 with FMA and for
// AVX-512, the widest the processor supports chosen when the library is
// loaded. Compilers without GCC's vector extensions call std::exp.

#ifndef KELVO_VEXP_H
#define KELVO_VEXP_H

#include <cstddef>

namespace kelvo {

// y[i] = exp(x[i]) for 0 <= i < n; y may be x (in place), otherwise the
// arrays must not overlap.
void vexp(const double* x, double* y, std::ptrdiff_t n);

}  // namespace kelvo

#endif
