// vexp.cpp: the array exponential of vexp.h, its copies for the vector
// units of x86-64 and the choice among them.

#include <Rcpp.h>

#include "vexp.h"

#include <cmath>
#include <cstring>
#include <string>

namespace kelvo {
namespace {

typedef void (*vexp_fn)(const double*, double*, std::ptrdiff_t);

// std::exp element by element: the reference, and the whole of vexp() for
// compilers without vector extensions.
void vexp_libm(const double* x, double* y, std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
}

#if defined(__GNUC__)
#define KELVO_VEXP_VEC 1
#define KELVO_VEXP_INLINE inline __attribute__((always_inline))

// The constants of the reduction: 1 / log(2); 1.5 * 2^52, whose addition
// rounds x / log(2) to an integer held in the low bits of the sum; log(2)
// as ln2_hi (32 significant bits, so that k ln2_hi is exact for |k| < 2^21)
// plus ln2_lo.
const double inv_ln2 = 1.4426950408889634;
const double shifter = 6755399441055744.0;
const double ln2_hi = 6.93147180369123816490e-01;
const double ln2_lo = 1.90821492927058770002e-10;
// The arguments are clamped to [lo_arg, hi_arg]: exp(-746) rounds to 0 and
// exp(710) overflows, as does everything beyond.
const double lo_arg = -746.0;
const double hi_arg = 710.0;

// x = b where the comparison mask m is set, else x (element by element).
#define KELVO_VEXP_SET_WHERE(x, m, b) x = (V)(((I)(b) & (m)) | ((I)(x) & ~(m)))

// x = exp(x), element by element (V: W doubles, I: W signed and U: W
// unsigned 64-bit integers). No wide vector is passed or returned by value,
// outside the code compiled for it.
template <typename V, typename I, typename U>
KELVO_VEXP_INLINE void exp_lanes(V& x) {
  V zero;
  std::memset(&zero, 0, sizeof zero);
  KELVO_VEXP_SET_WHERE(x, x > hi_arg, zero + hi_arg);
  KELVO_VEXP_SET_WHERE(x, x < lo_arg, zero + lo_arg);  // NaN stays NaN
  V kd = x * inv_ln2 + shifter;
  const I k = (I)kd - (I)(zero + shifter);
  kd = kd - shifter;
  V r = x - kd * ln2_hi;
  r = r - kd * ln2_lo;
  // exp(r) - 1 - r = r^2 (1/2! + r/3! + ... + r^11/13!)
  V p = zero + 1.6059043836821613e-10;  // 1/13!
  p = p * r + 2.0876756987868100e-09;   // 1/12!
  p = p * r + 2.5052108385441720e-08;   // 1/11!
  p = p * r + 2.7557319223985893e-07;   // 1/10!
  p = p * r + 2.7557319223985888e-06;   // 1/9!
  p = p * r + 2.4801587301587302e-05;   // 1/8!
  p = p * r + 1.9841269841269841e-04;   // 1/7!
  p = p * r + 1.3888888888888889e-03;   // 1/6!
  p = p * r + 8.3333333333333332e-03;   // 1/5!
  p = p * r + 4.1666666666666664e-02;   // 1/4!
  p = p * r + 1.6666666666666666e-01;   // 1/3!
  p = p * r + 0.5;
  p = (zero + 1.0) + (r + (r * r) * p);
  // 2^k = 2^k1 2^k2 with k1 = floor(k / 2) and k2 = k - k1, both within
  // [-538, 512]: p 2^k1 is exact, and the product with 2^k2 is rounded once
  // (subnormal results) or overflows.
  const I k1 = k >> 1;
  const I k2 = k - k1;
  const V s1 = (V)((U)(k1 + 1023) << 52);
  const V s2 = (V)((U)(k2 + 1023) << 52);
  x = (p * s1) * s2;
}

// y = exp(x) for n elements, W at a time; the last W or fewer through a
// zero-padded copy.
template <typename V, typename I, typename U, int W>
KELVO_VEXP_INLINE void exp_array(const double* x, double* y, std::ptrdiff_t n) {
  std::ptrdiff_t i = 0;
  for (; i + W <= n; i += W) {
    V v;
    std::memcpy(&v, x + i, sizeof v);
    exp_lanes<V, I, U>(v);
    std::memcpy(y + i, &v, sizeof v);
  }
  if (i < n) {
    double buf[W];
    const std::ptrdiff_t m = n - i;
    for (int e = 0; e < W; ++e) buf[e] = e < m ? x[i + e] : 0.0;
    V v;
    std::memcpy(&v, buf, sizeof v);
    exp_lanes<V, I, U>(v);
    std::memcpy(buf, &v, sizeof v);
    for (std::ptrdiff_t e = 0; e < m; ++e) y[i + e] = buf[e];
  }
}

typedef double v2d __attribute__((vector_size(16)));
typedef long long v2i __attribute__((vector_size(16)));
typedef unsigned long long v2u __attribute__((vector_size(16)));

void vexp_base(const double* x, double* y, std::ptrdiff_t n) {
  exp_array<v2d, v2i, v2u, 2>(x, y, n);
}

// Copies for AVX2 with FMA and for AVX-512 (left out on Windows, whose
// compilers do not keep wide spills aligned on the stack).
#if defined(__x86_64__) && !defined(_WIN32)
#define KELVO_VEXP_X86 1
typedef double v4d __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));
typedef unsigned long long v4u __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));
typedef long long v8i __attribute__((vector_size(64)));
typedef unsigned long long v8u __attribute__((vector_size(64)));

