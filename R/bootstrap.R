#' Bootstrap of a backtest's trades
#'
#' How much of a backtest's result is luck of the order its trades came
#' in? `trade_bootstrap()` replays the trades in `n` random orders and
#' gives the distribution of what the account would have ended with, of
#' its deepest drawdown and of its longest run of losing trades.
#'
#' @section Trades as returns on equity:
#' Each trade is replayed as its return on the equity it was entered with,
#' its `PnL` (money, net of fees) over the account's equity at its entry,
#' so that fees and the way it was sized count. The equity at a trade's
#' entry is the capital plus the `PnL` of the trades that had closed by
#' then (by the bar, or the time when the trades have times, of its
#' entry); for one instrument, whose trades follow each other, that is the
#' account's equity when the trade was opened, and replayed in their own
#' order they end at the backtest's final equity. The trades of a portfolio
#' overlap; replayed one after another, even in their own order they end
#' near, not at, the portfolio's final equity. The trades of a walk-forward
#' test (they carry a column `Window`) count from the capital in each
#' window, as each test stretch was traded from it. A path starts at
#' `bt$capital` and compounds the returns of its trades one after another;
#' a path whose equity falls to 0 or less is ruined and plays no further
#' trade. Its maximum drawdown is taken over the equity after each trade
#' (the capital included as the first peak), so it leaves out the swings
#' within a trade that the backtest's own `max_drawdown` counts. A trade
#' loses when its `PnL` is below 0, as in [backtest_stats()].
#'
#' @section Resampling:
#' Every path has as many trades as `bt`. With `block = 1` they are drawn
#' one by one, with replacement: an ordinary bootstrap, which treats the
#' trades as independent. With longer blocks, each path is made of blocks
#' of `block` trades that follow each other in `bt`, starting at trades
#' drawn with replacement (a circular block bootstrap: a block that runs
#' past the last trade goes on from the first, so that every trade is drawn
#' as often), the last block cut to fill the path; runs of wins and losses
#' that come from the market's regimes then stay together. The default
#' block is the cube root of the number of trades, rounded (1 for up to 3
#' trades, 3 for 16 to 42, 10 for 858 to 1157), the usual order of a block
#' length that grows with the sample.
#'
#' The random numbers are drawn in R: `set.seed()` before the call repeats
#' it, and so does a `seed`, which also leaves the session's random numbers
#' as they were.
#'
#' @param bt A [backtest()] or [backtest_portfolio()] result with trades
#'   that have a `PnL`, or a [walk_forward()] result (its stitched
#'   out-of-sample backtest).
#' @param n The number of paths.
#' @param block The number of trades in a block: 1 to draw trades one by
#'   one, up to the number of trades; `NULL` for the default (see
#'   "Resampling").
#' @param seed `NULL` to draw from the session's random numbers, or a
#'   whole number that seeds the draws on their own.
#' @return An object of class `vostrel_bootstrap`, a list with
#'   \describe{
#'   \item{`paths`}{a data frame, one row per path: `final_equity` (money),
#'     `total_return` (`final_equity` over the capital, less 1),
#'     `max_drawdown` (a positive fraction of the peak), `losing_streak`
#'     (trades) and `ruined` (`TRUE` when the equity fell to 0 or less).}
#'   \item{`quantiles`}{the 5, 25, 50, 75 and 95 % quantiles of
#'     `final_equity`, `total_return`, `max_drawdown` and `losing_streak`,
#'     one row per quantile.}
#'   \item{`observed`}{the same figures for the trades in their own order.}
#'   \item{`returns`, `entry_equity`}{each trade's return on equity and the
#'     equity at its entry.}
#'   \item{`starts`}{the draws: a matrix with one column per path, holding
#'     the first trade of each of its blocks.}
#'   \item{`n`, `block`, `trades`, `capital`, `seed`}{the number of paths,
#'     the block length, the number of trades, the starting capital and
#'     the seed.}
#'   }
#' @seealso [print()][print.vostrel_bootstrap()] and
#'   [plot()][plot.vostrel_bootstrap()]; [backtest_stats()] for the
#'   figures of the trades in their own order.
#' @export
#' @examples
#' rsi <- laguerre_rsi(aapl$Close, gamma = 0.5)
#' up <- c(FALSE, rsi[-1] > 0.2 & rsi[-length(rsi)] <= 0.2)
#' down <- c(FALSE, rsi[-1] < 0.8 & rsi[-length(rsi)] >= 0.8)
#' bt <- backtest(aapl, build_indicator(enter_long = up, exit_long = down),
#'                stop_trailing = 0.05, commission = 5e-4, capital = 1e5)
#' boot <- trade_bootstrap(bt, n = 2000, seed = 1)
#' boot
#' plot(boot)
#' # The chance of a drawdown deeper than the backtest's own:
#' mean(boot$paths$max_drawdown > boot$observed$max_drawdown)
#' # Trades drawn one by one:
#' trade_bootstrap(bt, n = 2000, block = 1, seed = 1)$quantiles
trade_bootstrap <- function(bt, n = 1000, block = NULL, seed = NULL) {
  call <- current_call()
  if (inherits(bt, "vostrel_walk_forward")) bt <- bt$backtest
  if (!inherits(bt, "vostrel_backtest")) {
    abort_argument("bt", "a backtest(), backtest_portfolio() or walk_forward() result",
                   describe(bt), call)
  }
  n <- check_whole(n, "n", lower = 1, call = call)
  tr <- bt$trades
  m <- nrow(tr)
  if (!m) {
    vostrel_abort("`bt` has no trades to resample.", "no_trades", call = call, argument = "bt")
  }
  if (is.null(tr$PnL)) {
    abort_argument("bt", "a result whose trades have a `PnL`",
                   "one whose trades have none (a backtest made by hand?)", call)
  }
  block <- if (is.null(block)) {
    bootstrap_default_block(m)
  } else {
    check_whole(block, "block", lower = 1, call = call)
  }
  if (block > m) {
    abort_argument("block", sprintf("at most the number of trades of `bt` (%d)", m),
                   format(block), call)
  }
  if (!is.null(seed)) seed <- check_whole(seed, "seed", call = call)
  capital <- bt$capital %||% 1
  equity <- bootstrap_entry_equity(tr, capital)
  pnl <- as.double(tr$PnL)
  bad <- which(is.na(pnl) | !(equity > 0))
  if (length(bad)) {
    why <- if (is.na(pnl[bad[1L]])) "has no PnL (a fill at a missing price)" else
      sprintf("was entered with an equity of %s, not above 0", format(equity[bad[1L]]))
    abort_argument("bt", "a result whose trades all have a PnL and an equity above 0 at entry",
                   sprintf("one whose trade %d %s", bad[1L], why), call)
  }
  returns <- pnl / equity
  draw <- function() bootstrap_draws(m, n, block)
  starts <- if (is.null(seed)) draw() else sweep_with_seed(seed, draw())
  paths <- bootstrap_paths(returns, starts, block, capital)
  observed <- bootstrap_paths(returns, 1L, m, capital)
  structure(
    list(paths = paths, quantiles = bootstrap_quantiles(paths), observed = as.list(observed),
         returns = returns, entry_equity = equity, starts = starts, n = n, block = block,
         trades = m, capital = capital, seed = seed),
    class = "vostrel_bootstrap"
  )
}

