# The money ledger: a wrapper around the native routine, and a slow plain-R
# ledger written bar by bar from the execution rules (fills at the close or
# the next open, slippage against the trader, fees per fill, sizing with the
# fees inside a fraction of the equity, liquidation at the close of ruin),
# so that the randomized tests compare two independent readings.

ledger_settings <- function(...) {
  s <- list(tick_size = 0, next_open = FALSE, entry_order = 0L, entry_offset = 0,
            entry_expiry = 1L, reenter = FALSE, cooldown = 0L, commission = 0,
            commission_fixed = 0, slippage = 0, capital = 1, size = 1, size_type = 0L, whole_units = FALSE,
            relative = TRUE)
  s[names(list(...))] <- list(...)
  s
}

# A trade list from columns; the levels default to off.
ledger_trades <- function(Entry, Exit, Side = 1L, Weight = 1, StopLoss = NA_real_,
                          StopTrailing = NA_real_, ProfitTarget = NA_real_,
                          MaxDuration = 0L) {
  m <- length(Entry)
  list(Entry = as.integer(Entry), Exit = as.integer(Exit),
       Side = as.integer(rep_len(Side, m)), Weight = as.double(rep_len(Weight, m)),
       StopLoss = as.double(rep_len(StopLoss, m)),
       StopTrailing = as.double(rep_len(StopTrailing, m)),
       ProfitTarget = as.double(rep_len(ProfitTarget, m)),
       MaxDuration = as.integer(rep_len(MaxDuration, m)))
}

# R's NA only: NA switches a level off.
ledger_is_rna <- function(x) is.na(x) && !is.nan(x)

native_ledger <- function(bars, trades, settings = ledger_settings()) {
  .Call("vostrel_backtestLedgerInterface", bars, trades, settings, PACKAGE = "vostrel")
}

