#' Performance statistics of a backtest
#'
#' The figures a trader reads first, in one row: the trades and how they
#' went, the return of the whole run, annualised return, volatility and
#' risk-adjusted ratios, the drawdowns, the time spent in the market, the
#' fees and the trading volume. Every column is one of the statistics by
#' which [sweep_backtest()] and [walk_forward()] can rank parameter sets.
#'
#' @section Trades:
#' Trade figures come from what the account made on each trade: a trade
#' wins when its `PnL` (money, net of fees) is above 0 and loses when it is
#' below 0. `win_rate` is the share of winners; `avg_gain`, `median_gain`,
#' `avg_win` (over the winners) and `avg_loss` (over the losers, a negative
#' number) are taken over the trades' `Return` (`PnL` over the money paid at
#' entry). The profit factor is the sum of the winning returns over the sum
#' of the losing ones, taken positive (`Inf` without a loss). `expectancy`
#' is the mean `PnL` of a trade, in money: what the account made per trade.
#' `max_consecutive_losses` is the longest run of losing trades in a row.
#' Figures that need a trade are `NA` without trades.
#'
#' @section Returns and ratios:
#' Return figures come from the per-bar returns r. In relative mode
#' `total_return` is the final equity over the starting capital, less 1
#' (which is `prod(1 + r) - 1`), and `annual_return` the compounded
#' (geometric) rate `prod(1 + r)^(p / n) - 1` over n bars with p bars a year
#' (as `PerformanceAnalytics::Return.annualized()`); in absolute mode they
#' are `sum(r)` and `mean(r) * p`, in money. `annual_volatility` is
#' `sd(r) * sqrt(p)`.
#'
#' With f the risk-free return of each bar (see `risk_free`) and the excess
#' returns e = r - f, `sharpe` is `mean(e) / sd(e) * sqrt(p)`, the
#' arithmetic Sharpe ratio (as `PerformanceAnalytics::SharpeRatio.annualized(r,
#' Rf = f, geometric = FALSE)`), and `sortino` is `mean(e) / d * sqrt(p)`
#' with the downside deviation `d = sqrt(sum(pmin(e, 0)^2) / n)` over all n
#' bars: `PerformanceAnalytics::SortinoRatio(r, MAR = f)`, which is per bar,
#' times `sqrt(p)`. `calmar` is `annual_return / max_drawdown` (as
#' `PerformanceAnalytics::CalmarRatio()`). A ratio whose denominator is 0 is
#' `Inf` when its numerator is positive, else `NA`.
#'
#' When the final equity is 0 or less (relative mode, a `total_return` of
#' -1 or less: the account was ruined), no compounded rate leads there:
#' `annual_return` and `calmar` are then `NA` (not `NaN`), while
#' `annual_volatility`, `sharpe` and `sortino` still follow from the
#' returns. After a ruin the returns are 0, so `total_return` is still
#' `prod(1 + r) - 1`.
#'
#' p is `x$periods_per_year`; when the bars have no times it is `NULL`:
#' `annual_return`, `annual_volatility` and `calmar` are then `NA`, and
#' `sharpe` and `sortino` are per-bar ratios (p = 1).
#'
#' @section Drawdowns, exposure and costs:
#' `max_drawdown` is the largest fall of the equity curve from a running
#' peak, as a positive fraction of the peak in relative mode (as
#' `PerformanceAnalytics::maxDrawdown()`) and in money in absolute
#' mode. `ulcer_index` is the root mean square of the drawdown over all
#' bars, `sqrt(sum(x$drawdown^2) / n)` (as
#' `PerformanceAnalytics::UlcerIndex()` in relative mode, in money in
#' absolute mode). `longest_drawdown_bars` is the longest run of bars spent
#' below a running peak, recovered or not. `exposure` is the share of bars
#' on which a trade is open (from the bar after its entry to its exit bar)
#' and `avg_bars` the average number of bars a trade is held.
#'
#' `fees` is the money paid in fees in all. `turnover` is the money traded
#' (the value of every entry and exit fill, `abs(Units) * (EntryFill +
#' ExitFill)` summed over the trades) over the mean value of the account
#' (the equity in relative mode, the capital plus the profit so far in
#' absolute mode), per year: divided by the years the bars cover, `n / p`.
#' Without times it is per bar (divided by n). A turnover of 12 trades the
#' account's value twelve times a year.
#'
#' @section Missing prices:
#' Bars played with `check_bars = FALSE` can leave a bar without a return
#' (a missing price). The figures computed from the returns, the equity or the
#' drawdown are then `NA`, as are the trade figures that read a trade
#' without a `PnL`: the statistics do not guess around the gap.
#'
#' @section Directions:
#' Higher is better for every statistic except `annual_volatility`,
#' `max_drawdown`, `ulcer_index`, `max_consecutive_losses`,
#' `longest_drawdown_bars`, `fees` and `turnover`, for which lower is
#' better; sweeps sort by that direction. `avg_loss` is negative, so higher
#' (nearer 0) is better.
#'
#' The figures relative to a benchmark (beta, alpha and so on) are given by
#' [benchmark_stats()].
#'
#' @param x A [backtest()] result.
#' @param risk_free The risk-free rate for `sharpe` and `sortino`: one
#'   annual rate (0.03 is 3 % a year; the rate of a bar is then
#'   `(1 + risk_free)^(1 / p) - 1`, which needs bars with times or
#'   `periods_per_year`), or the return of each bar, one per bar (a plain
#'   vector in the order of the bars, or a series on their times). In
#'   absolute mode the risk-free return of a bar in money is that rate times
#'   `x$capital`.
#' @return A data frame of one row with the columns `trades`,
#'   `long_trades`, `short_trades`, `win_rate`, `avg_gain`, `median_gain`,
#'   `profit_factor`, `total_return`, `annual_return`, `annual_volatility`,
#'   `sharpe`, `max_drawdown`, `exposure`, `avg_bars`, `sortino`, `calmar`,
#'   `ulcer_index`, `avg_win`, `avg_loss`, `expectancy`,
#'   `max_consecutive_losses`, `longest_drawdown_bars`, `fees` and
#'   `turnover`; for a backtest with a `borrow_rate` or `cash_rate` above 0,
#'   last, `financing`: the money the account paid in borrow fees and
#'   interest, less the interest it earned (see [backtest()]). Sweeps
#'   rank by it with `metric = "financing"`.
#' @seealso [summary()][backtest-methods], which prints them with
#'   the drawdown dates, the exit reasons and the excursions;
#'   [benchmark_stats()].
#' @export
#' @examples
#' ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0), length.out = nrow(aapl))
#' bt <- backtest(aapl, ind)
#' backtest_stats(bt)
#' # Sharpe and Sortino ratios over a risk-free rate of 2 % a year
#' backtest_stats(bt, risk_free = 0.02)[c("sharpe", "sortino")]
backtest_stats <- function(x, risk_free = 0) {
  call <- current_call()
  if (!inherits(x, "vostrel_backtest")) {
    abort_argument("x", "a backtest() result", describe(x), call)
  }
  tr <- x$trades
  # The account's view of each trade: its return net of fees, and what it
  # made. Backtests made by hand may carry only the simulation's gain.
  gain <- tr$Return %||% tr$Gain
  r <- backtest_values(x$returns)
  rf <- stats_risk_free(risk_free, x, length(r), call)
  figures <- .Call("vostrel_backtestStatisticsInterface",
    list(gain = gain, pnl = tr$PnL %||% gain, position = tr$Position, bars = tr$Bars,
         fees = tr$Fees, units = tr$Units, entry_fill = tr$EntryFill, exit_fill = tr$ExitFill),
    list(returns = r, equity = backtest_values(x$equity),
         drawdown = backtest_values(x$drawdown), risk_free = if (!identical(rf, 0)) rf),
    list(relative = x$relative, capital = x$capital %||% 1,
         periods_per_year = x$periods_per_year, fees = x$fees),
    PACKAGE = "vostrel")
  # The financing the account paid (borrow fees and interest, earned
  # interest below 0), only for a backtest whose rates accrued it.
  if (!is.null(x$financing)) figures$financing <- x$financing
  stats_row(figures)
}

