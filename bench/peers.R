# The statistics of a fit against two general IRT packages on the same
# data: 2,000 persons x 10 dichotomous items (the graded model with two
# categories is the 2PL), no covariates. ltm fits the 2PL on 61 Gauss-
# Hermite nodes: log-likelihood, slopes, EAP scores and their SEs, and the
# person-fit Lz (at its empirical Bayes ability, kelvo's MAP under the
# population prior). TAM fits it on 61 nodes of its own: WLE scores, EAP
# reliability and SRMSR.
#
# ltm and TAM are not dependencies of kelvo: install them into a library
# of your own and put it on R_LIBS, e.g.
#   Rscript -e 'install.packages(c("ltm", "TAM"), lib = "peers")'
#   R_LIBS=lib:deps:peers Rscript bench/peers.R
# The differences come from the two fits' own convergence and grids
# (differences of a few 1e-6 in the estimates move the statistics by that
# order); kelvo's statistics themselves are tested against plain-R
# formulas in tests/testthat.

lib <- file.path(getwd(), "lib")
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
for (p in c("ltm", "TAM"))
  if (!requireNamespace(p, quietly = TRUE))
    stop("bench/peers.R needs the package ", p, " (see the head of this file)", call. = FALSE)
suppressPackageStartupMessages(library(kelvo))
options(kelvo.progress = FALSE)

sim <- kelvo_simulate(n_persons = 2000, n_items = 10, n_cat = 2, mean = NULL, variance = NULL,
                      seed = 3)
y <- as.data.frame(sim$responses - 1)
fit <- kelvo_fit(sim$responses, control = kelvo_control(tol_newton = 1e-6))

l2 <- ltm::ltm(y ~ z1, control = list(GHk = 61))
fs <- ltm::factor.scores(l2, resp.patterns = y, method = "EAP")$score.dat
eap <- scores(fit, method = "eap", prior = "population")
lz <- ltm::person.fit(l2, resp.patterns = y)$Tobs[, "Lz"]
zh <- personfit(fit, method = "map", prior = "population")$Zh

tm <- suppressMessages(TAM::tam.mml.2pl(y, irtmodel = "2PL",
                                        control = list(nodes = seq(-6, 6, length.out = 61),
                                                       progress = FALSE)))
wle <- utils::capture.output(w <- TAM::tam.wle(tm, progress = FALSE))
kw <- scores(fit, method = "wle")
ok <- is.finite(kw$score) & is.finite(w$theta)
srmsr_tam <- {
  out <- utils::capture.output(mf <- TAM::tam.modelfit(tm, progress = FALSE))
  mf$statlist$SRMSR
}

tab <- data.frame(
  statistic = c("log-likelihood", "largest slope difference", "EAP: largest difference",
                "EAP SE: largest difference", "Zh / Lz: largest difference",
                "WLE: largest difference", "EAP reliability", "SRMSR"),
  kelvo = c(fit$loglik, NA, NA, NA, NA, NA, reliability(fit)$empirical[1], modelfit(fit)$srmsr),
  peer = c(l2$log.Lik, NA, NA, NA, NA, NA, tm$EAP.rel, srmsr_tam),
  difference = c(fit$loglik - l2$log.Lik,
                 max(abs(unname(coef(fit)[grep(":slope$", names(coef(fit)))]) - stats::coef(l2)[, 2])),
                 max(abs(eap$score - fs$z1)), max(abs(eap$se - fs$se.z1)),
                 max(abs(zh - lz), na.rm = TRUE), max(abs(kw$score - w$theta)[ok]),
                 reliability(fit)$empirical[1] - tm$EAP.rel, modelfit(fit)$srmsr - srmsr_tam),
  peer_package = c("ltm", "ltm", "ltm", "ltm", "ltm", "TAM", "TAM", "TAM"))
old <- options(width = 150)
print(tab, row.names = FALSE, digits = 6)
options(old)
