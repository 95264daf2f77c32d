// dif_path.cpp: the penalised DIF path's compiled parts: its gradient, an
// accumulator of the pass over the persons (person_pass.h), and the
// coordinate descent of its penalised quadratic model.
//
// The path's model lets every item shift its intercept and slope on every
// column of W: person i answers item j with the linear predictor
//   eta_ijk = (beta_j + W_i kappa_j) theta_k + W_i delta_j
// at node k. The score of a shift coefficient is W_il times the person's
// score of a common shift of the item's linear predictor (times theta for
// the slope), so one pass over the persons gives the marginal
// log-likelihood and the gradient of every coefficient, the shifts of the
// items that do not shift yet included, without per-person score vectors:
// per person the posterior over the nodes (on its window: WindowLoglik),
// then per item the posterior means of the derivatives of log P(y_ij |
// theta) in the two bounds of the response's category (and in the slope),
// added into the sums, each person's terms times its weight.

#include "person_pass.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo {
namespace {

// The posterior means over the window [klo, khi] of the derivative terms
// in the two bounds and of theta times their sum: two partial sums each
// (nodes of even and odd offset from klo, for the pipeline; one vector of
// two where the compiler has them, the same bits), added at the end.
inline void window_means(R_xlen_t klo, R_xlen_t khi, const double* t, const double* tth,
                         const double* dlo, const double* dup, double& s_lo, double& s_up,
                         double& s_th) {
  R_xlen_t k = klo;
#ifdef KELVO_VEC2
  vec2 lo = {}, up = {}, tm = {};
  for (; k < khi; k += 2) {
    const vec2 w = load2(t + k), wt = load2(tth + k), a = load2(dlo + k), b = load2(dup + k);
    lo += w * a;
    up += w * b;
    tm += wt * (a + b);
  }
  double lo0 = lo[0], up0 = up[0], th0 = tm[0];
  const double lo1 = lo[1], up1 = up[1], th1 = tm[1];
#else
  double lo0 = 0.0, up0 = 0.0, th0 = 0.0, lo1 = 0.0, up1 = 0.0, th1 = 0.0;
  for (; k < khi; k += 2) {
    lo0 += t[k] * dlo[k];
    up0 += t[k] * dup[k];
    th0 += tth[k] * (dlo[k] + dup[k]);
    lo1 += t[k + 1] * dlo[k + 1];
    up1 += t[k + 1] * dup[k + 1];
    th1 += tth[k + 1] * (dlo[k + 1] + dup[k + 1]);
  }
#endif
  if (k == khi) {
    lo0 += t[k] * dlo[k];
    up0 += t[k] * dup[k];
    th0 += tth[k] * (dlo[k] + dup[k]);
  }
  s_lo = lo0 + lo1;
  s_up = up0 + up1;
  s_th = th0 + th1;
}

// The log-likelihood and gradient of the path's model: sums over the
// persons of c_i times their log-likelihoods and scores. Partial sums:
// loglik, thresholds (J x (hmax - 1)), slopes, intercept and slope shifts
// (J x r each), gamma, lambda.
class PathSums : public Accumulator {
 public:
  PathSums(const PassData& data, const Rcpp::List& want);
  R_xlen_t partial_size() const override { return len_; }
  R_xlen_t thread_scratch(R_xlen_t) const override { return pt_.K; }
  double work_per_person() const override { return 3.0 * (double)ps_.J * (double)pt_.K; }
  bool windowed() const override { return true; }
  R_xlen_t min_segment() const override { return 64; }
  void block(const Block& b, double* partial, double* scratch) const override;
  void finish(const double* total) override;
  Rcpp::List result() override { return out_; }