# Plays one trade from bar `first` to `last`; both stops may be active, and
# with `from_open` bar `first` was entered at its open (which does not move
# the trailing stop again). A level the open is past fills at the open, on
# the entry bar too; levels of a negative price mirror their distance.
# Returns NULL when nothing fired, else the bar, price, reason and the
# extremes.
ref_ledger_play <- function(bars, short, entry, first, last, entry_bar, sl, st, pt, md,
                            tick, from_open) {
  o <- bars[, 1]; h <- bars[, 2]; l <- bars[, 3]; cl <- bars[, 4]
  fixed <- !ledger_is_rna(sl)
  trailing <- !ledger_is_rna(st)
  has_target <- !ledger_is_rna(pt)
  f_st <- abs(st)
  dir <- if (short) 1 else -1  # the stops lie on this side of the price
  level <- function(distance, price) ref_level(distance, price, tick, mirror = TRUE)
  stop <- if (fixed) level(dir * abs(sl), entry) else NA_real_
  trail <- if (trailing) level(dir * f_st, entry) else NA_real_
  target <- if (has_target) level(-dir * abs(pt), entry) else NA_real_
  lowest <- entry
  highest <- entry
  # the stop met first: the one nearer the price, ties to the fixed stop
  nearest <- function() {
    if (trailing && fixed) {
      fixed_first <- if (short) isTRUE(stop <= trail) else isTRUE(stop >= trail)
      if (fixed_first) list(level = stop, trail = FALSE) else list(level = trail, trail = TRUE)
    } else if (trailing) {
      list(level = trail, trail = TRUE)
    } else if (fixed) {
      list(level = stop, trail = FALSE)
    } else {
      NULL
    }
  }
  done <- function(i, price, reason) {
    list(index = i, price = price, reason = reason, lowest = lowest, highest = highest)
  }
  i <- first
  while (i <= last) {
    skip <- from_open && i == first
    if (!short) {
      s <- nearest()
      if (!is.null(s) && ref_ge(s$level, o[i])) {
        lowest <- ref_lower(lowest, o[i]); highest <- ref_higher(highest, o[i])
        return(done(i, o[i], if (s$trail) 5L else 1L))
      }
      if (has_target && ref_ge(o[i], target)) {
        lowest <- ref_lower(lowest, o[i]); highest <- ref_higher(highest, o[i])
        return(done(i, o[i], 9L))
      }
      if (!skip && trailing && ref_gt(o[i], highest)) {
        highest <- o[i]
        trail <- level(-f_st, o[i])
        s <- nearest()
        if (s$trail && ref_ge(s$level, o[i])) {
          lowest <- ref_lower(lowest, o[i])
          return(done(i, o[i], 5L))
        }
      }
      s <- nearest()
      if (!is.null(s) && ref_ge(s$level, l[i])) {
        lowest <- ref_lower(lowest, s$level)
        if (s$trail) return(done(i, s$level, 7L))
        highest <- ref_higher(highest, h[i])
        return(done(i, s$level, 3L))
      }
      if (has_target && ref_ge(h[i], target)) {
        lowest <- ref_lower(lowest, l[i]); highest <- ref_higher(highest, target)
        return(done(i, target, 10L))
      }
      if (trailing && ref_gt(h[i], highest)) trail <- level(-f_st, h[i])
      lowest <- ref_lower(lowest, l[i]); highest <- ref_higher(highest, h[i])
      s <- nearest()
      if (!is.null(s) && ref_ge(s$level, cl[i])) return(done(i, cl[i], if (s$trail) 8L else 4L))
      if (has_target && ref_ge(cl[i], target)) return(done(i, cl[i], 12L))
    } else {
      s <- nearest()
      if (!is.null(s) && ref_ge(o[i], s$level)) {
        lowest <- ref_lower(lowest, o[i]); highest <- ref_higher(highest, o[i])
        return(done(i, o[i], if (s$trail) 5L else 1L))
      }
      if (has_target && ref_ge(target, o[i])) {
        lowest <- ref_lower(lowest, o[i]); highest <- ref_higher(highest, o[i])
        return(done(i, o[i], 9L))
      }
      if (!skip && trailing && ref_ge(lowest, o[i])) {
        lowest <- o[i]
        trail <- level(f_st, o[i])
        s <- nearest()
        if (s$trail && ref_ge(o[i], s$level)) {
          highest <- ref_higher(highest, o[i])
          return(done(i, o[i], 5L))
        }
      }
      s <- nearest()
      if (!is.null(s) && ref_ge(h[i], s$level)) {
        highest <- ref_higher(highest, s$level)
        if (s$trail) return(done(i, s$level, 6L))
        lowest <- ref_lower(lowest, l[i])
        return(done(i, s$level, 2L))
      }
      if (has_target && ref_ge(target, l[i])) {
        lowest <- ref_lower(lowest, target); highest <- ref_higher(highest, h[i])
        return(done(i, target, 11L))
      }
      if (trailing && ref_gt(lowest, l[i])) trail <- level(f_st, l[i])
      lowest <- ref_lower(lowest, l[i]); highest <- ref_higher(highest, h[i])
      s <- nearest()
      if (!is.null(s) && ref_ge(cl[i], s$level)) return(done(i, cl[i], if (s$trail) 8L else 4L))
      if (has_target && ref_ge(target, cl[i])) return(done(i, cl[i], 12L))
    }
    if (md > 0 && i - entry_bar == md) return(done(i, cl[i], 13L))
    i <- i + 1
  }
  list(index = NA, lowest = lowest, highest = highest)
}

# Inside a session (`s$session`, the codes of ref_ledger()), the bar of the
# signal held on bars e .. x - 1 whose close signals the entry, or NA: for a
# market entry the first whose fill (its close, or the next open) is inside
# the session, not the close of a session's last bar when that closes it
# again; for an order e itself (it rests over bars outside the session),
# but with flat_at_close the first that is not a session's last bar (no
# order rests over a close). `n` bars.
ref_session_signal <- function(s, e, x, n) {
  session <- s$session
  flat <- isTRUE(s$flat_at_close)
  for (b in seq_len(max(0L, x - e)) + e - 1L) {
    if (s$entry_order == 0L) {
      f <- if (s$next_open) b + 1L else b
      if (f > n) break
      if (session[f] == 1L || (session[f] == 2L && (s$next_open || !flat))) return(b)
    } else {
      if (b + 1L > n) break
      if (!flat || session[b] != 2L) return(b)
    }
  }
  NA_integer_
}

