// gram.h: weighted cross-products of the columns of a persons' design,
// computed in blocks of persons (gram.cpp).
#ifndef KELVO_GRAM_H
#define KELVO_GRAM_H

#include "ordinal.h"

#include <cstring>

namespace kelvo {

// Sums that run over many persons, in vectors of four doubles (on x86-64,
// a copy compiled for AVX is taken where the processor has it).
typedef double vec4d __attribute__((vector_size(32)));

// (memcpy on the vectors: no function outside the code compiled for AVX
// takes or returns a wide vector by value)
#define KELVO_LD4(v, p) std::memcpy(&(v), (p), sizeof(vec4d))
#define KELVO_ST4(p, v) std::memcpy((p), &(v), sizeof(vec4d))

#if defined(__x86_64__) && !defined(_WIN32) && defined(__GNUC__)
#define KELVO_VEC4_AVX 1
inline bool cpu_avx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}
#else
inline bool cpu_avx() { return false; }
#endif

// G (p x p, column-major, both triangles) = A' diag(c) A, where A is the
// N x p matrix whose element (i, a) is X[i * is + a * as] (column-major:
// is = 1, as = N; one row per person in a row: is = p, as = 1) with column
// a taken as (A[, a] - centre[a]) / scale[a] (centre, scale, c null: 0, 1, every
// c_i 1). Threads share the columns; every entry is summed over all
// persons in order, so the result does not depend on the thread count.
// No R API: callable with raw pointers from any driver.
void weighted_gram(double* G, const double* X, R_xlen_t N, R_xlen_t is, R_xlen_t as, R_xlen_t p,
                   const double* c, const double* centre, const double* scale, int threads);

}  // namespace kelvo

#endif
