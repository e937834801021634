# Synthetic bars shared by the benchmarks: a random walk of closes, each bar
# opening at the previous close, with a small random range around both.
bars_of <- function(n, seed = 1) {
  set.seed(seed)
  close <- 100 * cumprod(1 + rnorm(n, 0, 0.002))
  open <- c(100, close[-n])
  spread <- abs(rnorm(n, 0, 0.001))
  cbind(Open = open, High = pmax(open, close) * (1 + spread),
        Low = pmin(open, close) * (1 - spread), Close = close)
}