# The statistics of backtest_stats(), in the order of its columns, and for
# each the direction in which it is better: sweeps sort by it and plots turn
# their colour scale by it. They are read at load from the native table of
# the statistics, where a new statistic is added (see stats_load_table()).
stat_directions <- NULL
stat_names <- NULL
stat_lower_better <- NULL
stat_integer <- NULL

# Fills stat_directions, stat_names, stat_lower_better and stat_integer
# (which statistics R holds as integers) in namespace `ns`
# from the native table; called when the package is loaded.
stats_load_table <- function(ns) {
  table <- .Call("vostrel_statisticTableInterface", PACKAGE = "vostrel")
  directions <- stats::setNames(ifelse(table$lower_better, "lower", "higher"), table$name)
  assign("stat_directions", directions, envir = ns)
  assign("stat_names", table$name, envir = ns)
  assign("stat_lower_better", table$name[table$lower_better], envir = ns)
  assign("stat_integer", table$integer, envir = ns)
}

# One row of figures as a data frame, built directly rather than with
# data.frame(): sweeps call this once per parameter set, and data.frame()'s
# argument handling is most of its cost.
stats_row <- function(figures) {
  structure(figures, row.names = c(NA_integer_, -1L), class = "data.frame")
}

# Total and annualised return, annualised volatility, Sharpe and Sortino
# ratios of per-bar returns `r`; `ppy` bars a year, or NULL for per-bar
# figures; `rf` the risk-free return of each bar (one value or one per
# bar), in the unit of `r`.
# `equity` is the compounded curve in relative mode, whose last value is
# prod(1 + r) already (both accumulate in the same order and precision).
stats_return_figures <- function(r, relative, ppy, equity = NULL, capital = 1, rf = 0) {
  n <- length(r)
  if (n == 0L) {
    return(list(total = NA_real_, annual = NA_real_, volatility = NA_real_,
                sharpe = NA_real_, sortino = NA_real_))
  }
  total <- if (!relative) {
    sum(r)
  } else if (length(equity) == n) {
    equity[[n]] / capital - 1
  } else {
    prod(1 + r) - 1
  }
  s <- if (n > 1L) stats::sd(r) else NA_real_
  # Without a risk-free return the excess returns are the returns: the
  # common case (and every sweep row) skips the subtraction.
  e <- if (identical(rf, 0)) r else r - rf
  mu <- mean(e)
  se <- if (identical(rf, 0) || length(rf) == 1L) s else if (n > 1L) stats::sd(e) else NA_real_
  ratio <- if (is.na(se) || se == 0) NA_real_ else mu / se
  downside <- sqrt(sum(pmin(e, 0)^2) / n)
  sortino <- stats_ratio(mu, downside)
  scale <- if (is.null(ppy)) 1 else sqrt(ppy)
  # No compounded rate leads to a final equity of 0 or less: NA rather than
  # the NaN of a fractional power of a negative number.
  annual <- if (is.null(ppy) || (relative && isTRUE(total <= -1))) {
    NA_real_
  } else if (relative) {
    (1 + total)^(ppy / n) - 1
  } else {
    mean(r) * ppy
  }
  list(
    total = total,
    annual = annual,
    volatility = if (is.null(ppy)) NA_real_ else s * sqrt(ppy),
    sharpe = ratio * scale,
    sortino = sortino * scale
  )
}

