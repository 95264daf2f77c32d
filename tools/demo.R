# kelvo demo: simulate a realistic data set (graded items, person covariates,
# two DIF items) and fit the model with kelvo_fit().
suppressPackageStartupMessages(library(kelvo))

sim <- kelvo_simulate(n_persons = 5000, n_items = 20, n_cat = rep(2:5, 5),
                      mean = ~ x1 + x2, variance = ~ x1, dif = ~ x1 + x2,
                      dif_items = c(4, 13), dif_slope = TRUE, missing = 0.1,
                      seed = 2026)
cat(sprintf("Simulated %d persons x %d items (2 to 5 categories), %.0f%% missing;\n",
            nrow(sim$responses), ncol(sim$responses), 100 * mean(is.na(sim$responses))))
cat("covariates x1 (normal) and x2 (0/1); DIF items item4 and item13.\n\n")

cat("kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1,\n",
    "          dif = ~ x1 + x2, dif_items = c(\"item4\", \"item13\"), dif_slope = TRUE)\n\n",
    sep = "")
fit <- kelvo_fit(sim$responses, sim$data, mean = ~ x1 + x2, variance = ~ x1,
                 dif = ~ x1 + x2, dif_items = c("item4", "item13"), dif_slope = TRUE)
print(summary(fit))

err <- coef(fit) - sim$coef
kind <- sub("^[^:]*:([a-z]+).*$", "\\1", names(err))
kind[grepl("^(mean|logvar):", names(err))] <- sub(":.*", "", names(err))[grepl("^(mean|logvar):", names(err))]
cat("\nRecovery of the true parameters (largest and mean absolute error):\n")
rec <- t(sapply(split(abs(err), factor(kind, unique(kind))), function(e) c(n = length(e), max = max(e), mean = mean(e))))
print(round(rec, 3))
se <- sqrt(diag(vcov(fit)))
cat(sprintf("\n95%% intervals (estimate +- 1.96 SE) that cover the true value: %d of %d\n",
            sum(abs(err) <= qnorm(0.975) * se), length(se)))
cat(sprintf("\nPosterior means vs true theta: correlation %.3f\n", cor(fit$theta$mean, sim$theta)))
cat(sprintf("Fit time: %.2f s for %d EM iterations and the standard errors\n",
            fit$time, fit$iterations))
