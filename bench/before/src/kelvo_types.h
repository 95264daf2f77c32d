// kelvo_types.h: argument conversions of the generated wrappers.
//
// Rcpp's attribute mechanism includes this header at the top of
// RcppExports.cpp, so what it declares applies to every exported routine.
// The conversions are Rcpp's own (same accepted types, same coercions, same
// messages, same order), with three additions:
//
// - R's coercion and the expansion of an ALTREP vector (a compact sequence
//   such as 1:n) run under R's unwind protection. A coercion warning ("NAs
//   introduced by coercion to integer range", "imaginary parts discarded in
//   coercion") that R turns into an error or a non-local exit
//   (options(warn = 2), tryCatch(warning = ...)), and a failed allocation,
//   then unwind the C++ frames of the call, releasing the arguments already
//   converted, instead of jumping over them.
// - A matrix argument must have dimensions that fit its length. R never
//   makes any other, but unserialize() restores a "dim" attribute as it was
//   written; the kernels index through the dimensions, so such an argument
//   is refused with R's own message.
// - An Armadillo view counts elements in 32-bit words, and RcppArmadillo
//   passes the R length to the view constructor unchecked: a vector (or
//   matrix) of 2^32 elements or more would silently become a view of its
//   first (length mod 2^32) elements. The views here refuse it with
//   Armadillo's own size error.

#ifndef KELVO_TYPES_H
#define KELVO_TYPES_H

#include <RcppArmadillo.h>

#include <stdexcept>
#include <string>

namespace kelvo {

// x coerced to storage type RTYPE as Rcpp coerces (R's coercion, for the
// atomic types only; any other type is left for Rcpp to refuse with its
// message), with its elements made addressable, all under unwind
// protection.
template <int RTYPE>
inline SEXP protected_cast(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP:
      break;
    default:
      return x;
  }
  if (TYPEOF(x) == RTYPE && !ALTREP(x)) return x;  // used in place
  return Rcpp::unwindProtect([x]() -> SEXP {
    SEXP y = TYPEOF(x) == RTYPE ? x : Rf_coerceVector(x, RTYPE);
    PROTECT(y);
    // expands an ALTREP vector now rather than in Rcpp's constructor
    if (RTYPE == REALSXP) (void)REAL(y);
    else if (RTYPE == INTSXP) (void)INTEGER(y);
    else if (RTYPE == LGLSXP) (void)LOGICAL(y);
    UNPROTECT(1);
    return y;
  });
}

// Refuses a matrix whose dimensions do not fit its length (R's message).
inline void check_dims(SEXP x) {
  const int* d = INTEGER(Rf_getAttrib(x, R_DimSymbol));  // length 2: a matrix
  if (d[0] < 0 || d[1] < 0)
    throw std::invalid_argument("the dims contain missing or negative values");
  const long long product = (long long)d[0] * (long long)d[1];
  if (product != (long long)Rf_xlength(x))
    throw std::invalid_argument(
        "dims [product " + std::to_string(product) +
        "] do not match the length of object [" +
        std::to_string((long long)Rf_xlength(x)) + "]");
}

inline arma::uword arma_size(R_xlen_t n) {
  if ((unsigned long long)n > (unsigned long long)ARMA_MAX_UWORD)
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  return (arma::uword)n;
}

// Rcpp vector by constant reference.
template <int RTYPE>
class VectorParameter {
 public:
  explicit VectorParameter(SEXP x) : v_(protected_cast<RTYPE>(x)) {}
  inline operator const Rcpp::Vector<RTYPE>&() { return v_; }

 private:
  Rcpp::Vector<RTYPE> v_;
};

// Rcpp vector by value: converted when the routine is called, after every
// argument taken by reference, as Rcpp does.
template <int RTYPE>
class ValueVectorParameter {
 public:
  explicit ValueVectorParameter(SEXP x) : x_(x) {}
  inline operator Rcpp::Vector<RTYPE>() {
    return Rcpp::Vector<RTYPE>(protected_cast<RTYPE>(x_));
  }

 private:
  SEXP x_;
};

// Rcpp matrix by constant reference: R's matrix test ("Not a matrix."),
// then dimensions that fit the length.
template <int RTYPE>
class MatrixParameter {
 public:
  explicit MatrixParameter(SEXP x) : m_(protected_cast<RTYPE>(x)) {
    check_dims(m_);
  }
  inline operator const Rcpp::Matrix<RTYPE>&() { return m_; }
  const Rcpp::Matrix<RTYPE>& get() const { return m_; }

