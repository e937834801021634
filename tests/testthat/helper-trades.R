# Plain-R versions of the trade algorithms, written loop by loop from the
# rules rather than from the C++ code, so that the randomized tests compare
# two independent readings. They are slow; the bench uses them as the "plain
# R loop" baseline too. Bars are 1-based here.

ref_position_value <- function(x) {
  if (is.nan(x) || is.na(x)) return(NA_integer_)
  t <- trunc(x)
  if (t < -2147483647 || t > 2147483647) return(NA_integer_)
  as.integer(t)
}

ref_trades_from_indicator <- function(indicator) {
  x <- as.double(indicator)
  n <- length(x)
  # at most one trade per bar; filled in place, cut to size at the end
  entries <- integer(n)
  exits <- integer(n)
  positions <- integer(n)
  m <- 0L
  k <- 0L
  differs <- function(a, b) !isTRUE(a == b)
  nonzero <- function(a) !isTRUE(a == 0)
  if (n > 1) {
    last <- n
    s <- 1
    while (s < last && is_r_na(x[s])) s <- s + 1
    if (s < last) {
      if (nonzero(x[s])) {
        m <- m + 1L
        entries[m] <- s
        positions[m] <- ref_position_value(x[s])
      }
      i <- s + 1
      while (i < last) {
        if (differs(x[i - 1], x[i])) {
          if (nonzero(x[i - 1])) {
            k <- k + 1L
            exits[k] <- i
          }
          if (nonzero(x[i])) {
            m <- m + 1L
            entries[m] <- i
            positions[m] <- ref_position_value(x[i])
          }
        }
        i <- i + 1
      }
    }
    if (m > k) {
      k <- k + 1L
      exits[k] <- last
    }
  }
  list(Entry = as.integer(entries[seq_len(m)]), Exit = as.integer(exits[seq_len(k)]),
       Position = as.integer(positions[seq_len(m)]))
}

# Halves away from zero (R's round() goes to the even neighbour), the halves
# of decimal prices: a count of ticks within min(8 eps |x|, 1e-6) of a half
# is that half.
ref_round_half_away <- function(x) {
  if (is.nan(x) || !is.finite(x)) return(x)
  r <- trunc(x)
  slack <- min(8 * .Machine$double.eps * abs(x), 1e-6)
  if (abs(x - r) >= 0.5 - slack) r + sign(x) else r
}

# A tick that is a short decimal as c(whole, power of ten): 0.01 is 1 / 100,
# 0.25 is 25 / 100; NULL when no power up to 10^9 makes it whole.
ref_tick_decimal <- function(tick) {
  for (d in 0:9) {
    v <- tick * 10^d
    w <- round(v)
    if (is.finite(w) && w >= 1 && abs(v - w) <= 4 * .Machine$double.eps * w) return(c(w, 10^d))
  }
  NULL
}

# The level `distance` from `price` (1 + distance times it), on the tick's
# decimal grid; with `mirror` (the ledger) a negative price takes the
# distance the other way.
ref_level <- function(distance, price, tick, mirror = FALSE) {
  factor <- if (mirror && isTRUE(price < 0)) 1 - distance else 1 + distance
  product <- factor * price
  tick <- abs(tick)
  if (!is.nan(tick) && tick == 0) return(product)
  k <- ref_round_half_away(product / tick)
  dec <- if (is.nan(tick)) NULL else ref_tick_decimal(tick)
  if (is.null(dec)) k * tick else k * dec[1L] / dec[2L]
}

# Minimum and maximum that let a number win over NaN.
ref_lower <- function(a, b) {
  if (is.na(a)) return(b)
  if (is.na(b)) return(a)
  if (a < b) a else b
}
ref_higher <- function(a, b) {
  if (is.na(a)) return(b)
  if (is.na(b)) return(a)
  if (a > b) a else b
}

# TRUE when the comparison holds; FALSE for NaN operands.
ref_ge <- function(a, b) isTRUE(a >= b)
ref_gt <- function(a, b) isTRUE(a > b)

