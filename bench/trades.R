# Trade simulation at scale: trades from an indicator, the batch exit
# simulation and per-bar returns, timed on 1e6 bars (1e5 trades of 1 to 40
# bars) and on 1e7 bars (1e6 trades). Each native call is set against a
# plain-R loop of the same rules (the reference the tests use, run on a part
# of the input and scaled up) and against one copy of the data it reads
# (R duplicating a double vector of that length, i.e. a memory copy).
suppressPackageStartupMessages({
  library(vostrel)
  library(bench)
})
source("tests/testthat/helper-na.R")
source("tests/testthat/helper-trades.R")
source("tests/testthat/helper-bars.R")

median_s <- function(expr, iterations = 9) {
  f <- eval(call("function", as.pairlist(alist()), substitute(expr)), parent.frame())
  b <- bench::mark(f(), iterations = iterations, check = FALSE, filter_gc = FALSE,
                   memory = FALSE)
  as.numeric(b$median)
}

# A copy pass of `len` doubles: duplicating a vector that is shared.
copy_s <- function(len) {
  x <- numeric(len)
  median_s({ y <- x; y[1L] <- 1; y }, iterations = 9)
}

make_case <- function(n, m) {
  ohlc <- make_bars(n, volatility = 0.01, half_life = 200, gap = 0.002, range = 0.005)
  entries <- sort(sample.int(n - 40L, m))
  exits <- entries + sample.int(40L, m, replace = TRUE)
  positions <- sample(c(-1L, 1L), m, replace = TRUE)
  half <- seq_len(m) %% 2L == 1L
  stop_loss <- ifelse(half, 0.02, NA_real_)
  stop_trailing <- ifelse(half, NA_real_, 0.03)
  profit_target <- rep(0.05, m)
  max_duration <- rep(30L, m)
  # an indicator of runs of 1 to 40 bars, each a different value of -1, 0, 1
  lens <- sample.int(40L, ceiling(n / 10), replace = TRUE)
  lens <- lens[cumsum(lens) <= n]
  # each run steps 1 or 2 places on the cycle -1, 0, 1, so it differs from the last
  vals <- (cumsum(sample(1:2, length(lens), replace = TRUE)) %% 3) - 1
  indicator <- c(rep(vals, lens), rep(0, n - sum(lens)))
  list(n = n, m = m, ohlc = ohlc, entries = entries, exits = exits, positions = positions,
       stop_loss = stop_loss, stop_trailing = stop_trailing, profit_target = profit_target,
       max_duration = max_duration, indicator = indicator)
}

run_case <- function(cs, r_share) {
  n <- cs$n; m <- cs$m
  message("timing ", n, " bars, ", m, " trades")
  batch <- function() {
    .Call("vostrel_processTradesInterface", cs$ohlc, cs$entries, cs$exits, cs$positions,
          cs$stop_loss, cs$stop_trailing, cs$profit_target, cs$max_duration, 0.01,
          PACKAGE = "vostrel")
  }
  df <- batch()
  visited <- sum(pmax(0L, df$Exit - df$Entry)) + m   # bars read, entry close included
  ntr <- length(.Call("vostrel_tradesFromIndicatorInterface", cs$indicator,
                      PACKAGE = "vostrel")$Entry)

  t_tfi <- median_s(.Call("vostrel_tradesFromIndicatorInterface", cs$indicator,
                          PACKAGE = "vostrel"))
  t_batch <- median_s(batch())
  t_batch_r <- median_s(simulate_trades(cs$ohlc, data.frame(Entry = cs$entries, Exit = cs$exits,
                                                            Position = cs$positions),
                                        cs$stop_loss, cs$stop_trailing, cs$profit_target,
                                        cs$max_duration, 0.01))
  cl <- cs$ohlc[, 4]
  t_ret <- median_s(.Call("vostrel_calculateReturnsInterface", cl, df$Entry, df$Exit,
                          df$Position, df$ExitPrice, FALSE, PACKAGE = "vostrel"))
  covered <- sum(pmax(1L, df$Exit - df$Entry))

  # plain-R loops on a share of the input, scaled up
  k <- max(1L, round(m * r_share))
  idx <- sort(sample.int(m, k))
  o <- cs$ohlc[, 1]; h <- cs$ohlc[, 2]; l <- cs$ohlc[, 3]
  t0 <- proc.time()[["elapsed"]]
  for (t in idx) {
    ref_process_trade(o, h, l, cl, cs$entries[t],
                      cs$exits[t], cs$positions[t], cs$stop_loss[t], cs$stop_trailing[t],
                      cs$profit_target[t], cs$max_duration[t], 0.01)
  }
  r_batch <- (proc.time()[["elapsed"]] - t0) * m / k
  nb <- max(2L, round(n * r_share))
  t0 <- proc.time()[["elapsed"]]
  ref_trades_from_indicator(cs$indicator[seq_len(nb)])
  r_tfi <- (proc.time()[["elapsed"]] - t0) * n / nb
  # this loop is quick: a larger share keeps its timing above the clock's noise
  kr <- min(m, 10L * k)
  idr <- sort(sample.int(m, kr))
  t0 <- proc.time()[["elapsed"]]
  ref_calculate_returns(cl, df$Entry[idr], df$Exit[idr], df$Position[idr],
                        df$ExitPrice[idr], FALSE)
  r_ret <- (proc.time()[["elapsed"]] - t0) * m / kr

  c_ind <- copy_s(n)
  c_visit <- copy_s(4 * visited)

  data.frame(
    bars = format(n, scientific = TRUE), trades = m,
    step = c("tradesFromIndicator", "processTrades (.Call)", "simulate_trades (R)",
             "calculateReturns"),
    work = c(sprintf("%d bars, %d trades", n, ntr), sprintf("%d bars visited", visited),
             sprintf("%d bars visited", visited), sprintf("%d bars covered", covered)),
    median_ms = round(1e3 * c(t_tfi, t_batch, t_batch_r, t_ret), 2),
    ns_per_bar = round(1e9 * c(t_tfi / n, t_batch / visited, t_batch_r / visited,
                               t_ret / covered), 2),
    r_loop_s = round(c(r_tfi, r_batch, r_batch, r_ret), 1),
    x_faster_than_r = round(c(r_tfi / t_tfi, r_batch / t_batch, r_batch / t_batch_r,
                              r_ret / t_ret)),
    copy_ms = round(1e3 * c(c_ind, c_visit, c_visit, c_ind), 2),
    x_copy = round(c(t_tfi / c_ind, t_batch / c_visit, t_batch_r / c_visit, t_ret / c_ind), 2)
  )
}

set.seed(1)
tiny <- run_case(make_case(1e5, 1e4), r_share = 0.2)
small <- run_case(make_case(1e6, 1e5), r_share = 0.02)
big <- run_case(make_case(1e7, 1e6), r_share = 0.002)
res <- rbind(tiny, small, big)
options(width = 200)
print(res, row.names = FALSE)
cat("\nx_copy: time over one copy pass (R duplicating a double vector, allocation included):",
    "of the 4 prices of every bar visited for the batch, of the indicator for",
    "tradesFromIndicator, of the price series for calculateReturns (its result has one value",
    "per bar). A fresh R vector costs about as much as the copy itself on this machine, so",
    "the allocation of the results dominates the small cases.\n")
cat("Growth (time ratios; bars and trades grow 10x per step):\n")
print(data.frame(step = small$step,
                 `1e5->1e6` = round(small$median_ms / tiny$median_ms, 1),
                 `1e6->1e7` = round(big$median_ms / small$median_ms, 1), check.names = FALSE),
      row.names = FALSE)
