// dif_path.cpp: the penalised DIF path's compiled parts: its gradient, an
// accumulator of the pass over the persons (person_pass.h), and the
// coordinate descent of its quadratic model.
//
// The path's model lets every item shift its intercept and slope on every
// column of W: person i answers item j with the linear predictor
//   eta_ijk = (beta_j + W_i kappa_j) theta_k + W_i delta_j
// at node k. The score of a shift coefficient is W_il times the person's
// score of a common shift of the item's linear predictor (times theta for
// the slope), so one pass over the persons gives the marginal
// log-likelihood and the gradient of every coefficient, the shifts of the
// items that do not shift yet included, without per-person score vectors:
// per person the posterior over the nodes, then per item the posterior
// means of the derivatives of log P(y_ij | theta) in the two bounds of the
// response's category (and in the slope), added into the sums. Items whose
// shifts are all zero take these from node tables built once per pass
// (person_core.h), the others per person. Nodes whose posterior weight is
// below posterior_floor of the person's largest are left out of the sums.

#include "person_core.h"
#include "person_pass.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo {
namespace {

class PathGradient : public Accumulator {
 public:
  PathGradient(const PassData& data, const Rcpp::List& want);
  R_xlen_t partial_size() const override { return len_; }
  R_xlen_t thread_scratch(R_xlen_t) const override { return 4 * pt_.K; }
  double work_per_person() const override { return 2.0 * (double)ps_.J * (double)pt_.K; }
  bool keeps() const override { return true; }
  // the path's line search compares log-likelihoods to about 1e-11
  bool stable_loglik() const override { return true; }
  void block(const Block& b, double* partial, double* scratch) const override;
  void finish(const double* total) override;
  Rcpp::List result() override { return out_; }

