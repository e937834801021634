#' Performance statistics of a backtest
#'
#' The figures a trader reads first, in one row: the trades and how they
#' went, the return of the whole run, annualised return, volatility and
#' Sharpe ratio, the deepest drawdown, the time spent in the market.
#'
#' Trade figures (`win_rate`, `avg_gain`, `median_gain`, `profit_factor`)
#' come from what the account made on each trade: a trade wins when its
#' `PnL` (money, net of fees) is above 0, and the average and median gain
#' and the profit factor are taken over the trades' `Return` (`PnL` over the
#' money paid at entry). The profit factor is the sum of the winning returns
#' over the sum of the losing ones, taken positive (`Inf` without a loss).
#'
#' Return figures come from the per-bar returns r. In relative mode
#' `total_return` is the final equity over the starting capital, less 1
#' (which is `prod(1 + r) - 1`), and `annual_return` the compounded
#' (geometric) rate `prod(1 + r)^(p / n) - 1` over n bars with p bars a year
#' (as `PerformanceAnalytics::Return.annualized()`); in absolute mode they
#' are `sum(r)` and `mean(r) * p`, in money. `annual_volatility` is
#' `sd(r) * sqrt(p)` and `sharpe` is `mean(r) / sd(r) * sqrt(p)`, the
#' arithmetic Sharpe ratio with a risk-free rate of 0 (as
#' `PerformanceAnalytics::SharpeRatio.annualized(r, Rf = 0, geometric =
#' FALSE)`). p is `x$periods_per_year`; when the bars have no times it is
#' `NULL`, `annual_return` and `annual_volatility` are `NA` and `sharpe` is
#' the per-bar ratio `mean(r) / sd(r)`.
#'
#' `max_drawdown` is the largest fall of the equity curve from a running
#' peak, as a positive fraction of the peak in relative mode (as
#' `PerformanceAnalytics::maxDrawdown()`) and in money in absolute
#' mode. `exposure` is the share of bars on which a trade is open (from the
#' bar after its entry to its exit bar) and `avg_bars` the average number
#' of bars a trade is held.
#'
#' @param x A [backtest()] result.
#' @return A data frame of one row with the columns `trades`,
#'   `long_trades`, `short_trades`, `win_rate`, `avg_gain`, `median_gain`,
#'   `profit_factor`, `total_return`, `annual_return`, `annual_volatility`,
#'   `sharpe`, `max_drawdown`, `exposure` and `avg_bars`. Figures that need
#'   a trade are `NA` without trades.
#' @seealso [summary()][backtest-methods], which prints them with
#'   the drawdown dates, the exit reasons and the excursions.
#' @export
#' @examples
#' ind <- rep(c(0, 1, 1, 1, 0, -1, -1, 0), length.out = nrow(aapl))
#' backtest_stats(backtest(aapl, ind))
backtest_stats <- function(x) {
  call <- current_call()
  if (!inherits(x, "vostrel_backtest")) {
    abort_argument("x", "a backtest() result", describe(x), call)
  }
  tr <- x$trades
  # The account's view of each trade: its return net of fees, and whether it
  # made money. Backtests made by hand may carry only the simulation's gain.
  gain <- tr$Return %||% tr$Gain
  won <- (tr$PnL %||% gain) > 0
  m <- length(gain)
  r <- x$returns
  n <- length(r)
  rs <- stats_return_figures(r, x$relative, x$periods_per_year, x$equity, x$capital %||% 1)
  figures <- list(
    trades = m,
    long_trades = sum(tr$Position > 0),
    short_trades = sum(tr$Position < 0),
    win_rate = if (m) mean(won) else NA_real_,
    avg_gain = if (m) mean(gain) else NA_real_,
    median_gain = if (m) stats::median(gain) else NA_real_,
    profit_factor = stats_profit_factor(gain),
    total_return = rs$total,
    annual_return = rs$annual,
    annual_volatility = rs$volatility,
    sharpe = rs$sharpe,
    # 0 - min() rather than -min(): no drawdown gives +0, not a -0 printed with a sign.
    max_drawdown = if (n) 0 - min(x$drawdown) else NA_real_,
    exposure = if (n) sum(tr$Bars) / n else NA_real_,
    avg_bars = if (m) mean(tr$Bars) else NA_real_
  )
  stats_row(figures[stat_names])
}

# The statistics of backtest_stats(), in the order of its columns, and for
# each the direction in which it is better: sweeps sort by it and plots turn
# their colour scale by it. A new statistic is added here and computed in
# backtest_stats().
stat_directions <- c(
  trades = "higher", long_trades = "higher", short_trades = "higher",
  win_rate = "higher", avg_gain = "higher", median_gain = "higher",
  profit_factor = "higher", total_return = "higher", annual_return = "higher",
  annual_volatility = "lower", sharpe = "higher", max_drawdown = "lower",
  exposure = "higher", avg_bars = "higher"
)
stat_names <- names(stat_directions)
stat_lower_better <- stat_names[stat_directions == "lower"]

# One row of figures as a data frame, built directly rather than with
# data.frame(): sweeps call this once per parameter set, and data.frame()'s
# argument handling is most of its cost.
stats_row <- function(figures) {
  structure(figures, row.names = c(NA_integer_, -1L), class = "data.frame")
}

# Total and annualised return, annualised volatility and Sharpe ratio of
# per-bar returns `r`; `ppy` bars a year, or NULL for per-bar figures.
# `equity` is the compounded curve in relative mode, whose last value is
# prod(1 + r) already (both accumulate in the same order and precision).
stats_return_figures <- function(r, relative, ppy, equity = NULL, capital = 1) {
  n <- length(r)
  if (n == 0L) {
    return(list(total = NA_real_, annual = NA_real_, volatility = NA_real_,
                sharpe = NA_real_))
  }
  total <- if (!relative) {
    sum(r)
  } else if (length(equity) == n) {
    equity[[n]] / capital - 1
  } else {
    prod(1 + r) - 1
  }
  mu <- mean(r)
  s <- if (n > 1L) stats::sd(r) else NA_real_
  ratio <- if (is.na(s) || s == 0) NA_real_ else mu / s
  if (is.null(ppy)) {
    return(list(total = total, annual = NA_real_, volatility = NA_real_, sharpe = ratio))
  }
  list(
    total = total,
    annual = if (relative) (1 + total)^(ppy / n) - 1 else mu * ppy,
    volatility = s * sqrt(ppy),
    sharpe = ratio * sqrt(ppy)
  )
}

stats_profit_factor <- function(gain) {
  won <- sum(gain[gain > 0])
  lost <- -sum(gain[gain < 0])
  if (lost > 0) return(won / lost)
  if (won > 0) Inf else NA_real_
}

# The deepest drawdown: the bar of its peak, of its trough and of the first
# bar back at the peak's level (NA while the equity is still below).
stats_drawdown_span <- function(drawdown) {
  if (!length(drawdown) || min(drawdown) >= 0) {
    return(c(peak = NA_integer_, trough = NA_integer_, recovery = NA_integer_))
  }
  trough <- which.min(drawdown)
  at_peak <- which(drawdown[seq_len(trough)] >= 0)
  peak <- if (length(at_peak)) max(at_peak) else 1L
  after <- which(drawdown[-seq_len(trough)] >= 0)
  recovery <- if (length(after)) trough + after[1L] else NA_integer_
  c(peak = peak, trough = trough, recovery = as.integer(recovery))
}
