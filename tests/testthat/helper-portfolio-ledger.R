# The shared-cash portfolio in plain R, written from ?backtest_portfolio and
# independent of the native ledger's design: each trade is played through
# its bars in full (ref_ledger_play()) when it is entered, which fixes its
# exit, and the cash is then booked time by time in the order of the bars'
# price path: the exits that fill at the open, the entries at the open,
# the exits inside the bars and at the close, then ruin at the close. With
# close fills every exit of a time comes before its entries.
#
# `bars`, `times` (1-based positions on the union of `n_times` times) and
# `trades` (ledger_trades() lists) are lists with one element per
# instrument; `costs` has one value per instrument of each cost the native
# ledger reads. Returns what the native interface returns, by name.
ref_portfolio <- function(bars, times, trades, costs, n_times, next_open = FALSE,
                          capital = 1, shared = TRUE, limit = "cut") {
  k <- length(bars)
  if (!shared && k > 1L) {
    # Accounts of their own: one portfolio each, summed time by time.
    parts <- lapply(seq_len(k), function(i) {
      p <- ref_portfolio(bars[i], times[i], trades[i], lapply(costs, `[`, i), n_times,
                         next_open, capital / k, TRUE, limit)
      p$trades$Instrument <- rep(i, nrow(p$trades))
      p
    })
    money <- Reduce(`+`, lapply(parts, `[[`, "money"))
    tr <- do.call(rbind, lapply(parts, `[[`, "trades"))
    tr <- tr[order(tr$EntryAt, tr$Instrument), , drop = FALSE]
    return(list(trades = tr, money = money, cash = Reduce(`+`, lapply(parts, `[[`, "cash")),
                value = do.call(cbind, lapply(parts, `[[`, "value")),
                skipped = vapply(parts, `[[`, 1L, "skipped"),
                cut = vapply(parts, `[[`, 1L, "cut"),
                ruined = which(money <= 0)[1],
                account_ruined = vapply(parts, `[[`, 1L, "ruined")))
  }
  cash <- capital
  m <- vapply(trades, function(t) length(t$Entry), 1L)
  nxt <- rep(1L, k)                 # the next signal of each instrument
  open <- rep(FALSE, k)
  u <- efill <- entry <- fee_in <- kept <- numeric(k)
  eb <- tno <- entry_at <- integer(k)
  plan <- vector("list", k)
  skipped <- cut <- integer(k)
  ruined <- NA_integer_
  rows <- list()
  money <- cash_out <- numeric(n_times)
  value <- matrix(0, n_times, k)
  fees <- function(i, units, fill) costs$commission[i] * abs(units) * fill + costs$commission_fixed[i]
  # the last bar of instrument i at or before time g, and its bar on g
  last_bar <- function(i, g) findInterval(g, times[[i]])
  bar_on <- function(i, g) match(g, times[[i]])
  play <- function(i, last) {
    t <- tno[i]
    tr <- trades[[i]]
    ref_ledger_play(bars[[i]], u[i] < 0, entry[i], if (next_open) eb[i] else tr$Entry[t] + 1L,
                    last, eb[i], tr$StopLoss[t], tr$StopTrailing[t], tr$ProfitTarget[t],
                    tr$MaxDuration[t], costs$tick_size[i], next_open)
  }
  book <- function(i, index, price, reason, lowest, highest, at) {
    short <- u[i] < 0
    slip <- costs$slippage[i]
    xfill <- if (short) price * (1 + slip) else price * (1 - slip)
    fee_out <- fees(i, u[i], xfill)
    cash <<- cash - (-u[i] * xfill + fee_out)
    total_fees <- fee_in[i] + fee_out
    pnl <- u[i] * (xfill - efill[i]) - total_fees
    e <- entry[i]
    rows[[length(rows) + 1L]] <<- c(
      Instrument = i, Trade = tno[i], Entry = eb[i], Exit = index, EntryAt = entry_at[i],
      ExitAt = at, EntryPrice = e, ExitPrice = price,
      Gain = if (short) 1 - price / e else price / e - 1, MinPrice = lowest,
      MaxPrice = highest, MAE = if (short) 1 - highest / e else lowest / e - 1,
      MFE = if (short) 1 - lowest / e else highest / e - 1, Reason = reason,
      EntryFill = efill[i], ExitFill = xfill, Units = u[i], Fees = total_fees, PnL = pnl,
      Return = pnl / (abs(u[i]) * efill[i]), Financing = 0)
    open[i] <<- FALSE
    u[i] <<- 0
  }
  book_plan <- function(i) {
    p <- plan[[i]]
    book(i, p$index, p$price, p$reason, p$lowest, p$highest, times[[i]][p$index])
  }
  plan_on <- function(i, g) open[i] && times[[i]][plan[[i]]$index] == g
  for (g in seq_len(n_times)) {
    # The exits that fill at the open (with close fills: every exit).
    for (i in seq_len(k)) {
      if (plan_on(i, g) && (!next_open || plan[[i]]$at_open)) book_plan(i)
    }
    # The entries, sized on the equity at the prices of their fills.
    ov <- NULL
    for (i in seq_len(k)) {
      tr <- trades[[i]]
      n <- nrow(bars[[i]])
      o <- bars[[i]][, 1]
      cl <- bars[[i]][, 4]
      while (!open[i] && nxt[i] <= m[i]) {
        t <- nxt[i]
        e <- tr$Entry[t]
        if (e >= n) {
          skipped[i] <- skipped[i] + m[i] - t + 1L
          nxt[i] <- m[i] + 1L
          break
        }
        b <- if (next_open) e + 1L else e
        if (times[[i]][b] != g) break
        nxt[i] <- t + 1L
        if (!is.na(ruined)) {
          skipped[i] <- skipped[i] + 1L
          next
        }
        short <- tr$Side[t] < 0
        p <- if (next_open) o[b] else cl[b]
        fill <- if (short) p * (1 - costs$slippage[i]) else p * (1 + costs$slippage[i])
        if (is.null(ov)) {
          ov <- tie <- keep <- 0
          for (j in seq_len(k)) {
            if (!open[j]) next
            on <- bar_on(j, g)
            mark <- if (is.na(on)) bars[[j]][last_bar(j, g), 4] else bars[[j]][on, if (next_open) 1 else 4]
            ov <- ov + u[j] * mark
            if (u[j] < 0) tie <- tie + 2 * -u[j] * efill[j]
            keep <- keep + kept[j]
          }
        }
        equity <- cash + ov
        free <- cash - tie - keep
        if (free < 1e-9 * equity) free <- 0
        amount <- costs$size[i] * tr$Weight[t]
        c1 <- costs$commission[i]
        cf <- costs$commission_fixed[i]
        units <- switch(costs$size_type[i] + 1,
                        (amount * equity - 2 * cf) / (fill * (1 + 2 * c1)),
                        amount / fill, amount)
        if (costs$whole_units[i]) units <- floor(units)
        if (!(equity > 0) || !(units > 0) || !is.finite(units)) {
          skipped[i] <- skipped[i] + 1L
          next
        }
        spend <- function(v) v * fill + 2 * (c1 * abs(v) * fill + cf)
        # A spend above the free cash by no more than its rounding fits.
        most <- free + 8 * .Machine$double.eps * free
        if (limit != "borrow" && spend(units) > most) {
          if (limit == "skip") {
            skipped[i] <- skipped[i] + 1L
            next
          }
          units <- (free - 2 * cf) / (fill * (1 + 2 * c1))
          if (costs$whole_units[i]) units <- floor(units)
          while (units > 0 && spend(units) > most) {
            units <- if (costs$whole_units[i]) units - 1 else units - 2^(floor(log2(units)) - 52)
          }
          if (!(units > 0) || !is.finite(units)) {
            skipped[i] <- skipped[i] + 1L
            next
          }
          cut[i] <- cut[i] + 1L
        }
        u[i] <- if (short) -units else units
        efill[i] <- fill
        entry[i] <- p
        eb[i] <- b
        tno[i] <- t
        entry_at[i] <- g
        fee_in[i] <- fees(i, units, fill)
        kept[i] <- fees(i, units, fill)
        cash <- cash - (u[i] * fill + fee_in[i])
        open[i] <- TRUE
        r <- play(i, tr$Exit[t])
        x <- tr$Exit[t]
        if (is.na(r$index)) {
          at_open <- next_open && x < n
          r$index <- if (at_open) x + 1L else x
          r$price <- if (at_open) o[x + 1L] else cl[x]
          r$lowest <- min(r$lowest, r$price)
          r$highest <- max(r$highest, r$price)
          r$reason <- 0L
        } else {
          at_open <- next_open && r$reason %in% c(1L, 5L, 9L) && r$index > b
        }
        r$at_open <- at_open
        plan[[i]] <- r
        ov <- ov + u[i] * p
        if (u[i] < 0) tie <- tie + 2 * -u[i] * fill
        keep <- keep + kept[i]
        # A trade that leaves at the open of its own entry bar.
        if (at_open && r$index == b) book_plan(i)
      }
    }
    # The exits inside the bars and at the close.
    for (i in seq_len(k)) if (plan_on(i, g)) book_plan(i)
    # The close: ruin closes every position at its last close.
    eq <- cash
    for (j in seq_len(k)) if (open[j]) eq <- eq + u[j] * bars[[j]][last_bar(j, g), 4]
    if (is.na(ruined) && eq <= 0) {
      ruined <- g
      for (j in seq_len(k)) {
        if (!open[j]) next
        b <- last_bar(j, g)
        r <- play(j, b)
        book(j, b, bars[[j]][b, 4], 14L, r$lowest, r$highest, g)
      }
      eq <- cash
    }
    for (j in seq_len(k)) if (open[j]) value[g, j] <- u[j] * bars[[j]][last_bar(j, g), 4]
    money[g] <- eq
    cash_out[g] <- cash
  }
  tr <- as.data.frame(matrix(as.double(unlist(rows)), ncol = 21L, byrow = TRUE,
                             dimnames = list(NULL, portfolio_ledger_trade_columns)))
  tr <- tr[order(tr$EntryAt, tr$Instrument), , drop = FALSE]
  list(trades = tr, money = money, cash = cash_out, value = value, skipped = skipped,
       cut = cut, ruined = ruined, account_ruined = rep(ruined, k))
}