# The default block length for `m` trades: the cube root, rounded.
bootstrap_default_block <- function(m) {
  max(1L, as.integer(round(m^(1 / 3))))
}

# The quantiles the result and its print show.
bootstrap_probs <- c(0.05, 0.25, 0.5, 0.75, 0.95)

# The figures of a path, in the order of the columns of `paths`.
bootstrap_figures <- c("final_equity", "total_return", "max_drawdown", "losing_streak")

# The equity at each trade's entry: the capital plus the PnL of the trades
# closed by then (exit at or before its entry, on the times when the
# trades have them, else the bars), counted within each walk-forward window.
bootstrap_entry_equity <- function(tr, capital) {
  clock <- function(v) as.double(xtfrm(v))
  timed <- !is.null(tr$EntryTime) && !is.null(tr$ExitTime)
  entry <- clock(if (timed) tr$EntryTime else tr$Entry)
  exit <- clock(if (timed) tr$ExitTime else tr$Exit)
  pnl <- as.double(tr$PnL)
  pnl[is.na(pnl)] <- 0
  group <- tr$Window %||% rep(1L, nrow(tr))
  equity <- rep(capital, nrow(tr))
  for (at in split(seq_len(nrow(tr)), group)) {
    o <- order(exit[at])
    closed <- c(0, cumsum(pnl[at][o]))
    done <- findInterval(entry[at], exit[at][o])
    # A trade closed on the bar it entered is not part of its own equity.
    own <- ifelse(exit[at] <= entry[at], pnl[at], 0)
    equity[at] <- capital + closed[done + 1L] - own
  }
  equity
}

# The starts of the blocks of `n` paths of `m` trades in blocks of `block`:
# a matrix with one column per path, trades numbered from 1, drawn with
# replacement.
bootstrap_draws <- function(m, n, block) {
  k <- (m + block - 1L) %/% block
  matrix(sample.int(m, k * n, replace = TRUE), nrow = k, ncol = n)
}

# The paths the native replay gives for the draws `starts`, as a data frame.
bootstrap_paths <- function(returns, starts, block, capital) {
  out <- .Call("vostrel_tradeBootstrapInterface", returns, as.integer(starts), as.integer(block),
               capital, PACKAGE = "vostrel")
  data.frame(final_equity = out$final_equity, total_return = out$final_equity / capital - 1,
             max_drawdown = out$max_drawdown, losing_streak = out$losing_streak,
             ruined = out$ruined)
}

