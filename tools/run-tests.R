# Runs the test suite against the installed package and ends with one plain
# line of counts; the exit status is non-zero when anything failed.
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args) && nzchar(args[[1]])) args[[1]] else NULL
library(testthat)
# Every failure of a run is reported, not only the first ten.
testthat::set_max_fails(Inf)
res <- testthat::test_dir(
  "tests/testthat", package = "vostrel", load_package = "installed",
  filter = filter, reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(df$passed), failed, sum(df$skipped)))
quit(status = if (failed > 0) 1 else 0)