# The fill of an entry order (s$entry_order 1 limit, 2 stop) placed at the
# close of bar `sig` for a signal held through bar x, or NULL when it is
# not filled: the bar, the price (the open when the open is past the
# level, else the level) and the bars to play the trade on, whose fill bar
# is cut to the rest of its path from the fill when it filled inside it.
ref_order_fill <- function(bars, s, sig, x, short) {
  o <- bars[, 1]
  session <- s$session
  flat <- isTRUE(s$flat_at_close)
  # a buy limit and a sell stop rest below the close, the others above
  limit <- s$entry_order == 1L
  below <- xor(limit, short)
  level <- ref_level(if (below) -s$entry_offset else s$entry_offset, bars[, 4][sig],
                     s$tick_size, mirror = TRUE)
  # the bars the order works: after the signal, up to the signal's end and
  # `entry_expiry` of them; in a session only those inside it, and with
  # flat_at_close none after its session's last bar
  i <- sig + 1L
  worked <- 0L
  while (i <= x && worked < s$entry_expiry) {
    if (!is.null(session) && session[i] == 0L) { i <- i + 1L; next }
    worked <- worked + 1L
    if (flat && session[i] == 2L) worked <- s$entry_expiry
    gap <- if (below) o[i] <= level else o[i] >= level
    touch <- if (below) bars[i, 3] <= level else bars[i, 2] >= level
    if (isTRUE(gap) || isTRUE(touch)) {
      if (!isTRUE(gap)) {
        # the rest of the bar from the fill: a limit fills on the way to
        # the adverse extreme, a stop order after it
        hi <- if (short && !limit) level else bars[i, 2]
        lo <- if (!short && !limit) level else bars[i, 3]
        bars[i, 1:3] <- c(level, hi, lo)
      }
      return(list(bar = i, price = if (isTRUE(gap)) o[i] else level, bars = bars))
    }
    i <- i + 1L
  }
  NULL
}