# The quantiles of each figure of the paths, one row per quantile.
bootstrap_quantiles <- function(paths) {
  q <- lapply(paths[bootstrap_figures], stats::quantile, probs = bootstrap_probs, names = FALSE)
  data.frame(quantile = bootstrap_probs, q)
}

#' Print and plot a bootstrap of trades
#'
#' `print()` shows the quantiles of the final equity, the total return, the
#' maximum drawdown and the longest losing streak over the paths, next to
#' the figures of the trades in their own order, and how many paths were
#' ruined. `plot()` draws the distribution of each of the final equity, the
#' maximum drawdown and the longest losing streak, with the 5 %, 50 % and
#' 95 % quantiles (dashed) and the trades' own figure (solid, red).
#'
#' @param x A [trade_bootstrap()] result.
#' @param ... Passed on to [graphics::hist()] by `plot()`; unused by
#'   `print()`.
#' @return `x`, invisibly; `plot()` with the attribute `"plot_data"`: the
#'   figures drawn, their quantiles and the observed values.
#' @name bootstrap-methods
#' @examples
#' bt <- backtest(aapl, rep(c(0, 1, 1, 1, 0, 0), length.out = nrow(aapl)),
#'                commission = 5e-4)
#' boot <- trade_bootstrap(bt, n = 500, seed = 42)
#' print(boot)
#' plot(boot)
NULL

#' @rdname bootstrap-methods
#' @export
print.vostrel_bootstrap <- function(x, ...) {
  cat(sprintf("<vostrel trade bootstrap> %d paths of %d trades, %s, from a capital of %s\n",
              x$n, x$trades, bootstrap_block_text(x$block), format_money(x$capital)))
  q <- x$quantiles
  shown <- rbind(
    final_equity = format_money(c(q$final_equity, x$observed$final_equity)),
    total_return = format_pct(c(q$total_return, x$observed$total_return)),
    max_drawdown = format_pct(c(q$max_drawdown, x$observed$max_drawdown)),
    losing_streak = format_count(c(q$losing_streak, x$observed$losing_streak))
  )
  colnames(shown) <- c(sprintf("%g%%", 100 * q$quantile), "observed")
  print(noquote(shown), right = TRUE)
  ruined <- sum(x$paths$ruined)
  if (ruined) {
    cat(sprintf("  %d of %d paths (%s) were ruined (equity 0 or less)\n", ruined, x$n,
                format_pct(ruined / x$n)))
  }
  invisible(x)
}

# The way the trades were drawn, in words.
bootstrap_block_text <- function(block) {
  if (block == 1L) "trades drawn one by one" else sprintf("blocks of %d trades", block)
}

#' @rdname bootstrap-methods
#' @export
plot.vostrel_bootstrap <- function(x, ...) {
  old <- graphics::par(mfrow = c(1L, 3L), mar = c(4, 4, 3, 1), oma = c(0, 0, 2, 0))
  on.exit(graphics::par(old))
  shown <- c("final_equity", "max_drawdown", "losing_streak")
  labels <- c(final_equity = "final equity", max_drawdown = "maximum drawdown (%)",
              losing_streak = "longest losing streak (trades)")
  scale <- c(final_equity = 1, max_drawdown = 100, losing_streak = 1)
  data <- list()
  for (f in shown) {
    v <- x$paths[[f]] * scale[[f]]
    q <- stats::quantile(v, c(0.05, 0.5, 0.95), names = FALSE)
    seen <- x$observed[[f]] * scale[[f]]
    # Whole counts get one bar each.
    breaks <- if (f == "losing_streak") seq(min(v, seen) - 0.5, max(v, seen) + 0.5) else "Sturges"
    graphics::hist(v, breaks = breaks, col = "grey80", border = "white", main = labels[[f]],
                   xlab = labels[[f]], xlim = range(v, seen), xaxt = "n", ...)
    at <- pretty(range(v, seen))
    # Money with thousands separated, never in scientific notation.
    graphics::axis(1, at = at, labels = format(at, big.mark = ",", scientific = FALSE,
                                               trim = TRUE))
    graphics::abline(v = q, lty = 2, col = "grey30")
    graphics::abline(v = seen, lwd = 2, col = "firebrick")
    data[[f]] <- list(values = v, quantiles = q, observed = seen)
  }
  graphics::mtext(sprintf(paste("%d paths of %d trades, %s; dashed: 5, 50 and 95 %% quantiles,",
                                "red: the trades in their own order"),
                          x$n, x$trades, bootstrap_block_text(x$block)),
                  side = 3, outer = TRUE, line = 0.5, cex = 0.8)
  plot_result(x, data)
}
