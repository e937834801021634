# A backtest written in vectorised base R, as a quant would write one
# without the package, for one strategy: long while `ind` is positive, all
# of the equity in, fills at the next bar's open, a trailing stop and a
# target rounded to the tick, a commission and slippage per fill.
# bench/backtest.R times it against backtest(); test-bench-peer.R checks
# that both give the same trades and equity. It is not tuned: it is the peer
# a user would compare the package with.
#
# Inside a bar the prices come in the order open, low, high, close: the
# trailing stop follows the best price so far (the open on the bar it moves
# the stop, then the high), and the close is checked against the stop the
# high left. Returns the trades (Entry and Exit fill bars, reference prices
# and reason codes as backtest() has them) and the equity on each bar.
peer_backtest <- function(ohlc, ind, trail = 0.01, target = 0.02, tick = 0.01,
                          commission = 5e-4, slippage = 1e-4, capital = 1) {
  o <- ohlc[, 1]; h <- ohlc[, 2]; l <- ohlc[, 3]; cl <- ohlc[, 4]
  n <- length(cl)
  lvl <- function(p) round(p / tick) * tick
  long <- ind > 0
  was <- c(FALSE, long[-n])
  sig_in <- which(long & !was)
  sig_in <- sig_in[sig_in < n]                     # a signal on the last bar opens nothing
  sig_out <- which(!long & was)
  last <- c(sig_out, n)[findInterval(sig_in, sig_out) + 1L]  # the signal out, or the end
  eb <- sig_in + 1L                                # entry at the next open
  m <- length(eb)
  entry <- o[eb]
  # every bar each trade may be held, trade by trade
  len <- last - eb + 1L
  id <- rep(seq_len(m), len)
  bar <- sequence(len, from = eb)
  first <- bar == eb[id]
  run_hi <- ave(h[bar], id, FUN = cummax)
  before <- ifelse(first, entry[id], c(0, run_hi[-length(run_hi)]))
  at_open <- ifelse(first, before, pmax(before, o[bar]))
  tgt <- lvl(entry * (1 + target))[id]
  stop_open <- lvl(before * (1 - trail))
  stop_low <- lvl(at_open * (1 - trail))
  stop_close <- lvl(run_hi * (1 - trail))
  code <- ifelse(o[bar] <= stop_open, 5L,
          ifelse(o[bar] >= tgt, 9L,
          ifelse(l[bar] <= stop_low, 7L,
          ifelse(h[bar] >= tgt, 10L,
          ifelse(cl[bar] <= stop_close, 8L, 0L)))))
  price <- ifelse(code == 5L | code == 9L, o[bar],
           ifelse(code == 7L, stop_low, ifelse(code == 10L, tgt, cl[bar])))
  # the first bar that fires closes the trade; else the signal's next open
  hit <- which(code > 0L)
  hit <- hit[!duplicated(id[hit])]
  exit <- ifelse(last < n, last + 1L, last)
  xprice <- ifelse(last < n, o[pmin(last + 1L, n)], cl[last])
  reason <- integer(m)
  exit[id[hit]] <- bar[hit]
  xprice[id[hit]] <- price[hit]
  reason[id[hit]] <- code[hit]
  # all in: the units pay for themselves and both fees, so each trade
  # multiplies the equity by the same factor for any capital
  c2 <- 1 + 2 * commission
  efill <- entry * (1 + slippage)
  xfill <- xprice * (1 - slippage)
  mult <- (commission + xfill * (1 - commission) / efill) / c2
  start <- capital * cumprod(c(1, mult))
  equity <- start[findInterval(seq_len(n), exit) + 1L]
  held <- sequence(exit - eb, from = eb)
  tid <- rep(seq_len(m), exit - eb)
  equity[held] <- start[tid] * (commission + cl[held] / efill[tid]) / c2
  list(trades = data.frame(Entry = eb, Exit = exit, EntryPrice = entry, ExitPrice = xprice,
                           Reason = reason, EntryFill = efill, ExitFill = xfill),
       equity = equity)
}
