# Plain-R references for the series utilities, written straight from the
# rules (loops, four full stage arrays) so that the native code's shortcuts
# are checked against them.

call_native <- function(name, ...) .Call(name, ..., PACKAGE = "vostrel")

ref_locf <- function(x, missing) {
  x <- as.double(x)
  for (i in seq_along(x)[-1]) {
    if (is_r_na(missing)) {
      if (is_r_na(x[i]) && !is_r_na(x[i - 1])) x[i] <- x[i - 1]
    } else if (!is_r_na(x[i - 1]) && isTRUE(x[i] == missing)) {
      x[i] <- x[i - 1]
    }
  }
  x
}

ref_laguerre_stages <- function(x, g) {
  n <- length(x)
  L <- matrix(0, n, 4)
  for (k in seq_len(n)[-1]) {              # R's k is bar k - 1
    L[k, 1] <- (1 - g) * x[k] + g * L[k - 1, 1]
    if (k >= 3) L[k, 2] <- (-g * L[k, 1] + L[k - 1, 1]) + g * L[k - 1, 2]
    if (k >= 4) L[k, 3] <- (-g * L[k, 2] + L[k - 1, 2]) + g * L[k - 1, 3]
    if (k >= 5) L[k, 4] <- (-g * L[k, 3] + L[k - 1, 3]) + g * L[k - 1, 4]
  }
  L
}

ref_laguerre_filter <- function(x, g) {
  L <- ref_laguerre_stages(as.double(x), g)
  (2 * L[, 2] + L[, 1] + 2 * L[, 3] + L[, 4]) / 6
}

ref_laguerre_rsi <- function(x, g) {
  L <- ref_laguerre_stages(as.double(x), g)
  vapply(seq_len(nrow(L)), function(k) {
    cu <- 0; cd <- 0
    for (s in 1:3) {
      a <- L[k, s]; b <- L[k, s + 1]
      if (isTRUE(a > b)) cu <- cu + (a - b) else cd <- cd + (b - a)
    }
    d <- cd + cu
    if (is.nan(d) || is.na(d)) NA_real_ else if (d > 0) cu / d else 0
  }, numeric(1))
}

# A random series with NA, NaN, zeros and repeats mixed in.
random_series <- function(n, p_na = 0.1) {
  x <- round(rnorm(n, 100, 5), 1)
  x[sample(n, rbinom(1, n, p_na))] <- NA
  x[sample(n, rbinom(1, n, p_na / 2))] <- NaN
  x[sample(n, rbinom(1, n, p_na))] <- 0
  x
}
