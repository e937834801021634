# Buy and hold in plain R: the account of `capital` that puts all of it into
# `prices` on the first bar and holds to the last. The simple returns (0 on
# the first bar), the equity compounded by cumprod() (in absolute mode the
# profit, the equity less the capital) and the fall from the running peak,
# which is never below the flat account: the reference the native buy and
# hold must match to the bit, missing prices included.
ref_buy_and_hold <- function(prices, relative, capital) {
  n <- length(prices)
  returns <- if (n < 2L) double(n) else c(0, prices[-1L] / prices[-n] - 1)
  equity <- capital * cumprod(1 + returns)
  if (!relative) equity <- equity - capital
  peak <- pmax(cummax(equity), if (relative) capital else 0)
  drawdown <- if (relative) equity / peak - 1 else equity - peak
  list(returns = returns, equity = equity, drawdown = drawdown)
}
