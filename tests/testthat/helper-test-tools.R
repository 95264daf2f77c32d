# Replace a function of a namespace; returns the function that puts the
# original back (call it from on.exit() in the test). testthat's
# local_mocked_bindings() needs a newer testthat than the suite requires.
replace_binding <- function(name, value, env = asNamespace("kelvo")) {
  old <- get(name, envir = env)
  set <- function(x) {
    unlockBinding(name, env)
    assign(name, x, envir = env)
    lockBinding(name, env)
  }
  set(value)
  function() set(old)
}