__attribute__((target("avx2,fma"))) void vexp_avx2(const double* x, double* y, std::ptrdiff_t n) {
  exp_array<v4d, v4i, v4u, 4>(x, y, n);
}
__attribute__((target("avx512f"))) void vexp_avx512(const double* x, double* y, std::ptrdiff_t n) {
  exp_array<v8d, v8i, v8u, 8>(x, y, n);
}

bool cpu_has(const char* what) {
  __builtin_cpu_init();
  if (std::strcmp(what, "avx2") == 0)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (std::strcmp(what, "avx512") == 0) return __builtin_cpu_supports("avx512f");
  return false;
}
#endif
#endif

// The variant by name, or null where this build or processor lacks it.
vexp_fn variant(const std::string& name) {
  if (name == "libm") return vexp_libm;
#ifdef KELVO_VEXP_VEC
  if (name == "base") return vexp_base;
#endif
#ifdef KELVO_VEXP_X86
  if (name == "avx2" && cpu_has("avx2")) return vexp_avx2;
  if (name == "avx512" && cpu_has("avx512")) return vexp_avx512;
#endif
  return nullptr;
}

// The widest variant available, chosen once when the library is loaded.
vexp_fn widest() {
  const char* order[] = {"avx512", "avx2", "base", "libm"};
  for (const char* name : order)
    if (vexp_fn f = variant(name)) return f;
  return vexp_libm;
}

const vexp_fn vexp_chosen = widest();

}  // namespace

void vexp(const double* x, double* y, std::ptrdiff_t n) { vexp_chosen(x, y, n); }

}  // namespace kelvo

//' Array exponential of the compiled passes
//'
//' Internal, for the tests: \code{exp(x)} as the fit's compiled passes form
//' it, by one of the compiled variants.
//'
//' @param x Numeric vector.
//' @param variant "auto" (the one the passes use), "libm" (std::exp),
//'   "base" (the vector code for the baseline processor), "avx2" or
//'   "avx512".
//' @return The numeric vector of exponentials, or \code{NULL} when this
//'   build or processor lacks the variant.
//' @noRd
// [[Rcpp::export]]
SEXP vexp_cpp(const Rcpp::NumericVector& x, const std::string& variant) {
  void (*f)(const double*, double*, std::ptrdiff_t) =
      variant == "auto" ? kelvo::vexp : kelvo::variant(variant);
  if (f == nullptr) {
    if (variant != "libm" && variant != "base" && variant != "avx2" && variant != "avx512")
      Rcpp::stop("vexp_cpp: unknown variant \"%s\"", variant);
    return R_NilValue;
  }
  Rcpp::NumericVector out(x.size());
  f(x.begin(), out.begin(), x.size());
  return out;
}