# The plain-R ledger. Besides the execution settings of ledger_settings(),
# `s` may carry the financing rules: `borrow_rate` and `cash_rate` (annual,
# each bar charged for the days since the bar before, over 365, on what the
# account held after that bar: the short value at its close and the cash),
# `cash_interest`, `maintenance_margin` (a position whose equity at a close
# is below this share of its value is closed there, code 15) and `times`
# (seconds); and the session rules: `session` (a code per bar: 0 outside,
# 1 inside, 2 the session's last bar) and `flat_at_close` (code 16).
# Inside a session, orders fill and count towards their expiry only on bars
# inside it, and with `flat_at_close` they end at their session's last bar.
ref_ledger <- function(bars, trades, s) {
  n <- nrow(bars)
  o <- bars[, 1]; cl <- bars[, 4]
  cash <- s$capital
  money <- numeric(n)  # equity in money, bar by bar
  written <- 0L
  ruined <- NA_integer_
  skipped <- 0L
  rows <- list()
  borrow <- s$borrow_rate %||% 0
  rate <- s$cash_rate %||% 0
  margin <- s$maintenance_margin %||% 0
  session <- s$session
  held <- 0           # the units held
  charged <- 1L       # the bars up to here have paid their financing
  paid <- 0           # all financing
  paid_open <- 0      # financing of the open position
  # the financing of the bars up to `b` not charged yet
  charge_until <- function(b) {
    if (borrow == 0 && rate == 0) return(invisible())
    while (charged < b && is.na(ruined)) {
      k <- charged + 1L
      days <- (s$times[k] - s$times[k - 1L]) / 86400
      cost <- 0
      if (borrow > 0 && held < 0) cost <- cost + abs(held * cl[k - 1L]) * borrow * days / 365
      if (rate > 0 && cash < 0) cost <- cost + -cash * rate * days / 365
      if (rate > 0 && cash > 0 && isTRUE(s$cash_interest)) cost <- cost - cash * rate * days / 365
      cash <<- cash - cost
      paid <<- paid + cost
      if (held != 0) paid_open <<- paid_open + cost
      charged <<- k
    }
  }
  # equity of the bars before `b`, flat (the trade list never overlaps)
  flat_until <- function(b) {
    while (written < b - 1L) {
      written <<- written + 1L
      charge_until(written)
      money[written] <<- cash
      if (is.na(ruined) && money[written] <= 0) ruined <<- written
    }
  }
  # slippage against the trader, on negative prices too
  buy <- function(p) p + abs(p) * s$slippage
  sell <- function(p) p - abs(p) * s$slippage
  cancelled <- 0L
  flat <- isTRUE(s$flat_at_close)
  session_signal <- function(e, x) ref_session_signal(s, e, x, n)
  for (t in seq_along(trades$Entry)) {
    e <- trades$Entry[t]; x <- trades$Exit[t]
    short <- trades$Side[t] < 0
    if (!is.null(session)) {
      e <- session_signal(e, x)
      if (is.na(e)) { skipped <- skipped + 1L; next }
    }
    if (e == n) { skipped <- skipped + 1L; next }
    sig <- e  # the bar whose close signals this entry
    repeat {
      play_bars <- bars
      if (s$entry_order == 0L) {
        eb <- if (s$next_open) sig + 1L else sig
        flat_until(eb)
        if (!is.na(ruined)) { skipped <- skipped + 1L; break }
        entry <- if (s$next_open) o[eb] else cl[eb]
        first <- if (s$next_open) eb else sig + 1L
        from_open <- s$next_open
      } else {
        flat_until(sig + 1L)
        if (!is.na(ruined)) { skipped <- skipped + 1L; break }
        fill <- ref_order_fill(bars, s, sig, x, short)
        if (is.null(fill)) { cancelled <- cancelled + 1L; break }
        eb <- fill$bar
        entry <- fill$price
        play_bars <- fill$bars
        flat_until(eb)
        first <- eb
        from_open <- TRUE
      }
      charge_until(eb)
      efill <- if (short) sell(entry) else buy(entry)
      amount <- s$size * trades$Weight[t]
      # a fraction of the equity pays for the units and both fills' fees
      u <- switch(s$size_type + 1L,
                  (amount * cash - 2 * s$commission_fixed) / (efill * (1 + 2 * s$commission)),
                  amount / efill, amount)
      if (s$whole_units) u <- floor(u)
      if (cash <= 0 || !is.finite(u) || u <= 0) { skipped <- skipped + 1L; break }
      last <- x
      closes <- NA_integer_
      if (isTRUE(s$flat_at_close)) {
        ends <- which(session == 2L)
        end <- ends[ends >= eb & ends <= x][1L]
        if (!is.na(end) && (end < x || (s$next_open && x != n))) {
          last <- end
          closes <- end
        }
      }
      r <- ref_ledger_play(play_bars, short, entry, first, last, eb, trades$StopLoss[t],
                           trades$StopTrailing[t], trades$ProfitTarget[t],
                           trades$MaxDuration[t], s$tick_size, from_open)
      if (is.na(r$index) && !is.na(closes)) {
        r$index <- closes; r$price <- cl[closes]; r$reason <- 16L
      }
      if (is.na(r$index)) {
        if (!s$next_open || x == n) {
          r$index <- x; r$price <- cl[x]
        } else {
          r$index <- x + 1L; r$price <- o[x + 1L]
          r$lowest <- min(r$lowest, r$price); r$highest <- max(r$highest, r$price)
        }
        r$reason <- 0L
      }
      units <- if (short) -u else u
      fee_in <- s$commission * u * abs(efill) + s$commission_fixed
      cash <- cash - units * efill - fee_in
      held <- units
      paid_open <- 0
      # the bars held: entry bar up to the one before the exit bar; the first
      # close at which the equity is 0 or less liquidates the position there,
      # and one below the margin closes it there
      while (written < r$index - 1L) {
        charge_until(written + 1L)
        value <- cash + units * cl[written + 1L]
        if (value <= 0 || (margin > 0 && value < margin * abs(units * cl[written + 1L]))) {
          at <- written + 1L
          if (value <= 0) ruined <- at
          r <- ref_ledger_play(play_bars, short, entry, first, at, eb, trades$StopLoss[t],
                               trades$StopTrailing[t], trades$ProfitTarget[t],
                               trades$MaxDuration[t], s$tick_size, from_open)
          r$index <- at; r$price <- cl[at]; r$reason <- if (value <= 0) 14L else 15L
          break
        }
        written <- written + 1L
        money[written] <- value
      }
      charge_until(r$index)
      financing <- paid_open
      xfill <- if (short) buy(r$price) else sell(r$price)
      fee_out <- s$commission * u * abs(xfill) + s$commission_fixed
      cash <- cash + units * xfill - fee_out
      held <- 0
      pnl <- units * (xfill - efill) - fee_in - fee_out - financing
      gain <- if (short) 1 - r$price / entry else r$price / entry - 1
      mae <- if (short) 1 - r$highest / entry else r$lowest / entry - 1
      mfe <- if (short) 1 - r$lowest / entry else r$highest / entry - 1
      rows[[length(rows) + 1L]] <- data.frame(
        Trade = t, Entry = eb, Exit = r$index, EntryPrice = entry, ExitPrice = r$price,
        Gain = gain, MinPrice = r$lowest, MaxPrice = r$highest, MAE = mae, MFE = mfe,
        Reason = r$reason, EntryFill = efill, ExitFill = xfill, Units = units,
        Fees = fee_in + fee_out, PnL = pnl, Return = pnl / (u * efill),
        Financing = financing)
      # a stop, target or time limit is followed by a new trade while the
      # signal holds at the close the cooldown ends on
      if (!s$reenter || r$reason %in% c(0L, 14L, 15L, 16L) || r$index + s$cooldown >= x) break
      sig <- r$index + s$cooldown
      if (!is.null(session)) {
        sig <- session_signal(sig, x)
        if (is.na(sig) || sig == n) break
      }
    }
  }
  flat_until(n + 1L)
  prev <- c(s$capital, money[-n])
  if (s$relative) {
    returns <- ifelse(prev <= 0, 0, money / prev - 1)
    peak <- cummax(c(s$capital, money))[-1]
    equity <- money
    drawdown <- money / peak - 1
  } else {
    returns <- money - prev
    equity <- money - s$capital
    drawdown <- equity - cummax(c(0, equity))[-1]
  }
  list(trades = do.call(rbind, rows), returns = returns, equity = equity,
       drawdown = drawdown, skipped = skipped, ruined = ruined, cancelled = cancelled,
       financing = paid)
}