# The native portfolio ledger on the same inputs, its parts named.
# `rules` (per instrument) and `account` as ref_portfolio_rules() takes them.
native_portfolio <- function(bars, times, trades, costs, n_times, next_open = FALSE,
                             capital = 1, shared = TRUE, limit = "cut", relative = TRUE,
                             rules = NULL, account = NULL) {
  costs <- c(costs, lapply(rules, as.double))
  out <- .Call("vostrel_portfolioLedgerInterface", bars, times, trades, costs,
               as.integer(n_times), next_open, relative, capital, shared,
               match(limit, c("cut", "skip", "borrow")) - 1L, account, PACKAGE = "vostrel")
  names(out) <- portfolio_ledger_parts[seq_along(out)]
  names(out$trades) <- portfolio_ledger_trade_columns
  out
}

# A random universe for the comparisons: k instruments of random length on
# a union of times, each missing some of them, with random trade lists and
# costs.
random_portfolio_case <- function(seed) {
  set.seed(seed)
  k <- sample(1:4, 1)
  n_times <- sample(15:45, 1)
  times <- lapply(seq_len(k), function(i) {
    keep <- sort(sample(n_times, sample(max(3, n_times - 8):n_times, 1)))
    as.integer(keep)
  })
  volatility <- sample(c(0.02, 0.08), 1)
  bars <- lapply(seq_len(k), function(i) make_bars(length(times[[i]]), seed = seed * 10 + i,
                                                  volatility = volatility))
  trades <- lapply(seq_len(k), function(i) {
    random_ledger_trades(length(times[[i]]), seed * 10 + i, long_only = stats::runif(1) < 0.3)
  })
  set.seed(seed + 1e6)
  pick <- function(...) sample(c(...), k, replace = TRUE)
  size_type <- pick(0L, 0L, 0L, 1L, 2L)
  costs <- list(tick_size = pick(0, 0.01), commission = pick(0, 0, 1e-3, 0.01),
                commission_fixed = pick(0, 0, 0.01, 0.5), slippage = pick(0, 1e-3),
                size = ifelse(size_type == 0L, pick(0.3, 0.6, 1, 2.5, 8),
                              ifelse(size_type == 1L, pick(20, 80, 900), pick(0.5, 1, 3, 12))),
                size_type = size_type, whole_units = pick(0, 0, 1))
  list(bars = bars, times = times, trades = trades, costs = costs, n_times = n_times,
       next_open = stats::runif(1) < 0.5, capital = sample(c(50, 100, 1000), 1),
       shared = stats::runif(1) < 0.8, limit = sample(c("cut", "skip", "borrow"), 1))
}

