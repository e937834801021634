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

# Random settings of every new argument for one instrument of `n` bars,
# with a session on intraday bars.
random_order_args <- function(intraday) {
  a <- list(entry = sample(c("close", "next_open"), 1),
            stop_loss = sample(c(NA, 0.01, 0.03), 1), stop_trailing = sample(c(NA, 0.02), 1),
            profit_target = sample(c(NA, 0.03), 1), max_duration = sample(c(0L, 4L), 1),
            commission = sample(c(0, 0.001), 1), slippage = sample(c(0, 0.001), 1),
            commission_fixed = sample(c(0, 0.01), 1), tick_size = sample(c(0, 0.01), 1),
            size = sample(c(0.5, 1, 2, 4), 1), capital = 100,
            borrow_rate = sample(c(0, 0.05, 2), 1), cash_rate = sample(c(0, 0.03, 1), 1),
            cash_interest = stats::runif(1) < 0.5,
            maintenance_margin = sample(c(0, 0.2, 0.5, 0.9), 1),
            entry_order = sample(c("market", "limit", "stop"), 1),
            entry_offset = sample(c(0, 0.005, 0.02), 1), entry_expiry = sample(1:3, 1),
            reenter = stats::runif(1) < 0.5, cooldown = sample(0:2, 1))
  if (intraday && stats::runif(1) < 0.8) {
    a$session <- c("09:30", "16:00")
    a$session_tz <- "America/New_York"
    a$flat_at_close <- stats::runif(1) < 0.7
  }
  a
}
