# The benchmark of a backtest: what the account would have made holding a
# price series instead of trading, and the figures that compare the two.

# The benchmark element of a backtest over the bars `bars` from the
# `benchmark` argument of backtest(): "buy_and_hold" for the bars' own
# close, NULL for none, or a price series or bar data on the same bars.
# `label` names it in print() and summary(). The cost is a few vector
# operations over the bars, nothing per trade.
backtest_benchmark <- function(benchmark, bars, label, relative, capital, call = caller_call()) {
  if (is.null(benchmark)) return(NULL)
  if (identical(benchmark, "buy_and_hold")) {
    # The bars' own close as played: with check_bars = FALSE a missing close
    # leaves the benchmark without a return there, as the strategy's.
    prices <- ohlc_close(bars)
    label <- "buy and hold"
  } else {
    prices <- benchmark_prices(benchmark, bars, call)
  }
  benchmark_series(prices, label, relative, capital)
}

# The benchmark element of a backtest from the prices held: the account of
# `capital` that buys on the first bar and holds to the last, computed by
# the native code that books backtest()'s own buy and hold, so that every
# benchmark is the same curve to the bit. Its returns are the simple returns
# of the prices (0 on the first bar); in absolute mode the equity is the
# profit of the account fully invested, on the scale of the strategy's
# profit so far, and the drawdown is in money.
benchmark_series <- function(prices, label, relative, capital) {
  c(list(label = label),
    .Call("vostrel_buyAndHoldInterface", prices, capital, relative, PACKAGE = "vostrel"))
}

# The prices of a user's benchmark: the close of bar data, or a series of
# prices; one per bar of `bars`, on their times when both have times, all
# finite and above 0.
benchmark_prices <- function(benchmark, bars, call = caller_call()) {
  n <- bars$n
  must <- sprintf("prices on the bars of `ohlc` (%d): one series, or bar data, on the same times", n)
  if (is.character(benchmark)) {
    abort_argument("benchmark", "\"buy_and_hold\", NULL, a price series or bar data",
                   describe(benchmark), call)
  }
  if (length(dim(benchmark)) == 2L && ncol(benchmark) > 1L) {
    b <- ohlc_bars(benchmark, "benchmark", call)
    if (b$n != n) abort_argument("benchmark", must, sprintf("bar data of %d bars", b$n), call)
    benchmark_check_times(b$index, bars$index, call)
    prices <- ohlc_close(b)
  } else {
    prices <- as.double(series_values(benchmark, "benchmark", call))
    if (length(prices) != n) abort_argument("benchmark", must, describe(benchmark), call)
    check_indicator_times(benchmark, bars$index, "benchmark", call)
  }
  bad <- which(!is.finite(prices) | prices <= 0)
  if (length(bad)) {
    abort_argument("benchmark", sprintf("finite prices above 0 (price %d is %s)", bad[1L],
                                        format(prices[bad[1L]])), call = call)
  }
  prices
}

# The times of benchmark bar data must be those of the bars, when both
# have times.
benchmark_check_times <- function(own, index, call = caller_call()) {
  if (is.null(own) || is.null(index)) return(invisible())
  a <- bar_time_seconds(own) %||% as.character(own)
  b <- bar_time_seconds(index) %||% as.character(index)
  differs <- which(a != b)[1L]
  if (is.na(differs)) return(invisible())
  abort_argument("benchmark", "bar data on the times of the bars of `ohlc`",
                 sprintf("bar data whose time %d is %s where the bars have %s", differs,
                         format(own[differs]), format(index[differs])), call)
}

# The benchmark's returns in the unit of the backtest's returns: rates in
# relative mode, the change of its profit in money in absolute mode.
benchmark_unit_returns <- function(x) {
  if (x$relative) return(backtest_values(x$benchmark$returns))
  eq <- backtest_values(x$benchmark$equity)
  diff(c(0, eq))
}