ref_process_trade <- function(open, high, low, close, entry, exit, position,
                              stop_loss = NA_real_, stop_trailing = NA_real_,
                              profit_target = NA_real_, max_duration = 0L, tick = 0) {
  short <- is.na(position) || position < 0
  price0 <- close[entry]
  trailing <- !is_r_na(stop_trailing)
  fixed <- !trailing && !is_r_na(stop_loss)
  has_target <- !is_r_na(profit_target)
  st <- abs(stop_trailing)
  stop <- NA_real_
  target <- NA_real_
  if (trailing || fixed) {
    f <- if (trailing) st else abs(stop_loss)
    stop <- ref_level(if (short) f else -f, price0, tick)
  }
  if (has_target) {
    f <- abs(profit_target)
    target <- ref_level(if (short) -f else f, price0, tick)
  }
  lowest <- price0
  highest <- price0
  index <- exit
  price <- close[exit]
  reason <- 0L
  has_stop <- trailing || fixed
  i <- entry + 1
  while (i <= exit) {
    o <- open[i]; h <- high[i]; l <- low[i]; c <- close[i]
    done <- FALSE
    if (!short) {
      if (has_stop && ref_ge(stop, o)) {
        price <- o; reason <- if (trailing) 5L else 1L
        lowest <- ref_lower(lowest, o); highest <- ref_higher(highest, o); done <- TRUE
      } else if (has_target && ref_ge(o, target)) {
        price <- o; reason <- 9L
        lowest <- ref_lower(lowest, o); highest <- ref_higher(highest, o); done <- TRUE
      } else {
        if (trailing && ref_gt(o, highest)) {
          highest <- o
          stop <- ref_level(-st, o, tick)
        }
        if (trailing && ref_ge(stop, o)) {
          # the stop the open set lies at or past the open
          price <- o; reason <- 5L; lowest <- ref_lower(lowest, o); done <- TRUE
        } else if (has_stop && ref_ge(stop, l)) {
          price <- stop
          if (trailing) {
            reason <- 7L; lowest <- ref_lower(stop, lowest)
          } else {
            reason <- 3L; lowest <- ref_lower(lowest, stop); highest <- ref_higher(highest, h)
          }
          done <- TRUE
        } else if (has_target && ref_ge(h, target)) {
          price <- target; reason <- 10L
          lowest <- ref_lower(lowest, l); highest <- ref_higher(highest, target); done <- TRUE
        } else {
          if (trailing && ref_gt(h, highest)) stop <- ref_level(-st, h, tick)
          lowest <- ref_lower(lowest, l)
          highest <- ref_higher(highest, h)
          if (trailing && ref_ge(stop, c)) {
            price <- c; reason <- 8L; done <- TRUE
          } else if (fixed && ref_ge(stop, c)) {
            price <- c; reason <- 4L; done <- TRUE
          } else if (has_target && ref_ge(c, target)) {
            price <- c; reason <- 12L; done <- TRUE
          }
        }
      }
    } else {
      if (has_stop && ref_ge(o, stop)) {
        price <- o; reason <- if (trailing) 5L else 1L
        lowest <- ref_lower(lowest, o); highest <- ref_higher(highest, o); done <- TRUE
      } else if (has_target && ref_ge(target, o)) {
        price <- o; reason <- 9L
        lowest <- ref_lower(lowest, o); highest <- ref_higher(highest, o); done <- TRUE
      } else {
        if (trailing && ref_ge(lowest, o)) {
          lowest <- o
          stop <- ref_level(st, o, tick)
        }
        if (trailing && ref_ge(o, stop)) {
          price <- o; reason <- 5L; highest <- ref_higher(highest, o); done <- TRUE
        } else if (has_stop && ref_ge(h, stop)) {
          price <- stop
          if (trailing) {
            reason <- 6L; highest <- ref_higher(stop, highest)
          } else {
            reason <- 2L; lowest <- ref_lower(lowest, l); highest <- ref_higher(highest, stop)
          }
          done <- TRUE
        } else if (has_target && ref_ge(target, l)) {
          price <- target; reason <- 11L
          lowest <- ref_lower(lowest, target); highest <- ref_higher(highest, h); done <- TRUE
        } else {
          if (trailing && ref_gt(lowest, l)) stop <- ref_level(st, l, tick)
          lowest <- ref_lower(lowest, l)
          highest <- ref_higher(highest, h)
          if (trailing && ref_ge(c, stop)) {
            price <- c; reason <- 8L; done <- TRUE
          } else if (fixed && ref_ge(c, stop)) {
            price <- c; reason <- 4L; done <- TRUE
          } else if (has_target && ref_ge(target, c)) {
            price <- c; reason <- 12L; done <- TRUE
          }
        }
      }
    }
    if (!done && max_duration > 0 && i - entry == max_duration) {
      price <- c; reason <- 13L; done <- TRUE
    }
    if (done) {
      index <- i
      break
    }
    i <- i + 1
  }
  if (short) {
    gain <- 1 - price / price0; mae <- 1 - highest / price0; mfe <- 1 - lowest / price0
  } else {
    gain <- price / price0 - 1; mae <- lowest / price0 - 1; mfe <- highest / price0 - 1
  }
  list(exit.index = as.integer(index), exit.price = price, exit.reason = reason, gain = gain,
       min.price = lowest, max.price = highest, mae = mae, mfe = mfe)
}

ref_calculate_returns <- function(prices, entries, exits, positions, exit_prices,
                                  absolute = FALSE) {
  n <- length(prices)
  out <- numeric(n)
  for (t in seq_along(entries)) {
    e <- entries[t]; x <- exits[t]; p <- as.double(positions[t])
    j <- e + 1
    while (j <= x - 1) {
      out[j] <- if (absolute) (prices[j] - prices[j - 1]) * p else (prices[j] / prices[j - 1] - 1) * p
      j <- j + 1
    }
    out[x] <- if (absolute) (exit_prices[t] - prices[x - 1]) * p else (exit_prices[t] / prices[x - 1] - 1) * p
  }
  out
}

# The single-trade entry point on the columns of a bar matrix.
native_trade <- function(bars, entry, exit, position, stop_loss = NA_real_,
                         stop_trailing = NA_real_, profit_target = NA_real_,
                         max_duration = 0L, tick = 1) {
  .Call("vostrel_processTradeInterface", bars[, 1], bars[, 2], bars[, 3], bars[, 4],
        entry, exit, position, stop_loss, stop_trailing, profit_target, max_duration, tick,
        PACKAGE = "vostrel")
}

# Bars given as rows of open, high, low, close, after an entry bar at 100.
bars_after_100 <- function(...) {
  rows <- list(...)
  m <- rbind(c(100, 100, 100, 100), do.call(rbind, rows))
  dimnames(m) <- list(NULL, c("Open", "High", "Low", "Close"))
  m
}