 private:
  NodeSums item_sums(const Block& b, R_xlen_t e, R_xlen_t j, int c, R_xlen_t kl, R_xlen_t nk,
                     double* xs) const;
  const Persons& ps_;
  const Point& pt_;
  const double *pis_, *pgs_;
  const int* shifted_;
  R_xlen_t nthr_, o_thr_, o_beta_, o_delta_, o_kappa_, o_gamma_, o_lambda_, len_;
  std::vector<R_xlen_t> t_off_, kept_at_;
  std::vector<double> RP_, RLO_, RUP_, RS_;
  Rcpp::List out_;
};

PathGradient::PathGradient(const PassData& data, const Rcpp::List& want)
    : ps_(data.persons), pt_(data.point) {
  (void)want;
  const R_xlen_t J = ps_.J, K = pt_.K, C = pt_.C, r = ps_.r;
  pis_ = data.intercept_shift.begin();
  pgs_ = data.slope_shift.begin();
  shifted_ = data.shifted.begin();
  // partial sums: loglik, thresholds (J x (max H - 1)), slopes, intercept
  // and slope shifts (J x r each), gamma, lambda
  nthr_ = std::max(0, data.max_cat - 1);
  o_thr_ = 1;
  o_beta_ = o_thr_ + J * nthr_;
  o_delta_ = o_beta_ + J;
  o_kappa_ = o_delta_ + J * r;
  o_gamma_ = o_kappa_ + J * r;
  o_lambda_ = o_gamma_ + ps_.p;
  len_ = o_lambda_ + ps_.q;
  // node tables of the items without shifts; each shifted item's place
  // among the kept logistic values
  t_off_.assign(J + 1, 0);
  kept_at_.assign(J, -1);
  R_xlen_t s = 0;
  for (R_xlen_t j = 0; j < J; ++j) {
    t_off_[j + 1] = t_off_[j] + (shifted_[j] ? 0 : (ps_.n_cat[j] + 1) * K);
    if (shifted_[j]) kept_at_[j] = s++;
  }
  RP_.resize(t_off_[J]);
  RLO_.resize(t_off_[J]);
  RUP_.resize(t_off_[J]);
  RS_.resize(t_off_[J]);
  std::vector<double> arow(C), TL(C * K), TD(C * K);
  for (R_xlen_t j = 0; j < J; ++j) {
    if (shifted_[j]) continue;
    for (R_xlen_t c = 0; c < C; ++c) arow[c] = pt_.alpha[j + c * J];
    item_node_rows(pt_.beta[j], arow.data(), ps_.n_cat[j], ps_.n_cat[j], pt_.nodes, K,
                   TL.data(), TD.data(), RP_.data() + t_off_[j], RLO_.data() + t_off_[j],
                   RUP_.data() + t_off_[j], RS_.data() + t_off_[j]);
  }
}

// The sums of item j (response c) of the block's person e over the nodes
// kl .. kl + nk - 1.
NodeSums PathGradient::item_sums(const Block& b, R_xlen_t e, R_xlen_t j, int c, R_xlen_t kl,
                                 R_xlen_t nk, double* xs) const {
  const R_xlen_t N = ps_.N, J = ps_.J, K = pt_.K;
  const double* w = b.w + e * b.Kp + kl;
  const double* th = pt_.nodes + kl;
  const int H = ps_.n_cat[j];
  if (!shifted_[j]) {
    const R_xlen_t at = t_off_[j] + c * K + kl;
    return sums_from_rows(w, th, nk, RP_.data() + at, RLO_.data() + at, RUP_.data() + at,
                          RS_.data() + at, xs);
  }
  const R_xlen_t i = b.n0 + e;
  const double bsh = pis_[i + j * N], gsh = pgs_[i + j * N];
  const double up = pt_.alpha[j + (c - 1) * J], lo = pt_.alpha[j + c * J];
  NodeSums s;
  if (b.keep != nullptr) {
    const double* La = b.keep + (kept_at_[j] * b.nb + e) * 2 * b.Kp;
    s = sums_kept(w, th, nk, La + kl, La + b.Kp + kl, c > 1, c < H);
  } else {
    s = sums_shifted(w, th, nk, pt_.beta[j], bsh, gsh, up, lo, c > 1, c < H, xs);
  }
  if (s.cancelled) s = sums_stable(w, th, nk, pt_.beta[j], bsh, gsh, up, lo, c > 1, c < H);
  return s;
}

void PathGradient::block(const Block& b, double* acc, double* scratch) const {
  const R_xlen_t N = ps_.N, J = ps_.J, K = pt_.K, r = ps_.r;
  const double* th = pt_.nodes;
  for (R_xlen_t e = 0; e < b.nb; ++e) {
    const R_xlen_t i = b.n0 + e;
    const double ci = ps_.weight_of(i);
    const double* w = b.w + e * b.Kp;
    acc[0] += ci * b.ll[e];
    R_xlen_t kl, kh;
    posterior_window(w, K, kl, kh);
    double m, v;
    posterior_mean_var(w, th, K, m, v);
    // the latent regression's scores
    const double dm = m - pt_.mu[i];
    const double gm = dm / pt_.sigma2[i];
    const double gl = 0.5 * ((v + dm * dm) / pt_.sigma2[i] - 1.0);
    for (R_xlen_t a = 0; a < ps_.p; ++a) acc[o_gamma_ + a] += ci * (ps_.X[a * N + i] * gm);
    for (R_xlen_t a = 0; a < ps_.q; ++a) acc[o_lambda_ + a] += ci * (ps_.Z[a * N + i] * gl);
    // the items' scores: bound c - 1 is threshold c - 1, bound c threshold
    // c (bounds 0 and H are the infinite ends)
    for (R_xlen_t j = 0; j < J; ++j) {
      const int c = ps_.y[j * N + i];
      if (c == NA_INTEGER) continue;
      const NodeSums s = item_sums(b, e, j, c, kl, kh - kl, scratch);
      if (c >= 2) acc[o_thr_ + j + (R_xlen_t)(c - 2) * J] += ci * s.lower;
      if (c <= ps_.n_cat[j] - 1) acc[o_thr_ + j + (R_xlen_t)(c - 1) * J] += ci * s.upper;
      acc[o_beta_ + j] += ci * s.slope;
      for (R_xlen_t l = 0; l < r; ++l) {
        const double wl = ci * ps_.W[l * N + i];
        acc[o_delta_ + j + l * J] += wl * s.location;
        acc[o_kappa_ + j + l * J] += wl * s.slope;
      }
    }
  }
}

void PathGradient::finish(const double* total) {
  using namespace Rcpp;
  const R_xlen_t J = ps_.J, r = ps_.r;
  auto block = [&](R_xlen_t off, R_xlen_t nr, R_xlen_t nc) {
    NumericMatrix M = new_matrix(nr, nc);
    std::copy(total + off, total + off + nr * nc, M.begin());
    return M;
  };
  auto vec = [&](R_xlen_t off, R_xlen_t n) { return NumericVector(total + off, total + off + n); };
  out_ = List::create(_["loglik"] = total[0], _["alpha"] = block(o_thr_, J, nthr_),
                      _["beta"] = vec(o_beta_, J), _["delta"] = block(o_delta_, J, r),
                      _["kappa"] = block(o_kappa_, J, r), _["gamma"] = vec(o_gamma_, ps_.p),
                      _["lambda"] = vec(o_lambda_, ps_.q));
}

}  // namespace

