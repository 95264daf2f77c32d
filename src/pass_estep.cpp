// pass_estep.cpp: the E-step sums of the fit, an accumulator of the pass
// over the persons (person_pass.h).
//
// Per person, from its posterior over the nodes: the posterior mean and
// variance of theta, the expected category counts per node of the ordinary
// items (the sums of pseudo_tab_cpp), the DIF items' M-step sums (those of
// dif_sums_cpp) and the marginal log-likelihood. Every sum over persons
// takes person i's terms times its weight.

#include "dif_sums.h"
#include "person_pass.h"

namespace kelvo {
namespace {

// Turns each person's posterior over the nodes into the E-step's results. The constructor checks
// the requested items and fixes where each one's sums lie in a flat buffer; block() adds a run of
// persons into such a buffer, and finish() cuts the total up by the same offsets into the list
// that result() hands back. Posterior means, variances and, on request, the weights bypass the
// buffer: block() writes them straight into the slots of its own persons, so blocks must not share
// a person.
class EStepSums : public Accumulator {
 public:
  EStepSums(const PassData& data, const Rcpp::List& want);
  // Layout: the log-likelihood, then the count tables, then the DIF sums. With K = 3, one ordinary
  // item of 4 categories and no DIF item, that is 1 + 12 + 0 = 13 doubles.
  R_xlen_t partial_size() const override { return 1 + tab_len_ + dif_len_; }
  R_xlen_t thread_scratch(R_xlen_t) const override { return ps_.r; }
  double work_per_person() const override {
    return (double)(tab_item_.size() + dif_item_.size()) * (double)pt_.K;
  }
  void block(const Block& b, double* partial, double* scratch) const override;
  void finish(const double* total) override;
  Rcpp::List result() override { return out_; }

