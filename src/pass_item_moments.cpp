// pass_item_moments.cpp: each person's posterior mean and variance of the
// score on each item, an accumulator of the pass over the persons
// (person_pass.h).
//
// Under the graded model the score y on an item of H categories has, at
// theta, E(y | theta) = 1 + sum_{c = 2..H} P(y >= c | theta) and E(y^2 |
// theta) = 1 + sum_{c = 2..H} (2c - 1) P(y >= c | theta), with P(y >= c) =
// L(alpha_{c-1} + eta): their posterior means give the person's expected
// score and, less its square, the score's variance (which includes the
// uncertainty of the trait); a fixed item's from its table of log
// probabilities. Items without shifts take E(y | theta) and
// E(y^2 | theta) from node tables, the others per person. The results are
// per person (J x N, NA where the response is missing); nothing is summed.

#include "person_pass.h"

namespace kelvo {
namespace {

class ItemMoments : public Accumulator {
 public:
  ItemMoments(const PassData& data, const Rcpp::List& want);
  R_xlen_t thread_scratch(R_xlen_t) const override { return 2 * pt_.K; }
  double work_per_person() const override { return 2.0 * (double)ps_.J * (double)pt_.K; }
  void block(const Block& b, double* partial, double* scratch) const override;
  Rcpp::List result() override {
    return Rcpp::List::create(Rcpp::_["item_mean"] = mean_, Rcpp::_["item_var"] = var_);
  }

 private:
  // E(y | theta) and E(y^2 | theta) of item j at the K nodes, its linear
  // predictor at node k being (beta_j + g) theta_k + s
  void node_moments(R_xlen_t j, double s, double g, double* e1, double* e2) const;
  const Persons& ps_;
  const Point& pt_;
  const double *pis_, *pgs_;
  const int* shifted_;
  std::vector<double> tab_;  // per item without shifts: e1 then e2 (2 K)
  Rcpp::NumericMatrix mean_, var_;
  double *pm_, *pv_;
};

ItemMoments::ItemMoments(const PassData& data, const Rcpp::List& want)
    : ps_(data.persons), pt_(data.point) {
  (void)want;
  const R_xlen_t J = ps_.J, K = pt_.K, N = ps_.N;
  pis_ = data.intercept_shift.begin();
  pgs_ = data.slope_shift.begin();
  shifted_ = data.shifted.begin();
  tab_.assign(2 * J * K, 0.0);
  for (R_xlen_t j = 0; j < J; ++j)
    if (!shifted_[j]) node_moments(j, 0.0, 0.0, tab_.data() + 2 * j * K, tab_.data() + (2 * j + 1) * K);
  mean_ = new_matrix(J, N);
  var_ = new_matrix(J, N);
  pm_ = mean_.begin();
  pv_ = var_.begin();
}

void ItemMoments::node_moments(R_xlen_t j, double s, double g, double* e1, double* e2) const {
  const R_xlen_t J = ps_.J, K = pt_.K;
  if (ps_.fixed[j]) {
    // a fixed item: sum_c c P(y = c | theta) and sum_c c^2 P(y = c | theta)
    // from its table of log probabilities
    const double* lp = pt_.fixed_table[j];
    for (R_xlen_t k = 0; k < K; ++k) {
      double m1 = 0.0, m2 = 0.0;
      for (int c = 1; c <= ps_.n_cat[j]; ++c) {
        const double pc = std::exp(lp[k + (R_xlen_t)(c - 1) * K]);
        m1 += c * pc;
        m2 += (double)c * c * pc;
      }
      e1[k] = m1;
      e2[k] = m2;
    }
    return;
  }
  const double b = pt_.beta[j] + g;
  for (R_xlen_t k = 0; k < K; ++k) {
    const double eta = s + b * pt_.nodes[k];
    double m1 = 1.0, m2 = 1.0;
    for (int c = 2; c <= ps_.n_cat[j]; ++c) {
      const double ge = logistic(pt_.alpha[j + (R_xlen_t)(c - 1) * J] + eta);
      m1 += ge;
      m2 += (2.0 * c - 1.0) * ge;
    }
    e1[k] = m1;
    e2[k] = m2;
  }
}

void ItemMoments::block(const Block& b, double*, double* scratch) const {
  const R_xlen_t N = ps_.N, J = ps_.J, K = pt_.K;
  double* pm = pm_;
  double* pv = pv_;
  for (R_xlen_t e = 0; e < b.nb; ++e) {
    const R_xlen_t i = b.n0 + e;
    const double* w = b.w + e * b.Kp;
    for (R_xlen_t j = 0; j < J; ++j) {
      double* m = pm + j + i * J;
      double* v = pv + j + i * J;
      if (ps_.y[i + j * N] == NA_INTEGER) {
        *m = *v = NA_REAL;
        continue;
      }
      const double *e1, *e2;
      if (shifted_[j]) {
        node_moments(j, pis_[i + j * N], pgs_[i + j * N], scratch, scratch + K);
        e1 = scratch;
        e2 = scratch + K;
      } else {
        e1 = tab_.data() + 2 * j * K;
        e2 = e1 + K;
      }
      double m1 = 0.0, m2 = 0.0;
      for (R_xlen_t k = 0; k < K; ++k) {
        m1 += w[k] * e1[k];
        m2 += w[k] * e2[k];
      }
      *m = m1;
      *v = std::max(m2 - m1 * m1, 0.0);
    }
  }
}

}  // namespace

Accumulator* item_moments_accumulator(const PassData& data, const Rcpp::List& want) {
  return new ItemMoments(data, want);
}

}  // namespace kelvo
