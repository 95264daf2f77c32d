# TEMPORARY stand-in for model_information() until the analytic observed
# information lands: the negative Hessian by central differences of the
# summed score (observed_hessian), in the same return shape. To be removed
# when R/inference.R provides model_information().
model_information <- function(params, model, type = c("hessian", "opg")) {
  type <- match.arg(type)
  v <- pack_params(params, model)
  ps <- person_scores(v, model)
  info <- if (type == "hessian") -observed_hessian(v, model) else tcrossprod(ps$scores)
  dimnames(info) <- list(names(v), names(v))
  list(information = info, scores = ps$scores, loglik = ps$loglik)
}