Accumulator* path_accumulator(const PassData& data, const Rcpp::List& want) {
  return new PathGradient(data, want);
}

namespace {

// Exact minimiser over x of a / 2 (x - z)^2 + pen(|x|), a > 0: the soft
// threshold for the lasso; for the MCP the best of its candidates on the
// side of z (0, the stationary point inside [0, gamma lambda] when
// a > 1 / gamma, gamma lambda, and z beyond it).
inline double penalised_threshold(double a, double z, double lambda, bool mcp, double gamma) {
  const double az = std::fabs(z);
  const double sg = z > 0 ? 1.0 : (z < 0 ? -1.0 : 0.0);
  if (!mcp) return sg * std::max(az - lambda / a, 0.0);
  const double gl = gamma * lambda;
  auto f = [&](double x) {
    return a / 2 * (x - az) * (x - az) + (x <= gl ? lambda * x - x * x / (2 * gamma)
                                                  : gl * lambda / 2);
  };
  double best = 0.0, fb = f(0.0);
  double cand[3];
  int nc = 0;
  if (a > 1 / gamma) cand[nc++] = std::min(std::max(a * az - lambda, 0.0) / (a - 1 / gamma), gl);
  cand[nc++] = gl;
  cand[nc++] = std::max(az, gl);
  for (int e = 0; e < nc; ++e) {
    const double fx = f(cand[e]);
    if (fx < fb) {
      best = cand[e];
      fb = fx;
    }
  }
  return sg * best;
}

}  // namespace
}  // namespace kelvo

