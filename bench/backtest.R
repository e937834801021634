# backtest() on 1e6 and 1e7 bars with a trade every 20 bars (long for ten
# bars, flat for ten, under a trailing stop and a target rounded to the
# cent): median time, bars per second, the R layer's overhead against the
# entry points it calls, and memory. Run with `make bench` or
# `Rscript bench/backtest.R` against an installed vostrel.
suppressPackageStartupMessages({
  library(vostrel)
  library(bench)
})

# Run from the package's root (as `make bench` does): the bars are those of
# the tests, a slowly mean-reverting walk that stays near 100 at any size.
source(file.path("tests", "testthat", "helper-bars.R"))

median_ms <- function(b) as.numeric(b$median) * 1e3

run <- function(n, iterations) {
  ohlc <- make_bars(n, seed = 1, volatility = 0.002, half_life = 2000)
  ind <- rep(rep(c(1, 0), each = 10), length.out = n)
  levels <- list(stop_trailing = 0.01, profit_target = 0.02, tick_size = 0.01)
  full <- function() {
    backtest(ohlc, ind, stop_trailing = 0.01, profit_target = 0.02, tick_size = 0.01)
  }
  bt <- full()
  m <- nrow(bt$trades)

  # The same entry-point calls backtest() makes, on the same arguments.
  close <- ohlc[, 4]
  tl <- .Call("vostrel_tradesFromIndicatorInterface", ind, PACKAGE = "vostrel")
  lv <- function(v) rep(v, m)
  st <- lv(0.01); pt <- lv(0.02); sl <- lv(NA_real_); md <- rep(0L, m)
  tr <- .Call("vostrel_processTradesInterface", ohlc, tl$Entry, tl$Exit, tl$Position,
              sl, st, pt, md, 0.01, PACKAGE = "vostrel")
  b <- bench::mark(
    backtest = full(),
    trades = .Call("vostrel_tradesFromIndicatorInterface", ind, PACKAGE = "vostrel"),
    simulate = .Call("vostrel_processTradesInterface", ohlc, tl$Entry, tl$Exit,
                     tl$Position, sl, st, pt, md, 0.01, PACKAGE = "vostrel"),
    returns = .Call("vostrel_calculateReturnsInterface", close, tr$Entry, tr$Exit,
                    tr$Position, tr$ExitPrice, FALSE, PACKAGE = "vostrel"),
    equity = {
      e <- cumprod(1 + bt$returns)
      e / cummax(e) - 1
    },
    # What one fresh vector of n doubles costs (allocating and writing it),
    # the unit in which the R layer pays for the close column, the equity
    # curve and the drawdown.
    vector = numeric(n),
    iterations = iterations, check = FALSE, filter_gc = FALSE
  )
  t <- setNames(median_ms(b), as.character(b$expression))
  native <- sum(t[c("trades", "simulate", "returns")])

  # Peak memory of one backtest() call: R's heap high-water mark above what
  # the inputs already take.
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  bt <- full()
  peak <- sum(gc()[, 6]) - before
  rm(bt)

  data.frame(
    bars = n, trades = m,
    backtest_ms = round(t[["backtest"]], 1),
    bars_per_s = signif(n / (t[["backtest"]] / 1e3), 3),
    entry_points_ms = round(native, 1),
    trades_ms = round(t[["trades"]], 1),
    simulate_ms = round(t[["simulate"]], 1),
    returns_ms = round(t[["returns"]], 1),
    equity_dd_ms = round(t[["equity"]], 1),
    one_vector_ms = round(t[["vector"]], 1),
    overhead = sprintf("%.0f%%", 100 * (t[["backtest"]] - native) / native),
    mem_alloc_mb = round(as.numeric(b$mem_alloc[1]) / 2^20),
    peak_mb = round(peak),
    input_mb = round(as.numeric(object.size(ohlc) + object.size(ind)) / 2^20)
  )
}

res <- rbind(run(1e6, 15), run(1e7, 7))
cat("backtest() with a trailing stop and a target, one trade every 20 bars\n")
cat("(overhead: backtest() time over the sum of the three entry points it calls;\n",
    " equity_dd: the equity curve and drawdown, part of that overhead;\n",
    " one_vector: allocating and writing one vector of n doubles)\n\n", sep = "")
print(res, row.names = FALSE)
big <- res[res$bars == 1e7, ]
cat(sprintf("\n1e7 bars: %.3f s, %.3g bars per second (goal 0.1 s, 1e8 bars/s); R layer %s over the entry points (goal <= 25%%)\n",
            big$backtest_ms / 1e3, big$bars_per_s, big$overhead))