# The shared-cash portfolio with entry orders, re-entry, financing, margin
# calls and a session, in plain R, written time by time from
# ?backtest_portfolio: on each time, the financing (on what was held after
# the time before), the exits at the open (close fills: every exit), the
# entries at the open (market next-open entries, orders the open is past),
# the orders filled inside the bars, the exits inside the bars and at the
# close, the entries at the close, the end of a session (flat_at_close),
# then ruin or a margin call at the close. Each trade is played in full when
# it is entered, which fixes its exit unless the account closes it first.
# `rules` has one value per instrument of `entry_order` (0 market, 1 limit,
# 2 stop), `entry_offset`, `entry_expiry`, `reenter`, `cooldown` and
# `borrow_rate`; `account` has `cash_rate`, `cash_interest`,
# `maintenance_margin`, `times` (seconds of each time), `session` (a code
# per time) and `flat_at_close`. With `account$scale_adjust` the positions
# are scaled (each trade list has the `Target` of each bar; see
# ?backtest_portfolio): each change of the target's absolute value inside a
# position fills with the entries at the open (next-open fills, before the
# position's bar is played there) or at the close, an addition sized as an
# entry of the difference and limited by the cash as entries are, a
# reduction selling its share of the units held; the result gains `fills`.
ref_portfolio_rules <- function(bars, times, trades, costs, n_times, next_open = FALSE,
                                capital = 1, shared = TRUE, limit = "cut", rules, account) {
  k <- length(bars)
  if (!shared && k > 1L) {
    parts <- lapply(seq_len(k), function(i) {
      p <- ref_portfolio_rules(bars[i], times[i], trades[i], lapply(costs, `[`, i), n_times,
                               next_open, capital / k, TRUE, limit, lapply(rules, `[`, i),
                               account)
      p$trades$Instrument <- rep(i, nrow(p$trades))
      p
    })
    money <- Reduce(`+`, lapply(parts, `[[`, "money"))
    tr <- do.call(rbind, lapply(parts, `[[`, "trades"))
    tr <- tr[order(tr$EntryAt, tr$Instrument), , drop = FALSE]
    return(list(trades = tr, money = money, cash = Reduce(`+`, lapply(parts, `[[`, "cash")),
                skipped = vapply(parts, `[[`, 1L, "skipped"),
                cut = vapply(parts, `[[`, 1L, "cut"),
                cancelled = vapply(parts, `[[`, 1L, "cancelled"),
                ruined = which(money <= 0)[1],
                account_ruined = vapply(parts, `[[`, 1L, "ruined"),
                financing = sum(vapply(parts, `[[`, 1, "financing")),
                day_cancelled = sum(vapply(parts, `[[`, 1L, "day_cancelled"))))
  }
  bars <- lapply(bars, unname)
  scaled <- isTRUE(account$scale_adjust)
  # A scaled position: its target, its opening fills (units, value,
  # reference value) and those that took units back, summed, its fills'
  # signed value and fees, whether it changed, whether it entered at a
  # close, and its number among the entries.
  tgt <- op_u <- op_v <- op_p <- cl_u <- cl_v <- flow <- pfees <- numeric(k)
  adjusted <- at_close_entry <- logical(k)
  pid <- integer(k)
  entries <- 0L
  fills <- list()
  add_fill <- function(i, b, g, units, price, fee, kind) {
    fills[[length(fills) + 1L]] <<- c(Instrument = i, Position = pid[i], Bar = b, Time = g,
                                      Units = units, Price = price, Fees = fee, Kind = kind)
  }
  # The average fill of what a position holds (a short's tie, the fees of
  # its exit kept back).
  held_fill <- function(j) if (adjusted[j]) op_v[j] / op_u[j] else efill[j]
  cash <- capital
  m <- vapply(trades, function(t) length(t$Entry), 1L)
  nxt <- rep(1L, k)
  waiting <- open <- inside <- rep(FALSE, k)
  att_t <- att_sig <- integer(k)
  u <- efill <- entry <- fee_in <- fin <- numeric(k)
  eb <- tno <- entry_at <- integer(k)
  plan <- pbars <- vector("list", k)
  skipped <- cut <- cancelled <- integer(k)
  ruined <- NA_integer_
  paid <- 0
  day_cancelled <- 0L  # orders cancelled at the last bar of their session
  prev_time <- NA_integer_
  rows <- list()
  money <- cash_out <- numeric(n_times)
  session <- account$session
  codes <- lapply(times, function(t) if (is.null(session)) NULL else session[t])
  fees <- function(i, units, fill) {
    costs$commission[i] * abs(units) * abs(fill) + costs$commission_fixed[i]
  }
  last_bar <- function(i, g) findInterval(g, times[[i]])
  bar_on <- function(i, g) match(g, times[[i]])
  n_of <- function(i) nrow(bars[[i]])
  # The first bar of signal t from its entry on whose entry fill the session allows.
  signal_bar <- function(i, e, x) {
    if (is.null(session)) return(e)
    lag <- if (next_open) 1L else 0L
    fill <- seq_len(max(0L, x - e)) + e - 1L + lag
    fill <- fill[fill <= n_of(i)]
    code <- codes[[i]][fill]
    ok <- code == 1L | (code == 2L & (next_open || !isTRUE(account$flat_at_close)))
    if (!any(ok)) return(NA_integer_)
    fill[which(ok)[1L]] - lag
  }
  # The signal bar of an attempt of signal t from bar e on: for a market
  # entry signal_bar(); an order is placed at the close of e, but with
  # flat_at_close not at a session's last close, nor at the last bar.
  entry_bar <- function(i, e, x) {
    if (rules$entry_order[i] == 0L) return(signal_bar(i, e, x))
    if (is.null(session) || !isTRUE(account$flat_at_close)) return(e)
    b <- seq_len(max(0L, x - e)) + e - 1L
    b <- b[b < n_of(i) & codes[[i]][b] != 2L]
    if (length(b)) b[1L] else NA_integer_
  }
  attempt <- function(i, t, sig) {
    waiting[i] <<- TRUE
    att_t[i] <<- t
    att_sig[i] <<- sig
  }
  start_signal <- function(i) {
    waiting[i] <<- FALSE
    while (nxt[i] <= m[i]) {
      t <- nxt[i]
      nxt[i] <<- t + 1L
      sig <- entry_bar(i, trades[[i]]$Entry[t], trades[[i]]$Exit[t])
      if (is.na(sig) || sig >= n_of(i)) {
        skipped[i] <<- skipped[i] + 1L
        next
      }
      attempt(i, t, sig)
      return(invisible())
    }
  }
  skip <- function(i) {
    skipped[i] <<- skipped[i] + 1L
    start_signal(i)
  }
  # The bars on which the attempt of instrument i may fill, and as their
  # attribute "end" the bar it ends on unfilled. An order works on the bars
  # after its signal bar up to the signal's end, for entry_expiry bars; in a
  # session only the bars inside it fill it and count, and with
  # flat_at_close it ends at the last bar of its session.
  att_bars <- function(i) {
    sig <- att_sig[i]
    if (rules$entry_order[i] == 0L) {
      b <- if (next_open) sig + 1L else sig
      return(structure(b, end = b))
    }
    x <- trades[[i]]$Exit[att_t[i]]
    if (is.null(session)) {
      b <- (sig + 1L):min(sig + rules$entry_expiry[i], x)
      return(structure(b, end = max(b)))
    }
    b <- (sig + 1L):x
    b <- b[codes[[i]][b] != 0L]
    ends <- seq_along(b) >= rules$entry_expiry[i] |
      (isTRUE(account$flat_at_close) & codes[[i]][b] == 2L)
    if (!any(ends)) return(structure(b, end = x))
    structure(b[seq_len(which(ends)[1L])], end = b[which(ends)[1L]])
  }
  book <- function(i, index, price, reason, lowest, highest, at) {
    short <- u[i] < 0
    slip <- costs$slippage[i]
    xfill <- if (short) price + abs(price) * slip else price - abs(price) * slip
    fee_out <- fees(i, u[i], xfill)
    cash <<- cash - (-u[i] * xfill + fee_out)
    if (scaled) add_fill(i, index, at, -u[i], xfill, fee_out, 4L)
    xfill_out <- xfill
    units <- u[i]
    e <- entry[i]
    in_fill <- efill[i]
    total_fees <- fee_in[i] + fee_out
    pnl <- u[i] * (xfill - efill[i]) - total_fees - fin[i]
    ret <- pnl / (abs(u[i]) * efill[i])
    if (scaled && adjusted[i]) {
      # The position as one trade: entered at the average of its opening
      # fills, left at the average of those that took the units back.
      units <- if (short) -op_u[i] else op_u[i]
      e <- op_p[i] / op_u[i]
      in_fill <- op_v[i] / op_u[i]
      xfill <- (cl_v[i] + abs(u[i]) * xfill) / (cl_u[i] + abs(u[i]))
      total_fees <- pfees[i] + fee_out
      pnl <- -(flow[i] - u[i] * xfill_out) - total_fees - fin[i]
      ret <- pnl / op_v[i]
    }
    rows[[length(rows) + 1L]] <<- c(
      Instrument = i, Trade = tno[i], Entry = eb[i], Exit = index, EntryAt = entry_at[i],
      ExitAt = at, EntryPrice = e, ExitPrice = price,
      Gain = if (short) 1 - price / e else price / e - 1, MinPrice = lowest,
      MaxPrice = highest, MAE = if (short) 1 - highest / e else lowest / e - 1,
      MFE = if (short) 1 - lowest / e else highest / e - 1, Reason = reason,
      EntryFill = in_fill, ExitFill = xfill, Units = units, Fees = total_fees, PnL = pnl,
      Return = ret, Financing = fin[i], Position = pid[i])
    open[i] <<- FALSE
    u[i] <<- 0
    # A re-entry after a level or the time limit while the signal holds.
    x <- trades[[i]]$Exit[tno[i]]
    sig <- NA_integer_
    if (rules$reenter[i] && !reason %in% c(0L, 14L, 15L, 16L) &&
        index + rules$cooldown[i] < x) {
      # Its signal at the close cooldown bars on, by the session's rules.
      sig <- entry_bar(i, index + rules$cooldown[i], x)
    }
    if (!is.na(sig) && sig < n_of(i)) attempt(i, tno[i], sig) else start_signal(i)
  }
  book_plan <- function(i) {
    p <- plan[[i]]
    book(i, p$index, p$price, p$reason, p$lowest, p$highest, times[[i]][p$index])
  }
  plan_on <- function(i, g) open[i] && times[[i]][plan[[i]]$index] == g
  # Closes every position at its last close on time g for `reason`.
  close_all <- function(g, reason) {
    for (j in seq_len(k)) {
      if (!open[j]) next
      b <- last_bar(j, g)
      t <- tno[j]
      tr <- trades[[j]]
      r <- ref_ledger_play(pbars[[j]], u[j] < 0, entry[j], plan[[j]]$first, b, eb[j],
                           tr$StopLoss[t], tr$StopTrailing[t], tr$ProfitTarget[t],
                           tr$MaxDuration[t], costs$tick_size[j], plan[[j]]$from_open)
      book(j, b, bars[[j]][b, 4], reason, r$lowest, r$highest, g)
    }
  }
  # Enters the attempt of instrument i on its bar b of time g at the price
  # p: from the open, inside the bar (an order's level) or at the close.
  # The equity of the account at the prices of a step on time g (each open
  # position at the open or close of its bar there, else its last close) and
  # the cash free.
  account_now <- function(g, at_close) {
    ov <- tie <- keep <- 0
    for (j in seq_len(k)) {
      if (!open[j]) next
      on <- bar_on(j, g)
      mark <- if (is.na(on)) bars[[j]][last_bar(j, g), 4] else
        bars[[j]][on, if (at_close) 4 else 1]
      ov <- ov + u[j] * mark
      if (u[j] < 0) tie <- tie + 2 * -u[j] * held_fill(j)
      keep <- keep + fees(j, u[j], held_fill(j))
    }
    equity <- cash + ov
    free <- cash - tie - keep
    if (free < 1e-9 * equity) free <- 0
    c(equity = equity, free = free)
  }
  # The units (unsigned) instrument i buys for the weight `weight` at
  # `fill` on the account `now`, under the cash limit: NA when none (with
  # attribute "cut" when cut).
  entry_units <- function(i, weight, fill, now) {
    equity <- now[["equity"]]
    free <- now[["free"]]
    amount <- costs$size[i] * weight
    c1 <- costs$commission[i]
    cf <- costs$commission_fixed[i]
    units <- switch(costs$size_type[i] + 1,
                    (amount * equity - 2 * cf) / (fill * (1 + 2 * c1)), amount / fill, amount)
    if (costs$whole_units[i]) units <- floor(units)
    if (!(equity > 0) || !(units > 0) || !is.finite(units)) return(NA_real_)
    spend <- function(v) v * fill + 2 * (c1 * abs(v) * fill + cf)
    most <- free + 8 * .Machine$double.eps * free
    if (limit != "borrow" && spend(units) > most) {
      if (limit == "skip") return(NA_real_)
      units <- (free - 2 * cf) / (fill * (1 + 2 * c1))
      if (costs$whole_units[i]) units <- floor(units)
      while (units > 0 && spend(units) > most) {
        units <- if (costs$whole_units[i]) units - 1 else units - 2^(floor(log2(units)) - 52)
      }
      if (!(units > 0) || !is.finite(units)) return(NA_real_)
      cut[i] <<- cut[i] + 1L
    }
    units
  }
  enter <- function(i, g, b, p, how) {
    t <- att_t[i]
    tr <- trades[[i]]
    short <- tr$Side[t] < 0
    fill <- if (short) p - abs(p) * costs$slippage[i] else p + abs(p) * costs$slippage[i]
    # A scaled position entered after its signal's first bar takes the
    # target of its own.
    weight <- if (scaled && att_sig[i] != tr$Entry[t]) abs(tr$Target[att_sig[i]]) else
      tr$Weight[t]
    units <- entry_units(i, weight, fill, account_now(g, how == "close"))
    if (is.na(units)) return(skip(i))
    waiting[i] <<- FALSE
    u[i] <<- if (short) -units else units
    efill[i] <<- fill
    entry[i] <<- p
    eb[i] <<- b
    tno[i] <<- t
    entry_at[i] <<- g
    fin[i] <<- 0
    fee_in[i] <<- fees(i, units, fill)
    cash <<- cash - (u[i] * fill + fee_in[i])
    open[i] <<- TRUE
    entries <<- entries + 1L
    pid[i] <<- entries
    if (scaled) {
      tgt[i] <<- weight
      op_u[i] <<- units
      op_v[i] <<- units * fill
      op_p[i] <<- units * p
      cl_u[i] <<- cl_v[i] <<- 0
      flow[i] <<- u[i] * fill
      pfees[i] <<- fee_in[i]
      adjusted[i] <<- FALSE
      at_close_entry[i] <<- how == "close"
      add_fill(i, b, g, u[i], fill, fee_in[i], 1L)
    }
    x <- tr$Exit[t]
    n <- n_of(i)
    pb <- bars[[i]]
    if (how == "inside") {
      lim <- rules$entry_order[i] == 1L
      pb[b, 1:3] <- c(p, if (short && !lim) p else pb[b, 2], if (!short && !lim) p else pb[b, 3])
    }
    first <- if (how == "close") b + 1L else b
    from_open <- how != "close"
    r <- ref_ledger_play(pb, short, p, first, x, b, tr$StopLoss[t], tr$StopTrailing[t],
                         tr$ProfitTarget[t], tr$MaxDuration[t], costs$tick_size[i], from_open)
    if (is.na(r$index)) {
      at_open <- next_open && x < n
      r$index <- if (at_open) x + 1L else x
      r$price <- if (at_open) pb[x + 1L, 1] else pb[x, 4]
      # The open of the bar after the signal is a price the trade saw.
      if (at_open) {
        r$lowest <- min(r$lowest, r$price)
        r$highest <- max(r$highest, r$price)
      }
      r$reason <- 0L
    } else {
      at_open <- r$reason %in% c(1L, 5L, 9L) && r$index > b
    }
    r$at_open <- at_open
    r$first <- first
    r$from_open <- from_open
    plan[[i]] <<- r
    pbars[[i]] <<- pb
    # A trade that leaves at the open it entered at.
    if (at_open && r$index == b) book_plan(i)
  }
  # Whether instrument i's open scaled position changes on its bar of time
  # g: at the close towards that bar's target, at the open towards the
  # target of the bar before, after the first fill, before the signal's
  # last bar, on a bar a session lets a fill be made on.
  changes_at <- function(i, g, at_close) {
    b <- bar_on(i, g)
    if (!scaled || !open[i] || is.na(b)) return(FALSE)
    j <- if (at_close) b else b - 1L
    if (j >= trades[[i]]$Exit[tno[i]]) return(FALSE)
    after <- if (at_close) b > eb[i] || (b == eb[i] && !at_close_entry[i]) else b > eb[i]
    if (!after) return(FALSE)
    if (!is.null(session)) {
      code <- codes[[i]][b]
      if (!(code == 1L || (code == 2L && (next_open || !isTRUE(account$flat_at_close))))) {
        return(FALSE)
      }
    }
    abs(trades[[i]]$Target[j]) != tgt[i]
  }
  # The change of instrument i's position on its bar of time g.
  adjust <- function(i, g, at_close) {
    b <- bar_on(i, g)
    v <- abs(trades[[i]]$Target[if (at_close) b else b - 1L])
    p <- bars[[i]][b, if (at_close) 4 else 1]
    short <- u[i] < 0
    adds <- v > tgt[i]
    slip <- costs$slippage[i]
    fill <- if (adds == short) p - abs(p) * slip else p + abs(p) * slip
    units <- if (adds) {
      entry_units(i, v - tgt[i], fill, account_now(g, at_close))
    } else {
      x <- abs(u[i]) * (tgt[i] - v) / tgt[i]
      if (costs$whole_units[i]) x <- floor(x)
      if (x > 0 && is.finite(x)) x else NA_real_
    }
    tgt[i] <<- v
    if (is.na(units)) return(invisible())
    su <- if (adds == short) -units else units
    fee <- fees(i, su, fill)
    cash <<- cash - (su * fill + fee)
    u[i] <<- u[i] + su
    if (adds) {
      op_u[i] <<- op_u[i] + units
      op_v[i] <<- op_v[i] + units * fill
      op_p[i] <<- op_p[i] + units * p
    } else {
      cl_u[i] <<- cl_u[i] + units
      cl_v[i] <<- cl_v[i] + units * fill
    }
    flow[i] <<- flow[i] + su * fill
    pfees[i] <<- pfees[i] + fee
    adjusted[i] <<- TRUE
    add_fill(i, b, g, su, fill, fee, if (adds) 2L else 3L)
  }
  for (i in seq_len(k)) start_signal(i)
  for (g in seq_len(n_times)) {
    has <- vapply(seq_len(k), function(i) !is.na(bar_on(i, g)), NA)
    # The financing of the time, on what was held after the time before.
    if (any(has)) {
      if (!is.na(prev_time) && is.na(ruined) &&
          (account$cash_rate > 0 || any(rules$borrow_rate > 0))) {
        years <- (account$times[g] - account$times[prev_time]) / (365 * 86400)
        cash_cost <- 0
        if (account$cash_rate > 0 && (cash < 0 || (account$cash_interest && cash > 0))) {
          cash_cost <- -account$cash_rate * years * cash
        }
        v <- vapply(seq_len(k), function(j) {
          if (open[j]) abs(u[j] * bars[[j]][last_bar(j, g - 1L), 4]) else 0
        }, 1)
        borrow <- ifelse(open & u < 0, rules$borrow_rate * years * v, 0)
        share <- if (sum(v) > 0) v / sum(v) else open / sum(open)
        fin[open] <- fin[open] + borrow[open] + cash_cost * share[open]
        cost <- sum(borrow) + cash_cost
        cash <- cash - cost
        paid <- paid + cost
      }
      prev_time <- g
    }
    # The exits at the open (close fills: every exit found); a position
    # that changes at this open leaves only after its change.
    moving <- vapply(seq_len(k), function(i) next_open && changes_at(i, g, FALSE), NA)
    for (i in seq_len(k)) {
      if (!moving[i] && plan_on(i, g) && (!next_open || plan[[i]]$at_open)) book_plan(i)
    }
    # The entries at the open; an order the range reaches waits.
    for (i in seq_len(k)) {
      if (moving[i]) {
        adjust(i, g, FALSE)
        if (plan_on(i, g) && plan[[i]]$at_open) book_plan(i)
      }
      b <- bar_on(i, g)
      while (has[i] && !open[i] && waiting[i]) {
        bs <- att_bars(i)
        end <- attr(bs, "end")
        if (end < b) { skip(i); next }
        first <- if (rules$entry_order[i] == 0L) min(bs) else att_sig[i] + 1L
        if (b < first) break
        if (!b %in% bs && b != end) break
        if (!is.na(ruined)) { skip(i); next }
        o <- bars[[i]][b, 1]
        if (rules$entry_order[i] == 0L) {
          if (!next_open) break
          enter(i, g, b, o, "open")
          next
        }
        # The order's last bar, outside the session: it rested unfilled.
        if (!b %in% bs) {
          cancelled[i] <- cancelled[i] + 1L
          start_signal(i)
          next
        }
        short <- trades[[i]]$Side[att_t[i]] < 0
        below <- xor(rules$entry_order[i] == 1L, short)
        level <- ref_level(if (below) -rules$entry_offset[i] else rules$entry_offset[i],
                           bars[[i]][att_sig[i], 4], costs$tick_size[i], mirror = TRUE)
        gap <- if (below) o <= level else o >= level
        touch <- if (below) bars[[i]][b, 3] <= level else bars[[i]][b, 2] >= level
        if (isTRUE(gap)) {
          enter(i, g, b, o, "open")
        } else if (isTRUE(touch)) {
          inside[i] <- TRUE
          entry[i] <- level
          break
        } else if (b == end) {
          cancelled[i] <- cancelled[i] + 1L
          if (!is.null(session) && codes[[i]][b] == 2L) day_cancelled <- day_cancelled + 1L
          start_signal(i)
        } else {
          break
        }
      }
    }
    # The orders filled inside the bars, from the cash left after the open.
    for (i in seq_len(k)) {
      if (!inside[i]) next
      inside[i] <- FALSE
      enter(i, g, bar_on(i, g), entry[i], "inside")
    }
    # The exits inside the bars and at the close.
    for (i in seq_len(k)) if (plan_on(i, g)) book_plan(i)
    # The entries at the close.
    if (!next_open) {
      for (i in seq_len(k)) {
        b <- bar_on(i, g)
        if (changes_at(i, g, TRUE)) adjust(i, g, TRUE)
        while (has[i] && !open[i] && waiting[i] && rules$entry_order[i] == 0L) {
          if (att_sig[i] < b) { skip(i); next }
          if (att_sig[i] > b) break
          if (!is.na(ruined)) { skip(i); next }
          enter(i, g, b, bars[[i]][b, 4], "close")
          if (plan_on(i, g)) book_plan(i)
        }
      }
    }
    # The end of a session, then ruin or a margin call at the close.
    if (isTRUE(account$flat_at_close) && session[g] == 2L) close_all(g, 16L)
    value <- function() {
      v <- vapply(seq_len(k), function(j) {
        if (open[j]) u[j] * bars[[j]][last_bar(j, g), 4] else 0
      }, 1)
      c(eq = cash + sum(v), gross = sum(abs(v)))
    }
    now <- value()
    if (is.na(ruined) && now[["eq"]] <= 0) {
      ruined <- g
      close_all(g, 14L)
      now <- value()
    } else if (account$maintenance_margin > 0 && now[["gross"]] > 0 &&
               now[["eq"]] < account$maintenance_margin * now[["gross"]]) {
      close_all(g, 15L)
      now <- value()
      if (now[["eq"]] <= 0) ruined <- g
    }
    money[g] <- now[["eq"]]
    cash_out[g] <- cash
  }
  tr <- as.data.frame(matrix(as.double(unlist(rows)), ncol = 22L, byrow = TRUE,
                             dimnames = list(NULL, c(portfolio_ledger_trade_columns,
                                                     "Position"))))
  tr <- tr[order(tr$EntryAt, tr$Instrument), , drop = FALSE]
  fills <- as.data.frame(matrix(as.double(unlist(fills)), ncol = 8L, byrow = TRUE,
                                dimnames = list(NULL, c("Instrument", "Position", "Bar",
                                                        "Time", "Units", "Price", "Fees",
                                                        "Kind"))))
  # Each fill names its position's row of the trades.
  fills$Trade <- match(fills$Position, tr$Position)
  list(trades = tr[portfolio_ledger_trade_columns], money = money, cash = cash_out,
       skipped = skipped, cut = cut, cancelled = cancelled, ruined = ruined,
       account_ruined = rep(ruined, k), financing = paid, day_cancelled = day_cancelled,
       fills = fills)
}