//' Coordinate descent of the penalised quadratic model
//'
//' Internal. Minimises over x
//' \deqn{-\tilde g'(x - b) / N + (x - b)' S (x - b) / (2N) + \sum_k
//' \mathrm{pen}_\lambda(|x_k|)}{-gt'(x - b) / N + (x - b)' S (x - b) / (2N)
//' + sum_k pen(|x_k|)}
//' by cyclic coordinate descent with exact one-dimensional solutions, each
//' coordinate kept within \code{step_max} of \code{b}: sweeps over the
//' nonzero coordinates until they settle, then one over all, until that
//' one changes nothing (relative \code{tol}) or \code{maxit} sweeps.
//'
//' @param S Symmetric p x p curvature (the Schur complement).
//' @param gt,b Gradient and current point, length p.
//' @param N Persons (the scale of the loss).
//' @param lambda Penalty weight.
//' @param mcp MCP (else lasso), with \code{gamma}.
//' @param step_max Largest change of a coordinate.
//' @param maxit,tol Sweeps at most; the change that ends them.
//' @return The minimiser x.
//' @noRd
// [[Rcpp::export]]
Rcpp::NumericVector path_cd_cpp(const Rcpp::NumericMatrix& S, const Rcpp::NumericVector& gt,
                                const Rcpp::NumericVector& b, double N, double lambda, bool mcp,
                                double gamma, double step_max, int maxit, double tol) {
  const R_xlen_t p = b.size();
  if (S.nrow() != p || S.ncol() != p || gt.size() != p)
    Rcpp::stop("path_cd_cpp: `S` must be %d x %d and `gt` of length %d", (int)p, (int)p, (int)p);
  // A NaN coordinate would fall through the threshold as 0: refused, as are
  // settings outside the penalties' domain.
  if (!std::all_of(S.begin(), S.end(), [](double v) { return std::isfinite(v); }) ||
      !std::all_of(gt.begin(), gt.end(), [](double v) { return std::isfinite(v); }) ||
      !std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); }))
    Rcpp::stop("path_cd_cpp: `S`, `gt` and `b` must be finite");
  if (!(N > 0 && N < R_PosInf)) Rcpp::stop("path_cd_cpp: `N` must be a positive number");
  if (!(lambda >= 0 && lambda < R_PosInf))
    Rcpp::stop("path_cd_cpp: `lambda` must be a non-negative number");
  if (mcp && !(gamma > 1 && gamma < R_PosInf))
    Rcpp::stop("path_cd_cpp: the MCP's `gamma` must be a number above 1");
  if (!(step_max > 0)) Rcpp::stop("path_cd_cpp: `step_max` must be positive");
  if (maxit == NA_INTEGER || maxit < 0) Rcpp::stop("path_cd_cpp: `maxit` must be at least 0");
  if (!(tol >= 0)) Rcpp::stop("path_cd_cpp: `tol` must be at least 0");
  Rcpp::NumericVector x = Rcpp::clone(b);
  std::vector<double> res(p, 0.0), a(p);  // res = S (x - b)
  const double* pS = S.begin();
  for (R_xlen_t k = 0; k < p; ++k) a[k] = pS[k * p + k] / N;
  double* px = x.begin();
  auto sweep = [&](bool active_only) {
    double big = 0.0, xmax = 1.0;
    for (R_xlen_t k = 0; k < p; ++k) {
      xmax = std::max(xmax, std::fabs(px[k]));
      if (active_only && px[k] == 0.0) continue;
      if (!(a[k] > 0)) continue;
      const double z = px[k] - (res[k] - gt[k]) / N / a[k];
      double xn = kelvo::penalised_threshold(a[k], z, lambda, mcp, gamma);
      // a trust region: the model is flat along the directions in which
      // shifts and latent regression nearly trade off, where the bounded
      // MCP would let a coordinate run off
      xn = std::min(std::max(xn, b[k] - step_max), b[k] + step_max);
      const double dx = xn - px[k];
      if (dx != 0.0) {
        const double* Sk = pS + k * p;
        for (R_xlen_t m = 0; m < p; ++m) res[m] += Sk[m] * dx;
        px[k] = xn;
        big = std::max(big, std::fabs(dx));
        xmax = std::max(xmax, std::fabs(xn));
      }
    }
    return big <= tol * xmax;
  };
  int sweeps = 0;
  while (sweeps < maxit) {
    ++sweeps;
    if (sweep(false)) break;
    while (sweeps < maxit) {
      ++sweeps;
      if ((sweeps & 63) == 0) Rcpp::checkUserInterrupt();
      bool any = false;
      for (R_xlen_t k = 0; k < p; ++k) any = any || px[k] != 0.0;
      if (!any || sweep(true)) break;
    }
    if ((sweeps & 63) == 0) Rcpp::checkUserInterrupt();
  }
  return x;
}