 private:
  Rcpp::Matrix<RTYPE> m_;
};

// Scalar (int, double, bool), converted when the routine is called, as
// Rcpp does: exactly one element, coerced to the storage type, read; a
// logical NA is true.
template <typename T, int RTYPE>
class ScalarParameter {
 public:
  explicit ScalarParameter(SEXP x) : x_(x) {}
  inline operator T() {
    const R_xlen_t n = Rf_xlength(x_);  // Rf_length() fails on a long vector
    if (n != 1)
      throw Rcpp::not_compatible("Expecting a single value: [extent=%i].",
                                 (long long)n);
    return Rcpp::as<T>(protected_cast<RTYPE>(x_));
  }

 private:
  SEXP x_;
};

// Armadillo column vector: a view over the R vector's own storage.
class ColViewParameter {
 public:
  explicit ColViewParameter(SEXP x)
      : v_(protected_cast<REALSXP>(x)),
        vec_(v_.begin(), arma_size(v_.size()), false) {}

  inline operator const arma::colvec&() { return vec_; }

 private:
  Rcpp::NumericVector v_;  // keeps a coerced copy alive for the call
  arma::colvec vec_;
};

// Armadillo matrix: a view over the R matrix's own storage.
class MatViewParameter {
 public:
  explicit MatViewParameter(SEXP x)
      : m_(x),
        mat_(const_cast<double*>(m_.get().begin()),
             (arma::uword)m_.get().nrow(), (arma::uword)m_.get().ncol(),
             false) {
    arma_size(m_.get().size());
  }

  inline operator const arma::mat&() { return mat_; }

 private:
  MatrixParameter<REALSXP> m_;
  arma::mat mat_;
};

}  // namespace kelvo

namespace Rcpp {

// An Armadillo column vector returned to R: a numeric matrix with "dim"
// (length, 1) and no other attribute, as RcppArmadillo makes it, but
// allocated under unwind protection, so that an allocation failure does
// not jump over the wrapper's frame (which owns the vector's memory and
// the converted arguments). Preferred to RcppArmadillo's template.
inline SEXP wrap(const arma::Col<double>& v) {
  const R_xlen_t n = (R_xlen_t)v.n_elem;
  const double* src = v.memptr();
  return Rcpp::unwindProtect([n, src]() -> SEXP {
    SEXP x = PROTECT(Rf_allocVector(REALSXP, n));
    double* px = REAL(x);
    for (R_xlen_t i = 0; i < n; ++i) px[i] = src[i];
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = (int)n;
    INTEGER(dim)[1] = 1;
    Rf_setAttrib(x, R_DimSymbol, dim);
    UNPROTECT(2);
    return x;
  });
}

namespace traits {

template <>
struct input_parameter<const Rcpp::IntegerVector&> {
  typedef kelvo::VectorParameter<INTSXP> type;
};
template <>
struct input_parameter<const Rcpp::NumericVector&> {
  typedef kelvo::VectorParameter<REALSXP> type;
};
template <>
struct input_parameter<Rcpp::NumericVector> {
  typedef kelvo::ValueVectorParameter<REALSXP> type;
};
template <>
struct input_parameter<const Rcpp::IntegerMatrix&> {
  typedef kelvo::MatrixParameter<INTSXP> type;
};
template <>
struct input_parameter<const Rcpp::NumericMatrix&> {
  typedef kelvo::MatrixParameter<REALSXP> type;
};
template <>
struct input_parameter<int> {
  typedef kelvo::ScalarParameter<int, INTSXP> type;
};
template <>
struct input_parameter<double> {
  typedef kelvo::ScalarParameter<double, REALSXP> type;
};
template <>
struct input_parameter<bool> {
  typedef kelvo::ScalarParameter<bool, LGLSXP> type;
};
template <>
struct input_parameter<const arma::Col<double>&> {
  typedef kelvo::ColViewParameter type;
};
template <>
struct input_parameter<const arma::Mat<double>&> {
  typedef kelvo::MatViewParameter type;
};

}  // namespace traits
}  // namespace Rcpp

#endif