# a / b for ratios whose denominator is a size (a drawdown, a deviation):
# Inf when it is 0 and the numerator positive, NA when both say nothing.
stats_ratio <- function(a, b) {
  if (is.na(a) || is.na(b)) return(NA_real_)
  if (b > 0) return(a / b)
  if (a > 0) Inf else NA_real_
}

# The risk-free return of each bar from the `risk_free` argument of
# backtest_stats(): 0, one value for all bars or one per bar, in the unit of
# the returns of backtest `x` (money in absolute mode).
stats_risk_free <- function(risk_free, x, n, call = caller_call()) {
  if (identical(risk_free, 0) || identical(risk_free, 0L)) return(0)
  must <- "an annual rate (one number above -1) or one return per bar"
  if (is_plain_number(risk_free) && length(risk_free) == 1L) {
    if (is.na(risk_free) || !is.finite(risk_free) || risk_free <= -1) {
      abort_argument("risk_free", must, describe(risk_free), call)
    }
    ppy <- x$periods_per_year
    if (is.null(ppy)) {
      abort_argument("risk_free",
                     "one return per bar when the backtest has no bars per year (bars without times); an annual rate needs `periods_per_year`",
                     describe(risk_free), call)
    }
    rf <- (1 + risk_free)^(1 / ppy) - 1
  } else {
    v <- tryCatch(series_values(risk_free, "risk_free", call), vostrel_error = function(e) NULL)
    if (is.null(v) || length(v) != n) {
      abort_argument("risk_free", sprintf("%s (%d)", must, n), describe(risk_free), call)
    }
    rf <- as.double(v)
    if (anyNA(rf) || !all(is.finite(rf))) {
      bad <- which(!is.finite(rf))[1L]
      abort_argument("risk_free", sprintf("%s, finite and without NA (`risk_free[%d]` is %s)",
                                          must, bad, format(rf[bad])), call = call)
    }
    check_indicator_times(risk_free, x$index, "risk_free", call)
  }
  if (x$relative) rf else rf * (x$capital %||% 1)
}

# The deepest drawdown: the bar of its peak, of its trough and of the first
# bar back at the peak's level (NA while the equity is still below).
stats_drawdown_span <- function(drawdown) {
  if (!length(drawdown) || anyNA(drawdown) || min(drawdown) >= 0) {
    return(c(peak = NA_integer_, trough = NA_integer_, recovery = NA_integer_))
  }
  trough <- which.min(drawdown)
  at_peak <- which(drawdown[seq_len(trough)] >= 0)
  peak <- if (length(at_peak)) max(at_peak) else 1L
  after <- which(drawdown[-seq_len(trough)] >= 0)
  recovery <- if (length(after)) trough + after[1L] else NA_integer_
  c(peak = peak, trough = trough, recovery = as.integer(recovery))
}
