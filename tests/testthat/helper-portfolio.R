# Universes for the portfolio tests: make_bars() bars with dates, some days
# dropped from some instruments (their holidays), and indicators that trade
# often, long and short.

# `k` instruments of `n` days from 2020-01-01; `holidays[[i]]` are the rows
# dropped from instrument i.
pf_universe <- function(k, n, seed = 1, holidays = list()) {
  bars <- lapply(seq_len(k), function(i) {
    b <- make_bars(n, seed = seed + i, shape = "data.frame", dates = as.Date("2020-01-01"),
                   volatility = 0.02)
    drop <- if (i <= length(holidays)) holidays[[i]] else integer()
    if (length(drop)) b <- b[-drop, ]
    rownames(b) <- NULL
    b
  })
  names(bars) <- paste0("S", seq_len(k))
  bars
}

# Runs of positions of random length and side, on each instrument's bars.
pf_indicators <- function(bars, seed = 2, short = TRUE, scale = 1) {
  set.seed(seed)
  lapply(bars, function(b) {
    n <- nrow(b)
    sides <- if (short) c(-1, 0, 1) else c(0, 1)
    runs <- sample(sides, n, replace = TRUE)
    lens <- sample(2:8, n, replace = TRUE)
    scale * rep(runs, lens)[seq_len(n)]
  })
}

# The equity of each backtest on the union of the bar times, its last value
# carried over the times an instrument has no bar (capital before its first).
pf_sum_of_backtests <- function(bars, indicators, times, capital, ...) {
  k <- length(bars)
  total <- numeric(length(times))
  for (s in names(bars)) {
    bt <- backtest(bars[[s]], indicators[[s]], capital = capital / k, ...)
    at <- findInterval(as.numeric(times), as.numeric(bars[[s]]$Date))
    total <- total + ifelse(at == 0, capital / k, bt$equity[pmax(at, 1)])
  }
  total
}

# Bars at the price `p` all day, on the dates `t`.
flat_bars <- function(t, p) data.frame(Date = t, Open = p, High = p, Low = p, Close = p)
