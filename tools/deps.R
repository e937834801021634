# Installs every package the build, the tests, the benchmarks and the demo
# need, skipping those already present. The repository comes from the R
# installation's own configuration.
needed <- c(
  "Rcpp", "testthat", "roxygen2", "knitr", "markdown",
  "xts", "zoo", "TTR", "data.table", "PerformanceAnalytics",
  "future", "future.apply", "progressr", "bench", "parallelly",
  "batchtools", "future.batchtools"
)
missing <- setdiff(needed, rownames(utils::installed.packages()))
if (length(missing)) {
  message("Installing: ", paste(missing, collapse = ", "))
  utils::install.packages(missing, Ncpus = max(1L, parallel::detectCores() - 1L))
}
still <- setdiff(needed, rownames(utils::installed.packages()))
if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