#' Statistics of a backtest against its benchmark
#'
#' How the strategy of a [backtest()] compares with its benchmark (by
#' default buy-and-hold of the instrument): the benchmark's own figures and
#' the strategy's beta, alpha, correlation, tracking error and information
#' ratio against it.
#'
#' With r the strategy's per-bar returns, b the benchmark's (in absolute
#' mode both in money: the benchmark's as the profit of an account of
#' `x$capital` fully invested), f the risk-free return of each bar and p
#' the bars per year (1 without times, which makes the figures per bar):
#' \describe{
#'   \item{`beta`}{`cov(r - f, b - f) / var(b - f)`, as
#'     `PerformanceAnalytics::CAPM.beta(r, b, Rf = f)`.}
#'   \item{`alpha`}{the intercept of the regression of r - f on b - f,
#'     annualised by multiplying by p: `PerformanceAnalytics::CAPM.alpha(r,
#'     b, Rf = f)`, which is per bar, times p.}
#'   \item{`correlation`}{`cor(r, b)`.}
#'   \item{`tracking_error`}{`sd(r - b) * sqrt(p)`, as
#'     `PerformanceAnalytics::TrackingError(r, b, scale = p)`.}
#'   \item{`information_ratio`}{the strategy's `annual_return` less the
#'     benchmark's, over the tracking error, as
#'     `PerformanceAnalytics::InformationRatio(r, b, scale = p)` in relative
#'     mode.}
#' }
#' The benchmark's `total_return`, `annual_return`, `annual_volatility`,
#' `sharpe` and `max_drawdown` are those [backtest_stats()] would give a
#' backtest with its returns.
#'
#' @inheritParams backtest_stats
#' @param x A [backtest()] result with a benchmark (not made with
#'   `benchmark = NULL`).
#' @return A data frame of one row with the columns `benchmark` (its
#'   label), `total_return`, `annual_return`, `annual_volatility`, `sharpe`,
#'   `max_drawdown` (of the benchmark), `beta`, `alpha`, `correlation`,
#'   `tracking_error` and `information_ratio`. Figures that cannot be
#'   computed (fewer than two bars, a benchmark that never moves) are `NA`.
#' @seealso [backtest_stats()] for the strategy's own figures.
#' @export
#' @examples
#' ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0), length.out = nrow(aapl))
#' bt <- backtest(aapl, ind)
#' benchmark_stats(bt)
benchmark_stats <- function(x, risk_free = 0) {
  call <- current_call()
  if (!inherits(x, "vostrel_backtest")) {
    abort_argument("x", "a backtest() result", describe(x), call)
  }
  if (!is.list(x$benchmark)) {
    abort_argument("x", "a backtest with a benchmark", "one made with `benchmark = NULL`", call)
  }
  r <- backtest_values(x$returns)
  b <- benchmark_unit_returns(x)
  n <- length(r)
  capital <- x$capital %||% 1
  ppy <- x$periods_per_year
  p <- ppy %||% 1
  rf <- stats_risk_free(risk_free, x, n, call)
  eq_b <- backtest_values(x$benchmark$equity)
  own <- stats_return_figures(r, x$relative, p, backtest_values(x$equity), capital)
  bench <- stats_return_figures(b, x$relative, ppy, if (x$relative) eq_b, capital, rf)
  dd_b <- backtest_values(x$benchmark$drawdown)
  figures <- list(
    benchmark = x$benchmark$label %||% "benchmark",
    total_return = bench$total,
    annual_return = bench$annual,
    annual_volatility = bench$volatility,
    sharpe = bench$sharpe,
    max_drawdown = if (n) 0 - min(dd_b) else NA_real_,
    beta = NA_real_, alpha = NA_real_, correlation = NA_real_,
    tracking_error = NA_real_, information_ratio = NA_real_
  )
  # The comparison needs finite returns on both sides: bars played with
  # check_bars = FALSE can leave a missing or infinite one (an infinite
  # close), and then these figures are NA, as the benchmark's own.
  if (n > 1L && all(is.finite(r)) && all(is.finite(b))) {
    xa <- r - rf
    xb <- b - rf
    vb <- stats::var(xb)
    if (vb > 0) {
      beta <- stats::cov(xa, xb) / vb
      figures$beta <- beta
      figures$alpha <- (mean(xa) - beta * mean(xb)) * p
      if (stats::sd(r) > 0) figures$correlation <- stats::cor(r, b)
    }
    te <- stats::sd(r - b) * sqrt(p)
    figures$tracking_error <- te
    # The active return as the difference of the annual returns, compounded
    # in relative mode; per bar (p = 1) without times.
    bench_annual <- stats_return_figures(b, x$relative, p, if (x$relative) eq_b, capital)$annual
    figures$information_ratio <- stats_ratio(own$annual - bench_annual, te)
    if (te == 0) figures$information_ratio <- NA_real_
  }
  stats_row(figures)
}
