// pass_quadrature.cpp: the quadrature check, an accumulator of the pass
// over the persons (person_pass.h).
//
// The pass runs on a refined grid; each coarse grid is a subset of its
// nodes with weights of its own. Person i's marginal likelihood on a coarse
// grid l is sum over its nodes k of u_lk exp(l_ik) phi(theta_k; mu_i,
// sigma_i), with u_lk the coarse weight, and on the refined grid the same
// sum over all nodes with the refined weights v_k. So their ratio is
// S_il = sum_k (u_lk / v_k) w_ik over the coarse nodes, from the refined
// posterior w_i (its terms over their sum, which the pass leaves
// undivided when nothing else needs the weights): the difference of the two log marginals is log(S_il),
// formed as a logarithm near 0 rather than as the difference of two
// numbers near the log-likelihood. Sums over persons (times their
// weights) of the refined and the coarse log marginals and of |log S_il|.

#include "person_pass.h"

#include <cmath>

namespace kelvo {
namespace {

class QuadratureSums : public Accumulator {
 public:
  QuadratureSums(const PassData& data, const Rcpp::List& want);
  R_xlen_t partial_size() const override { return 1 + 2 * L_; }
  double work_per_person() const override { return (double)n_coarse_; }
  bool normalised() const override { return false; }
  void block(const Block& b, double* partial, double* scratch) const override;
  void finish(const double* total) override;
  Rcpp::List result() override { return out_; }

 private:
  const Persons& ps_;
  R_xlen_t L_, n_coarse_;
  std::vector<std::vector<int>> idx_;
  std::vector<std::vector<double>> ratio_;
  Rcpp::List out_;
};

QuadratureSums::QuadratureSums(const PassData& data, const Rcpp::List& want)
    : ps_(data.persons), n_coarse_(0) {
  using Rcpp::stop;
  const Rcpp::List coarse = want["coarse"], coarse_weights = want["coarse_weights"];
  const Point& pt = data.point;
  const R_xlen_t K = pt.K;
  L_ = coarse.size();
  if (coarse_weights.size() != L_)
    stop("person_pass_cpp: %d coarse grids but %d sets of weights", (int)L_,
         (int)coarse_weights.size());
  idx_.resize(L_);
  ratio_.resize(L_);
  for (R_xlen_t l = 0; l < L_; ++l) {
    const Rcpp::IntegerVector idx = coarse[l];
    const Rcpp::NumericVector cw = coarse_weights[l];
    if (idx.size() != cw.size())
      stop("person_pass_cpp: coarse grid %d has %d nodes but %d weights", (int)l + 1,
           (int)idx.size(), (int)cw.size());
    for (R_xlen_t k = 0; k < idx.size(); ++k) {
      if (idx[k] == NA_INTEGER || idx[k] < 1 || idx[k] > K)
        stop("person_pass_cpp: coarse node index %d of grid %d is outside 1..%d", idx[k],
             (int)l + 1, (int)K);
      const double v = pt.node_weights[idx[k] - 1];
      if (!(v > 0.0 && v < R_PosInf))
        stop("person_pass_cpp: the weight of node %d, a node of coarse grid %d, is not finite "
             "and positive", idx[k], (int)l + 1);
      idx_[l].push_back(idx[k] - 1);
      ratio_[l].push_back(cw[k] / v);
    }
    n_coarse_ += idx.size();
  }
}

void QuadratureSums::block(const Block& b, double* partial, double*) const {
  double* coarse = partial + 1;
  double* abs_diff = coarse + L_;
  for (R_xlen_t e = 0; e < b.nb; ++e) {
    const double* w = b.w + e * b.Kp;
    const double f = b.ll[e];
    const double c_i = ps_.weight_of(b.n0 + e);
    partial[0] += c_i * f;
    for (R_xlen_t l = 0; l < L_; ++l) {
      const int* idx = idx_[l].data();
      const double* u = ratio_[l].data();
      const R_xlen_t n = (R_xlen_t)idx_[l].size();
      double s0 = 0.0, s1 = 0.0;
      R_xlen_t k = 0;
      for (; k + 2 <= n; k += 2) {
        s0 += u[k] * w[idx[k]];
        s1 += u[k + 1] * w[idx[k + 1]];
      }
      if (k < n) s0 += u[k] * w[idx[k]];
      const double d = std::log(b.normalised ? s0 + s1 : (s0 + s1) / b.L[e]);
      coarse[l] += c_i * (f + d);
      abs_diff[l] += c_i * std::fabs(d);
    }
  }
}

void QuadratureSums::finish(const double* total) {
  Rcpp::NumericVector cs(L_), as(L_);
  for (R_xlen_t l = 0; l < L_; ++l) {
    cs[l] = total[1 + l];
    as[l] = total[1 + L_ + l];
  }
  out_ = Rcpp::List::create(Rcpp::_["fine"] = total[0], Rcpp::_["coarse"] = cs,
                            Rcpp::_["abs_diff"] = as);
}

}  // namespace

Accumulator* quadrature_accumulator(const PassData& data, const Rcpp::List& want) {
  return new QuadratureSums(data, want);
}

}  // namespace kelvo
