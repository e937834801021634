# backtest() on price-like bars (make_bars(): a slowly mean-reverting log
# walk near 100) with a 1 % trailing stop, a 2 % target, a 0.01 tick,
# next-open fills, a commission and slippage, one trade every 20 bars.
# In one run, with the medians of interleaved rounds (bench/_interleave.R):
#
# - against the floor of what any backtest must do: one pass that reads the
#   four price columns and the indicator and writes one new vector of n
#   doubles. The floor is the package's native bar check (one pass over the
#   four columns) plus `indicator + 0` (one pass over the indicator writing
#   n doubles): the same memory traffic as one fused pass. interleave()
#   collects the heap before each call, so neither pays for the other's
#   garbage;
# - against the vectorised base-R backtest of the same strategy in
#   tests/testthat/helper-peer.R (the peer a user would write; the tests
#   check that it gives the same trades and equity);
# - the R memory each call allocates, in doubles per bar (bench_memory());
# - the fixed cost of a call on 100 bars.
#
# - the cost of entry orders and re-entry against the market path: the same
#   strategy entered by a limit or a stop order 0.2 % from the signal's close
#   working for 3 bars, and the market entries with re-entry after a cooldown
#   of 2 bars, each over the market call's time.
#
# Then the peak resident memory of one 1e7-bar backtest() in a fresh R
# process (this script run again with `--memory`): the bars are built, the
# heap collected and the kernel's peak (VmHWM) reset to the memory in use
# (through /proc/self/clear_refs), so that the peak after the call is the
# call's own on top of its inputs. `Rscript bench/backtest.R --memory 1e8`
# prints the same line for 1e8 bars (about 10 GB in all).
# Run from the package's root with `make bench` or `Rscript bench/backtest.R`.
suppressPackageStartupMessages(library(vostrel))
source(file.path("tests", "testthat", "helper-bars.R"))
source(file.path("tests", "testthat", "helper-peer.R"))
source(file.path("bench", "_interleave.R"))

bench_bars <- function(n) make_bars(n, seed = 1, volatility = 0.002, half_life = 2000)
bench_indicator <- function(n) rep(rep(c(1, 0), each = 10), length.out = n)
run_backtest <- function(ohlc, ind, ...) {
  backtest(ohlc, ind, stop_trailing = 0.01, profit_target = 0.02, tick_size = 0.01,
           entry = "next_open", commission = 5e-4, slippage = 1e-4, ...)
}
run_floor <- function(ohlc, ind) {
  .Call("vostrel_checkBarsInterface", ohlc, TRUE, PACKAGE = "vostrel")
  ind + 0
}

# The child process: build the bars, then run one backtest, and print the
# resident memory with the inputs, the peak during the call (MB) and the
# call's seconds as one line.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[[1]] == "--memory") {
  bars_n <- if (length(args) >= 2L) as.numeric(args[[2]]) else 1e7
  status <- function(field) {
    line <- grep(sprintf("^%s:", field), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  ohlc <- bench_bars(bars_n)
  ind <- bench_indicator(bars_n)
  invisible(gc())
  # Without the reset (kernels before 4.0) the peak is that of building the
  # bars whenever the call stays below it.
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
  inputs <- status("VmRSS")
  t <- system.time(bt <- run_backtest(ohlc, ind))[["elapsed"]]
  cat(sprintf("%.1f %.1f %.2f\n", inputs, status("VmHWM"), t))
  quit(save = "no")
}

run <- function(n, rounds, times = 1L, peer = TRUE) {
  ohlc <- bench_bars(n)
  ind <- bench_indicator(n)
  exprs <- alist(backtest = run_backtest(ohlc, ind), floor = run_floor(ohlc, ind),
                 peer = peer_backtest(ohlc, ind))
  if (!peer) exprs$peer <- NULL
  bt <- run_backtest(ohlc, ind)
  alloc <- as.numeric(sum(bench::bench_memory(run_backtest(ohlc, ind))$mem_alloc))
  t <- interleave(exprs, rounds, times)
  data.frame(bars = n, trades = nrow(bt$trades),
             backtest_ms = signif(1e3 * t[["backtest"]], 3),
             floor_ms = signif(1e3 * t[["floor"]], 3),
             ratio = round(t[["backtest"]] / t[["floor"]], 2),
             peer_ms = if (peer) signif(1e3 * t[["peer"]], 3) else NA,
             peer_ratio = if (peer) round(t[["peer"]] / t[["backtest"]], 2) else NA,
             doubles_per_bar = round(alloc / 8 / n, 2))
}

set.seed(42)
# `times` keeps each measurement well above the clock's millisecond (the
# floor at 1e4 bars takes some 50 us: 200 of them are 10 ms).
res <- rbind(run(100, 15, times = 1000L), run(1e4, 15, times = 200L), run(1e5, 11, times = 30L),
             run(1e6, 7, times = 5L), run(1e7, 5, peer = FALSE))
cat("backtest() against the floor (one pass over the prices and the indicator writing",
    "n doubles) and the vectorised base-R peer (peer_ratio: its time over backtest()'s)\n\n")
print(res, row.names = FALSE)

mem <- if (file.exists("/proc/self/status")) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(file.path("bench", "backtest.R")), "--memory"), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1]])
} else {
  rep(NA_real_, 3)
}
cat(sprintf(paste0("\n1e7 bars in a fresh process: %.0f MB resident with the bars built,",
                   " a peak of %.0f MB during backtest() (%.0f MB more), %.2f s\n"),
            mem[1], mem[2], mem[2] - mem[1], mem[3]))

