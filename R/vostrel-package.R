#' vostrel: fast backtesting of trading strategies on bar data
#'
#' A C++ core called from R: indicator series from conditions, trendlines
#' or zig-zag legs; holding-time caps; trade lists; exit simulation against
#' fixed and trailing stops, targets and time limits rounded to the tick;
#' per-bar returns; gap filling and Laguerre indicators.
#'
#' The native entry points are registered with their numbers of arguments
#' and are called by name (`.Call("vostrel_...")`); Rcpp is imported so
#' that its namespace, which provides the random-number scope and the error
#' translation used by every call, is loaded with this package.
#'
#' @keywords internal
#' @useDynLib vostrel
#' @importFrom Rcpp evalCpp
#' @importFrom grDevices hcl.colors
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  stats_load_table(asNamespace(pkgname))
}
