# backtest() with a trailing stop, a target, a tick, a commission and
# slippage, one trade every 20 bars, against the floor of what any backtest
# must do: one pass that reads the four price columns and the indicator
# and writes one new vector of n doubles. The floor is measured as the
# package's native bar check (one pass over the four columns) plus
# `indicator + 0` (one pass over the indicator writing n doubles): the same
# memory traffic as one fused pass. Ratios are medians of interleaved runs
# (bench/_interleave.R). Also the fixed cost of a call, on 1e3 bars.
# Run from the package's root with `make bench` or `Rscript bench/backtest.R`.
suppressPackageStartupMessages(library(vostrel))
source(file.path("tests", "testthat", "helper-bars.R"))
source(file.path("bench", "_interleave.R"))

run <- function(n, rounds, times = 1L) {
  ohlc <- make_bars(n, seed = 1, volatility = 0.002, half_life = 2000)
  ind <- rep(rep(c(1, 0), each = 10), length.out = n)
  exprs <- alist(
    backtest = backtest(ohlc, ind, stop_trailing = 0.01, profit_target = 0.02,
                        tick_size = 0.01, commission = 5e-4, slippage = 1e-4),
    floor = {
      .Call("vostrel_checkBarsInterface", ohlc, TRUE, PACKAGE = "vostrel")
      ind + 0
    }
  )
  bt <- eval(exprs$backtest)
  t <- interleave(exprs, rounds, times)
  data.frame(bars = n, trades = nrow(bt$trades),
             backtest_ms = signif(1e3 * t[["backtest"]], 3),
             floor_ms = signif(1e3 * t[["floor"]], 3),
             ratio = round(t[["backtest"]] / t[["floor"]], 2),
             bars_per_s = signif(n / t[["backtest"]], 3))
}

set.seed(42)
res <- rbind(run(1e3, 21, times = 200L), run(1e6, 21), run(1e7, 9))
cat("backtest() against the floor (one pass over the prices and the indicator writing n doubles)\n\n")
print(res, row.names = FALSE)
cat(sprintf("\nGoals: at most 3x the floor at 1e7 bars (%.2fx), at most 5x at 1e6 (%.2fx), a fixed cost under 0.3 ms (%.3f ms on 1e3 bars)\n",
            res$ratio[3], res$ratio[2], res$backtest_ms[1]))
