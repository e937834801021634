# Synthetic bars, the one generator of the tests and of the benchmarks
# (bench/ sources this file from the repository's root).
#
# The log close is an AR(1) around log(start): each bar it moves by
# `drift + volatility * z` and falls back towards log(start) with the given
# half-life in bars, so that even 1e7 bars stay near `start` and a stop of a
# few percent stays many ticks wide (a plain random walk drifts towards 0,
# where the tick swallows the stops). `half_life = Inf` is the plain walk.
# Each bar opens at the previous close moved by a gap of sd `gap` (in log
# terms), and reaches beyond max(open, close) and min(open, close) by the
# absolute value of a normal of sd `range`. Each bar draws four normals, in
# the order close, open, high, low, so that the bars of one seed do not
# depend on the arguments that only scale them.
#
# `seed` NULL keeps the caller's random stream. `tick` > 0 rounds every
# price to the tick (rounding keeps high >= max(open, close) >= low and the
# low stays at least one tick). `na` is the share of prices (any of the four
# columns) set to NA. `dates` (a Date, the first bar's) adds a Date column
# of consecutive days, which needs the data frame shape.
make_bars <- function(n, seed = NULL, volatility = 0.01, half_life = 1000, drift = 0,
                      gap = 0.3 * volatility, range = 0.5 * volatility, tick = 0,
                      na = 0, start = 100, dates = NULL,
                      shape = c("matrix", "data.frame")) {
  shape <- match.arg(shape)
  if (!is.null(dates) && shape != "data.frame") {
    stop("make_bars(): `dates` needs shape = \"data.frame\"")
  }
  if (!is.null(seed)) set.seed(seed)
  steps <- drift + volatility * stats::rnorm(n)
  phi <- 0.5^(1 / half_life)
  # cumsum() for the plain walk keeps the bars of the former random-walk
  # generators bit for bit; the recursive filter is the same sum with decay.
  dev <- if (phi == 1 || n == 0) cumsum(steps) else as.numeric(stats::filter(steps, phi, "recursive"))
  close <- start * exp(dev)
  open <- c(start, close)[seq_len(n)] * exp(gap * stats::rnorm(n))
  high <- pmax(open, close) * exp(abs(range * stats::rnorm(n)))
  low <- pmin(open, close) * exp(-abs(range * stats::rnorm(n)))
  m <- cbind(Open = open, High = high, Low = low, Close = close)
  if (tick > 0) {
    m <- round(m / tick) * tick
    m[, "Low"] <- pmax(m[, "Low"], tick)
  }
  if (na > 0) m[sample(length(m), round(na * length(m)))] <- NA
  if (shape == "matrix") return(m)
  df <- as.data.frame(m)
  if (!is.null(dates)) df <- data.frame(Date = dates + seq_len(n) - 1L, df)
  df
}