# A random trade list on `bars`: trades of a random indicator in -2 .. 2,
# with random levels (each NA now and then) and time limits.
random_ledger_trades <- function(n, seed, long_only = FALSE, one_stop = FALSE) {
  set.seed(seed)
  values <- if (long_only) 0:1 else -2:2
  ind <- rep(sample(values, n, replace = TRUE), each = 1)
  ind <- ind[cumsum(stats::rbinom(n, 1, 0.3)) + 1L][seq_len(n)]
  ind[is.na(ind)] <- 0
  tl <- trades_from_indicator(ind)
  m <- nrow(tl)
  pick <- function(p) ifelse(stats::runif(m) < 0.5, NA_real_, stats::runif(m, 0.002, p))
  sl <- pick(0.02)
  st <- pick(0.02)
  if (one_stop) st[!is.na(sl)] <- NA_real_
  ledger_trades(tl$Entry, tl$Exit, Side = sign(tl$Position), Weight = abs(tl$Position),
                StopLoss = sl, StopTrailing = st, ProfitTarget = pick(0.03),
                MaxDuration = ifelse(stats::runif(m) < 0.7, 0L, sample(1:5, m, TRUE)))
}

# The native ledger against the plain-R one, column by column and bar by
# bar, and the money the trades made against the final equity.
expect_ledger_matches <- function(bars, tl, s, label) {
  res <- native_ledger(bars, tl, s)
  ref <- ref_ledger(bars, tl, s)
  for (col in names(ref$trades)) {
    expect_equal(res$trades[[col]], ref$trades[[col]], tolerance = 1e-12,
                 label = paste(label, col))
  }
  for (part in c("returns", "equity", "drawdown", "skipped", "ruined", "cancelled",
                 "financing")) {
    expect_equal(res[[part]], ref[[part]], tolerance = 1e-12, label = paste(label, part))
  }
  n <- nrow(bars)
  final <- if (s$relative) res$equity[n] else s$capital + res$equity[n]
  # Interest earned or paid while flat belongs to no trade.
  flat <- (res$financing %||% 0) - sum(res$trades$Financing %||% 0)
  expect_equal(s$capital + sum(res$trades$PnL) - flat, final, tolerance = 1e-9,
               label = paste(label, "conservation"))
  if (s$relative) {
    expect_equal(prod(1 + res$returns), final / s$capital, tolerance = 1e-9,
                 label = paste(label, "compounding"))
  }
  res
}

