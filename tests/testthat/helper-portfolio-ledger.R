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
native_portfolio <- function(bars, times, trades, costs, n_times, next_open = FALSE,
                             capital = 1, shared = TRUE, limit = "cut", relative = TRUE) {
  out <- .Call("vostrel_portfolioLedgerInterface", bars, times, trades, costs,
               as.integer(n_times), next_open, relative, capital, shared,
               match(limit, c("cut", "skip", "borrow")) - 1L, PACKAGE = "vostrel")
  names(out) <- c("trades", "returns", "equity", "drawdown", "cash", "value", "skipped",
                  "cut", "ruined", "account_ruined")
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
