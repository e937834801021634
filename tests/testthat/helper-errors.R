# The class and the message of the error that `expr` raises, printed for a
# snapshot. testthat prints a condition differently from one version to the
# next (the class in one, the call in another); this prints only what the
# package itself decides, the most specific class and the exact message, so
# a snapshot reads the same under every testthat.
show_error <- function(expr) {
  err <- tryCatch({
    expr
    NULL
  }, error = identity)
  if (is.null(err)) stop("`", deparse(substitute(expr))[1L], "` gave no error", call. = FALSE)
  cat(sprintf("<%s>\n%s\n", class(err)[1L], conditionMessage(err)))
}