 private:
  const Persons& ps_;
  const Point& pt_;
  R_xlen_t nthr_, o_thr_, o_beta_, o_delta_, o_kappa_, o_gamma_, o_lambda_, len_;
  Rcpp::List out_;
};

PathSums::PathSums(const PassData& data, const Rcpp::List& want)
    : ps_(data.persons), pt_(data.point) {
  (void)want;
  const R_xlen_t J = ps_.J, r = ps_.r;
  nthr_ = std::max(0, data.max_cat - 1);
  o_thr_ = 1;
  o_beta_ = o_thr_ + J * nthr_;
  o_delta_ = o_beta_ + J;
  o_kappa_ = o_delta_ + J * r;
  o_gamma_ = o_kappa_ + J * r;
  o_lambda_ = o_gamma_ + ps_.p;
  len_ = o_lambda_ + ps_.q;
}

void PathSums::block(const Block& b, double* acc, double* tth) const {
  const R_xlen_t N = ps_.N, J = ps_.J, r = ps_.r, p = ps_.p, q = ps_.q;
  const R_xlen_t i = b.n0, klo = *b.lo, khi = *b.hi - 1;
  const double* th = pt_.nodes;
  const double* t = b.w;
  const double ci = ps_.weight_of(i);
  acc[0] += ci * b.ll[0];
  double m, v;
  posterior_mean_var(t + klo, th + klo, khi - klo + 1, m, v);
  for (R_xlen_t k = klo; k <= khi; ++k) tth[k] = t[k] * th[k];
  // the latent regression's scores
  const double s2 = pt_.sigma2[i], dm = m - pt_.mu[i];
  const double gm = ci * (dm / s2);
  const double gl = ci * (0.5 * ((v + dm * dm) / s2 - 1.0));
  for (R_xlen_t a = 0; a < p; ++a) acc[o_gamma_ + a] += ps_.X[a * ps_.ldx + i] * gm;
  for (R_xlen_t a = 0; a < q; ++a) acc[o_lambda_ + a] += ps_.Z[a * ps_.ldz + i] * gl;
  // the items' scores
  for (R_xlen_t j = 0; j < J; ++j) {
    if (b.dlo[j] == nullptr) continue;
    const int c = ps_.y[j * N + i];
    double s_lo, s_up, s_th;
    window_means(klo, khi, t, tth, b.dlo[j], b.dup[j], s_lo, s_up, s_th);
    s_lo *= ci;
    s_up *= ci;
    s_th *= ci;
    const double s_eta = s_lo + s_up;
    // bound c - 1 is threshold c - 1, bound c threshold c (bounds 0 and H
    // are the infinite ends)
    if (c >= 2) acc[o_thr_ + j + (R_xlen_t)(c - 2) * J] += s_lo;
    if (c <= ps_.n_cat[j] - 1) acc[o_thr_ + j + (R_xlen_t)(c - 1) * J] += s_up;
    acc[o_beta_ + j] += s_th;
    for (R_xlen_t l = 0; l < r; ++l) {
      const double w = ps_.W[l * N + i];
      acc[o_delta_ + j + l * J] += w * s_eta;
      acc[o_kappa_ + j + l * J] += w * s_th;
    }
  }
}

void PathSums::finish(const double* total) {
  using Rcpp::_;
  const R_xlen_t J = ps_.J, r = ps_.r;
  auto block = [&](R_xlen_t off, R_xlen_t nr, R_xlen_t nc) {
    Rcpp::NumericMatrix M = zero_matrix(nr, nc);
    std::copy(total + off, total + off + nr * nc, M.begin());
    return M;
  };
  auto vec = [&](R_xlen_t off, R_xlen_t n) {
    Rcpp::NumericVector x = zero_vector(n);
    std::copy(total + off, total + off + n, x.begin());
    return x;
  };
  out_ = Rcpp::List::create(_["loglik"] = total[0], _["alpha"] = block(o_thr_, J, nthr_),
                            _["beta"] = vec(o_beta_, J), _["delta"] = block(o_delta_, J, r),
                            _["kappa"] = block(o_kappa_, J, r),
                            _["gamma"] = vec(o_gamma_, ps_.p),
                            _["lambda"] = vec(o_lambda_, ps_.q));
}

}  // namespace

Accumulator* path_accumulator(const PassData& data, const Rcpp::List& want) {
  return new PathSums(data, want);
}

}  // namespace kelvo

namespace kelvo {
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