 private:
  // Held by reference, so the persons and the point must outlive this object.
  const Persons& ps_;
  const Point& pt_;
  std::vector<int> tab_item_, dif_item_;
  // Running offsets with one entry more than there are items: the last entry is the section's
  // total length.
  std::vector<R_xlen_t> tab_off_, dif_off_;
  R_xlen_t tab_len_, dif_len_;
  double min_wt_;
  Rcpp::NumericVector mean_, var_;
  Rcpp::NumericMatrix w_;
  // Raw pointers into the R objects above, which keep the memory alive; through them the const
  // block() can write.
  double *pmean_, *pvar_, *pw_;
  Rcpp::List out_;
};

EStepSums::EStepSums(const PassData& data, const Rcpp::List& want)
    : ps_(data.persons), pt_(data.point) {
  using Rcpp::stop;
  const R_xlen_t N = ps_.N, J = ps_.J, K = pt_.K;
  const int r = (int)ps_.r;
  const Rcpp::IntegerVector tab_items = want["tab_items"];
  const Rcpp::IntegerVector dif_items = want["dif_items"];
  min_wt_ = Rcpp::as<double>(want["min_wt"]);
  const bool posterior = Rcpp::as<bool>(want["posterior"]);
  tab_off_.assign(tab_items.size() + 1, 0);
  for (R_xlen_t e = 0; e < tab_items.size(); ++e) {
    const int j = tab_items[e];
    if (j == NA_INTEGER || j < 1 || j > J)
      stop("person_pass_cpp: item index %d is not in 1..%d", j, (int)J);
    tab_item_.push_back(j - 1);
    // One column of K nodes per category: with K = 21 and items of 3 and 5 categories the offsets
    // are 0, 63 and 168.
    tab_off_[e + 1] = tab_off_[e] + K * (R_xlen_t)ps_.n_cat[j - 1];
  }
  tab_len_ = tab_off_.back();
  // the DIF items' sums: value, gradient (m) and Hessian (m x m) per item
  dif_off_.assign(dif_items.size() + 1, 0);
  for (R_xlen_t e = 0; e < dif_items.size(); ++e) {
    const int j = dif_items[e];
    if (j == NA_INTEGER || j < 1 || j > J)
      stop("person_pass_cpp: DIF item index %d is not in 1..%d", j, (int)J);
    if (ps_.fixed[j - 1]) stop("person_pass_cpp: DIF item %d is a fixed item", j);
    const int H = ps_.n_cat[j - 1];
    if (H < 2) stop("person_pass_cpp: DIF item %d needs at least 2 categories", j);
    // Must come before the size is taken, since m and the m * m below rely on it.
    if (!dif_item_size_ok(H, r, ps_.dif_slope))
      stop("person_pass_cpp: DIF item %d has more parameters than a matrix can hold", j);
    const R_xlen_t m = dif_item_size(H, r, ps_.dif_slope);
    dif_item_.push_back(j - 1);
    // For m = 4 an item takes 1 + 4 + 16 = 21 doubles.
    dif_off_[e + 1] = dif_off_[e] + 1 + m + m * m;
  }
  dif_len_ = dif_off_.back();
  mean_ = zero_vector(N);
  var_ = zero_vector(N);
  pmean_ = mean_.begin();
  pvar_ = var_.begin();
  // Null means that the weights were not asked for; block() and finish() both test this.
  pw_ = nullptr;
  if (posterior) {
    w_ = new_matrix(K, N);
    pw_ = w_.begin();
  }
}

void EStepSums::block(const Block& b, double* partial, double* scratch) const {
  const R_xlen_t N = ps_.N, J = ps_.J, K = pt_.K;
  const int r = (int)ps_.r;
  const double* th = pt_.nodes;
  double* tab = partial + 1;
  double* dsum = tab + tab_len_;
  double* Wi = scratch;
  const R_xlen_t T = (R_xlen_t)tab_item_.size(), D = (R_xlen_t)dif_item_.size();
  for (R_xlen_t g0 = 0; g0 < b.nb; g0 += 4) {
    // The last group may be smaller: 10 persons go as 4, 4 and 2.
    const int gn = (int)std::min<R_xlen_t>(4, b.nb - g0);
    const double* rows[4];
    for (int u = 0; u < gn; ++u) rows[u] = b.w + (g0 + u) * b.Kp;
    posterior_mean_var_side_by_side(rows, gn, th, K, pmean_ + b.n0 + g0, pvar_ + b.n0 + g0);
  }
  for (R_xlen_t e = 0; e < b.nb; ++e) {
    const R_xlen_t i = b.n0 + e;
    // Used as weights that already sum to 1: nothing here divides by b.L, as the quadrature check
    // does.
    const double* t = b.w + e * b.Kp;
    const double c_i = ps_.weight_of(i);
    partial[0] = partial[0] + c_i * b.ll[e];
    if (pw_ != nullptr) std::copy(t, t + K, pw_ + i * K);
    for (R_xlen_t a = 0; a < T; ++a) {
      const int j = tab_item_[a];
      const int c = ps_.y[(R_xlen_t)j * N + i];
      // A missing response drops the person from this item's table only; the log-likelihood and
      // the other items still count them.
      if (c == NA_INTEGER) continue;
      double* at = tab + tab_off_[a] + ((R_xlen_t)c - 1) * K;
      if (ps_.weight == nullptr) {
        add_to(at, t, K);
      } else {
        KELVO_ELEMENTWISE
        for (R_xlen_t k = 0; k < K; ++k) at[k] = at[k] + c_i * t[k];
      }
    }
    for (R_xlen_t a = 0; a < D; ++a) {
      const int j = dif_item_[a];
      const int c = ps_.y[(R_xlen_t)j * N + i];
      if (c == NA_INTEGER) continue;
      const int H = ps_.n_cat[j];
      const int m = dif_item_size(H, r, ps_.dif_slope);
      double ish, ssh;
      // Fills Wi, ish and ssh for this person and item; the next DIF item overwrites them, so the
      // call below must follow directly.
      dif_person_shifts(ps_.W, N, i, r, pt_.delta, pt_.kappa, J, j, ps_.dif_slope, Wi, ish, ssh);
      double* d = dsum + dif_off_[a];
      // Columns c - 1 and c of alpha are the two bounds of category c. The value, gradient and
      // Hessian are added in place at d, d + 1 and d + 1 + m.
      dif_person_add(t, th, K, c, H, r, ps_.dif_slope, Wi, ish, ssh,
                     pt_.alpha[j + (R_xlen_t)(c - 1) * J], pt_.alpha[j + (R_xlen_t)c * J],
                     pt_.beta[j], min_wt_, d, d + 1, d + 1 + m, c_i);
    }
  }
}

void EStepSums::finish(const double* total) {
  using namespace Rcpp;
  const R_xlen_t K = pt_.K;
  const int r = (int)ps_.r;
  List tabs(tab_item_.size());
  for (std::size_t a = 0; a < tab_item_.size(); ++a) {
    NumericMatrix M = new_matrix(K, ps_.n_cat[tab_item_[a]]);
    // The extra last offset lets a + 1 serve for the final item too.
    std::copy(total + 1 + tab_off_[a], total + 1 + tab_off_[a + 1], M.begin());
    tabs[a] = M;
  }
  List dif(dif_item_.size());
  for (std::size_t a = 0; a < dif_item_.size(); ++a) {
    const int m = dif_item_size(ps_.n_cat[dif_item_[a]], r, ps_.dif_slope);
    const double* s = total + 1 + tab_len_ + dif_off_[a];
    NumericMatrix hess(m, m);
    // The cast forms m * m in R_xlen_t, not in int.
    std::copy(s + 1 + m, s + 1 + m + (R_xlen_t)m * m, hess.begin());
    dif[a] = List::create(_["value"] = s[0], _["gradient"] = NumericVector(s + 1, s + 1 + m),
                          _["hessian"] = hess);
  }
  out_ = List::create(_["loglik"] = total[0], _["tabs"] = tabs, _["dif"] = dif,
                      _["mean"] = mean_, _["var"] = var_);
  if (pw_ != nullptr) out_["w"] = w_;
}

}  // namespace

// The caller receives a raw pointer from new and owns the object.
Accumulator* estep_accumulator(const PassData& data, const Rcpp::List& want) {
  return new EStepSums(data, want);
}

}  // namespace kelvo