# Entry orders and re-entry against the market entries of run_backtest().
run_orders <- function(n, rounds, times = 1L) {
  ohlc <- bench_bars(n)
  ind <- bench_indicator(n)
  order <- function(type) {
    backtest(ohlc, ind, stop_trailing = 0.01, profit_target = 0.02, tick_size = 0.01,
             entry = "next_open", commission = 5e-4, slippage = 1e-4, entry_order = type,
             entry_offset = 0.002, entry_expiry = 3L)
  }
  exprs <- alist(market = run_backtest(ohlc, ind), limit = order("limit"),
                 stop = order("stop"),
                 reenter = backtest(ohlc, ind, stop_trailing = 0.01, profit_target = 0.02,
                                    tick_size = 0.01, entry = "next_open", commission = 5e-4,
                                    slippage = 1e-4, reenter = TRUE, cooldown = 2L))
  t <- interleave(exprs, rounds, times)
  data.frame(bars = n, market_ms = signif(1e3 * t[["market"]], 3),
             limit = round(t[["limit"]] / t[["market"]], 2),
             stop = round(t[["stop"]] / t[["market"]], 2),
             reenter = round(t[["reenter"]] / t[["market"]], 2))
}
orders <- rbind(run_orders(1e4, 15, times = 50L), run_orders(1e6, 7, times = 3L))
cat("\nEntry orders and re-entry: time over the market entries' (market_ms)\n\n")
print(orders, row.names = FALSE)

at <- function(n, col) res[[col]][res$bars == n]
cat(sprintf(paste0(
  "\nGoals: the floor ratio at most 5x at 1e4 and 1e5 (%.2fx, %.2fx), at most 3x at 1e6",
  " and 1e7 (%.2fx, %.2fx); at most 4 doubles allocated per bar (%.2f at 1e7);",
  " under 0.05 ms on 100 bars (%.3f ms); the peer at least 15x slower at 1e5 and",
  " 1e6 (%.2fx, %.2fx)\n"),
  at(1e4, "ratio"), at(1e5, "ratio"), at(1e6, "ratio"), at(1e7, "ratio"),
  at(1e7, "doubles_per_bar"), at(100, "backtest_ms"), at(1e5, "peer_ratio"),
  at(1e6, "peer_ratio")))

# The cost of financing, margin calls, sessions and scaling against the same call
# without them (the market path above), on 5-minute bars with times: each
# feature's time over the plain call's, from interleaved rounds. Rates and
# margin calls write the account bar by bar; a session reads its zone's
# offset from UTC twice a day of bars and the time of day of every bar in
# one native pass.
bench_timed_bars <- function(n) {
  m <- bench_bars(n)
  data.frame(Time = as.POSIXct("2020-01-02 14:30", tz = "UTC") + 300 * (seq_len(n) - 1),
             Open = m[, 1], High = m[, 2], Low = m[, 3], Close = m[, 4])
}
bench_features <- function(n, rounds, times = 1L) {
  ohlc <- bench_timed_bars(n)
  ind <- bench_indicator(n) * rep(c(1, -1), each = 20, length.out = n)
  session <- c("09:30", "16:00")
  stepped <- ind * rep(c(1, 2), each = 5, length.out = n)
  exprs <- alist(
    market = run_backtest(ohlc, ind),
    rates = run_backtest(ohlc, ind, borrow_rate = 0.02, cash_rate = 0.05, cash_interest = TRUE),
    margin = run_backtest(ohlc, ind, maintenance_margin = 0.25),
    session = run_backtest(ohlc, ind, session = session, session_tz = "America/New_York"),
    flat_at_close = run_backtest(ohlc, ind, session = session, session_tz = "America/New_York",
                                 flat_at_close = TRUE),
    # An indicator in -2 .. 2 (each run steps from 1 to 2 halfway): a new
    # trade at each step without scaling, one position of two fills and a
    # close with it.
    steps = run_backtest(ohlc, stepped),
    scaling = run_backtest(ohlc, stepped, scaling = "adjust")
  )
  t <- interleave(exprs, rounds, times)
  data.frame(bars = n, market_ms = signif(1e3 * t[["market"]], 3),
             as.list(round(t[-1] / t[["market"]], 2)))
}
features <- rbind(bench_features(1e4, 11, times = 10L), bench_features(1e6, 5))
cat(paste0("\nFinancing, margin calls, sessions and scaling: each call's time over the",
           " market path's\n\n"))
print(features, row.names = FALSE)
