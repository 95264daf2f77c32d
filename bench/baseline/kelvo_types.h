// kelvo_types.h: argument conversions of the generated wrappers.
//
// Rcpp's attribute mechanism includes this header at the top of
// RcppExports.cpp, so what it declares applies to every exported routine.
//
// An Armadillo column vector parameter is a view over the R vector's own
// storage (no copy). Armadillo counts elements in 32-bit words here, and
// RcppArmadillo's conversion passes the R length to the view constructor
// unchecked: a vector of 2^32 elements or more would silently become a view
// of its first (length mod 2^32) elements. This conversion builds the same
// view but refuses such a vector with Armadillo's own size error. (A matrix
// needs no such check: its dimensions are R integers, and Armadillo refuses
// to copy a view whose element count overflows.)

#ifndef KELVO_BASE_TYPES_H
#define KELVO_BASE_TYPES_H

#include <RcppArmadillo.h>

#include <stdexcept>

namespace kelvo_base {

class ColViewParameter {
 public:
  explicit ColViewParameter(SEXP x)
      : v_(x), vec_(v_.begin(), checked_length(v_.size()), false) {}

  inline operator const arma::colvec&() { return vec_; }

 private:
  static arma::uword checked_length(R_xlen_t n) {
    if ((unsigned long long)n > (unsigned long long)ARMA_MAX_UWORD)
      throw std::logic_error(
          "Mat::init(): requested size is too large; suggest to enable "
          "ARMA_64BIT_WORD");
    return (arma::uword)n;
  }

  Rcpp::NumericVector v_;  // keeps a coerced copy alive for the call
  arma::colvec vec_;
};

}  // namespace kelvo_base

namespace Rcpp {
namespace traits {

template <>
struct input_parameter<const arma::Col<double>&> {
  typedef kelvo_base::ColViewParameter type;
};

}  // namespace traits
}  // namespace Rcpp

#endif