# random_portfolio_case() with random entry orders, re-entry and borrow
# rates per instrument and an account with interest, a margin and a
# session: times a day or a weekend apart.
random_rules_case <- function(seed) {
  case <- random_portfolio_case(seed)
  k <- length(case$bars)
  set.seed(seed + 2e6)
  pick <- function(...) sample(c(...), k, replace = TRUE)
  sessions <- stats::runif(1) < 0.3
  case$rules <- list(
    entry_order = pick(0L, 1L, 1L, 2L, 2L),
    entry_offset = pick(0, 0.003, 0.01, 0.03), entry_expiry = pick(1L, 2L, 4L),
    reenter = stats::runif(k) < 0.5, cooldown = pick(0L, 0L, 1L, 3L),
    borrow_rate = pick(0, 0, 0.05, 3))
  n <- case$n_times
  gaps <- sample(c(1, 1, 1, 3), n, replace = TRUE) * 86400
  case$account <- list(cash_rate = sample(c(0, 0, 0.04, 2), 1),
                       cash_interest = stats::runif(1) < 0.5,
                       maintenance_margin = sample(c(0, 0.1, 0.3, 0.6), 1),
                       times = cumsum(gaps))
  if (sessions) {
    inside <- stats::runif(n) < 0.75
    case$account$session <- as.integer(inside) + (inside & !c(inside[-1L], FALSE))
    case$account$flat_at_close <- stats::runif(1) < 0.8
  }
  case$limit <- sample(c("cut", "skip", "borrow", "borrow"), 1)
  case
}