# The plain-R ledger of scaled positions (backtest() with scaling =
# "adjust"), bar by bar from the rules: a position runs over a run of the
# indicator's sign, entered as a trade is; each later change of |indicator|
# inside the run fills where an entry would (the close of its bar, or the
# next open), buying what an entry of the change would buy at that fill or
# selling the fraction (old - new) / old of the units held; the levels are
# those of the first fill and close the whole position, and the play of the
# bars that finds them does not depend on the units. Inside a session the
# first fill and each change fill only on the bars an entry may fill on, a
# change on the first of them while it still differs from the position;
# with flat_at_close the position closes at its session's last bar and its
# run is not traded again; with `reenter` a stop, target or time limit is
# followed by a new position `cooldown` bars later while the run holds. `s`
# holds the execution settings of ledger_settings() and optionally the
# financing, session and re-entry rules of ref_ledger() (with `times`, the
# session codes, `flat_at_close`, `reenter`, `cooldown`) and the entry
# order (`entry_order`, `entry_offset`, `entry_expiry`: the first fill of a
# position, and of each re-entry, is the order's fill by ref_order_fill(),
# sized by the target of its signal bar, and the changes of the target
# fill from the close of the fill bar or the open after it on); `levels`
# one value per position of stop_loss, stop_trailing, profit_target and
# max_duration. Returns the trades, the fills (Kind 1 entry, 2 add, 3
# reduce, 4 close), the per-bar curve, skipped, ruined, cancelled and
# financing.
ref_scaled_ledger <- function(bars, ind, s, levels) {
  n <- nrow(bars)
  o <- bars[, 1]; cl <- bars[, 4]
  runs <- trades_from_indicator(sign(ind))
  cash <- s$capital
  held <- 0
  money <- numeric(n)
  written <- 0L
  ruined <- NA_integer_
  skipped <- 0L
  borrow <- s$borrow_rate %||% 0
  rate <- s$cash_rate %||% 0
  margin <- s$maintenance_margin %||% 0
  charged <- 1L
  paid <- 0
  paid_open <- 0
  charge_until <- function(b) {
    if (borrow == 0 && rate == 0) return(invisible())
    while (charged < b && is.na(ruined)) {
      k <- charged + 1L
      years <- (s$times[k] - s$times[k - 1L]) / 86400 / 365
      cost <- 0
      if (borrow > 0 && held < 0) cost <- cost + borrow * years * abs(held * cl[k - 1L])
      if (rate > 0 && (cash < 0 || isTRUE(s$cash_interest))) cost <- cost - rate * years * cash
      cash <<- cash - cost
      paid <<- paid + cost
      if (held != 0) paid_open <<- paid_open + cost
      charged <<- k
    }
  }
  flat_until <- function(b) {
    while (written < b - 1L) {
      written <<- written + 1L
      charge_until(written)
      money[written] <<- cash
      if (is.na(ruined) && cash <= 0) ruined <<- written
    }
  }
  slip <- function(p, buying) if (buying) p + abs(p) * s$slippage else p - abs(p) * s$slippage
  fee <- function(u, f) s$commission * abs(u) * abs(f) + s$commission_fixed
  # the units an entry of weight w buys at the fill f from `equity`
  units_for <- function(w, equity, f) {
    amount <- s$size * w
    u <- switch(s$size_type + 1L,
                (amount * equity - 2 * s$commission_fixed) / (f * (1 + 2 * s$commission)),
                amount / f, amount)
    if (s$whole_units) u <- floor(u)
    if (!(equity > 0) || !is.finite(u) || u <= 0) 0 else u
  }
  trades <- list()
  fills <- list()
  reentered <- 0L
  add_fill <- function(bar, u, price, fees, kind) {
    fills[[length(fills) + 1L]] <<- data.frame(Trade = length(trades) + 1L, Bar = bar,
                                               Side = if (u > 0) "buy" else "sell",
                                               Units = abs(u), Price = price, Fees = fees,
                                               Kind = kind)
  }
  session <- s$session
  flat <- isTRUE(s$flat_at_close)
  # whether a fill may be made on bar b (at its close, or its open with
  # next_open): inside the session, and with flat_at_close not at the close
  # of a session's last bar
  fills_on <- function(b) {
    is.null(session) || session[b] == 1L || (session[b] == 2L && (s$next_open || !flat))
  }
  # the first bar from b on, before x, whose close signals a fill that may be
  # made, or NA
  signal_from <- function(b, x) {
    for (k in seq_len(max(0L, x - b)) + b - 1L) {
      if (k + s$next_open > n) break
      if (fills_on(k + s$next_open)) return(k)
    }
    NA_integer_
  }
  # with an entry order, the bar whose close places it: the bar itself
  # outside a session, else ref_session_signal()'s
  order <- s$entry_order != 0L
  signal_at <- function(b, x) {
    if (!order) signal_from(b, x) else if (is.null(session)) b else ref_session_signal(s, b, x, n)
  }
  cancelled <- 0L
  for (t in seq_len(nrow(runs))) {
    x <- runs$Exit[t]
    short <- ind[runs$Entry[t]] < 0
    side <- if (short) -1 else 1
    e <- signal_at(runs$Entry[t], x)
    if (is.na(e) || e == n) { skipped <- skipped + 1L; next }
    lv <- lapply(levels, `[[`, t)
    repeat {
      # the first fill: at market, the close of e or the next open, played
      # from e + 1; by an order placed at the close of e, played from its
      # fill bar (from the fill on, when it filled inside it)
      play_bars <- bars
      if (!order) {
        eb <- if (s$next_open) e + 1L else e
        flat_until(eb)
        if (!is.na(ruined)) { skipped <- skipped + 1L; break }
        entry <- if (s$next_open) o[eb] else cl[eb]
        first <- e + 1L
        from_open <- s$next_open
      } else {
        flat_until(e + 1L)
        if (!is.na(ruined)) { skipped <- skipped + 1L; break }
        fill <- ref_order_fill(bars, s, e, x, short)
        if (is.null(fill)) { cancelled <- cancelled + 1L; break }
        eb <- fill$bar
        entry <- fill$price
        play_bars <- fill$bars
        flat_until(eb)
        first <- eb
        from_open <- TRUE
      }
      # the signal bar of the first change that may fill: the bar after e
      # at market, the fill bar for an order (changes while it rested are
      # caught up there)
      first_change <- if (order) eb else e + 1L
      charge_until(eb)
      efill <- slip(entry, !short)
      u <- units_for(abs(ind[e]), cash, efill)
      if (u == 0) { skipped <- skipped + 1L; break }
      play <- function(last) {
        ref_ledger_play(play_bars, short, entry, first, last, eb, lv$stop_loss,
                        lv$stop_trailing, lv$profit_target, lv$max_duration, s$tick_size,
                        from_open)
      }
      # with flat_at_close the position ends at its session's last bar
      # unless its signal exit fills first
      last <- x
      closes <- NA_integer_
      if (flat) {
        ends <- which(session == 2L)
        end <- ends[ends >= eb & ends <= x][1L]
        if (!is.na(end) && (end < x || (s$next_open && x != n))) {
          last <- end
          closes <- end
        }
      }
      r <- play(last)
      if (is.na(r$index) && !is.na(closes)) {
        r$index <- closes; r$price <- cl[closes]; r$reason <- 16L
      }
      if (is.na(r$index)) {
        r$reason <- 0L
        if (!s$next_open || x == n) {
          r$index <- x; r$price <- cl[x]
        } else {
          r$index <- x + 1L; r$price <- o[x + 1L]
          r$lowest <- min(r$lowest, r$price); r$highest <- max(r$highest, r$price)
        }
      }
      paid_open <- 0
      cash <- cash - side * u * efill - fee(u, efill)
      held <- side * u
      add_fill(eb, side * u, efill, fee(u, efill), 1L)
      bought <- u; bought_value <- u * efill; bought_price <- u * entry
      flow <- side * u * efill; fees <- fee(u, efill)
      w <- abs(ind[e])
      b <- eb
      repeat {
        # the signal bar of a fill on b; a target that differs from the
        # position fills on the first bar a fill may be made on
        j <- b - s$next_open
        if (j >= first_change && j < x && abs(ind[j]) != w && fills_on(b) &&
            (b < r$index || (s$next_open && b == r$index))) {
          charge_until(b)
          p <- if (s$next_open) o[b] else cl[b]
          target <- abs(ind[j])
          adds <- target > w
          f <- slip(p, adds != short)
          du <- if (adds) {
            units_for(target - w, cash + held * p, f)
          } else {
            v <- abs(held) * (w - target) / w
            if (s$whole_units) v <- floor(v)
            if (is.finite(v) && v > 0) v else 0
          }
          if (du > 0) {
            su <- if (adds) side * du else -side * du
            cash <- cash - su * f - fee(su, f)
            held <- held + su
            flow <- flow + su * f
            fees <- fees + fee(su, f)
            if (adds) {
              bought <- bought + du; bought_value <- bought_value + du * f
              bought_price <- bought_price + du * p
            }
            add_fill(b, su, f, fee(su, f), if (adds) 2L else 3L)
          }
          w <- target
        }
        if (b >= r$index) break
        charge_until(b)
        value <- cash + held * cl[b]
        if (value <= 0 || (margin > 0 && value < margin * abs(held * cl[b]))) {
          if (value <= 0) ruined <- b
          r <- play(b)
          r$index <- b; r$price <- cl[b]; r$reason <- if (value <= 0) 14L else 15L
          break
        }
        money[b] <- value
        written <- b
        b <- b + 1L
      }
      charge_until(r$index)
      xfill <- slip(r$price, short)
      out_fee <- fee(held, xfill)
      add_fill(r$index, -held, xfill, out_fee, 4L)
      flow <- flow - held * xfill
      fees <- fees + out_fee
      cash <- cash + held * xfill - out_fee
      held <- 0
      sold_value <- sum(vapply(fills, function(f) {
        if (f$Trade == length(trades) + 1L && f$Kind >= 3L) f$Units * f$Price else 0
      }, 0))
      avg <- bought_price / bought
      pnl <- -flow - fees - paid_open
      trades[[length(trades) + 1L]] <- data.frame(
        Entry = eb, Exit = r$index, EntryPrice = avg, ExitPrice = r$price,
        Gain = if (short) 1 - r$price / avg else r$price / avg - 1,
        MinPrice = r$lowest, MaxPrice = r$highest,
        MAE = if (short) 1 - r$highest / avg else r$lowest / avg - 1,
        MFE = if (short) 1 - r$lowest / avg else r$highest / avg - 1,
        Reason = r$reason, EntryFill = bought_value / bought, ExitFill = sold_value / bought,
        Units = side * bought, Fees = fees, PnL = pnl, Return = pnl / bought_value,
        Financing = paid_open)
      # a stop, target or time limit is followed by a new position on the
      # same side, signalled `cooldown` bars after the exit while the run
      # holds, at the target of that bar
      if (!isTRUE(s$reenter) || r$reason %in% c(0L, 14L, 15L, 16L) ||
          r$index + s$cooldown >= x) break
      e <- signal_at(r$index + s$cooldown, x)
      if (is.na(e) || e == n) break
      reentered <- reentered + 1L
    }
  }
  flat_until(n + 1L)
  prev <- c(s$capital, money[-n])
  curve <- if (s$relative) {
    list(returns = ifelse(prev <= 0, 0, money / prev - 1), equity = money)
  } else {
    list(returns = money - prev, equity = money - s$capital)
  }
  c(list(trades = do.call(rbind, trades), fills = do.call(rbind, fills)), curve,
    list(skipped = skipped, ruined = ruined, cancelled = cancelled, financing = paid,
         reentered = reentered))
}