# random_rules_case() with scaled positions: each instrument's trades are the
# runs of the sign of a random target series (its `Target`), entered at their
# first target, with random levels.
random_scaled_case <- function(seed) {
  case <- random_rules_case(seed)
  set.seed(seed + 3e6)
  case$trades <- lapply(case$bars, function(b) {
    n <- nrow(b)
    target <- sample(c(-3, -2, -1, -0.5, 0, 0.5, 1, 2, 3), n, replace = TRUE)
    target <- as.double(target[cumsum(stats::rbinom(n, 1, 0.4)) + 1L][seq_len(n)])
    target[is.na(target)] <- 0
    runs <- backtest_trade_list(sign(target), NULL)
    m <- length(runs$Entry)
    level <- function(p) ifelse(stats::runif(m) < 0.5, NA_real_, stats::runif(m, 0.005, p))
    list(Entry = runs$Entry, Exit = runs$Exit, Side = as.integer(sign(target[runs$Entry])),
         Weight = abs(target[runs$Entry]), StopLoss = level(0.06), StopTrailing = level(0.06),
         ProfitTarget = level(0.1),
         MaxDuration = as.integer(ifelse(stats::runif(m) < 0.7, 0L, sample(1:6, m, TRUE))),
         Target = target)
  })
  case$account$scale_adjust <- TRUE
  case
}
