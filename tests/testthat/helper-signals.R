# Plain-R versions of the signal algorithms, written bar by bar the way the
# rules read, to compare the native code against on random series.

# TRUE only for a comparison that holds; NA/NaN operands fail, as in C.
sig_holds <- function(cond) isTRUE(cond)

sig_zigzag <- function(x, t, relative) {
  n <- length(x)
  rise <- if (relative) function(p, r) p / r - 1 else function(p, r) p - r
  fall <- if (relative) function(p, r) 1 - p / r else function(p, r) r - p
  ind <- integer(n); infl <- rep(NA_real_, n); tgt <- rep(NA_real_, n)
  corr <- numeric(n); age <- integer(n)
  out <- function() list(indicator = ind, inflections = infl, targets = tgt,
                         corrections = corr, age = age)
  present <- which(!is_r_na(t))
  if (!length(present)) return(out())
  a <- present[1]
  turn <- 0L; d <- 0L
  j <- a + 1L
  while (j <= n) {
    if (sig_holds(rise(x[j], x[a]) > t[a])) { d <- 1L; turn <- j; break }
    if (sig_holds(fall(x[j], x[a]) > t[a])) { d <- -1L; turn <- j; break }
    j <- j + 1L
  }
  if (turn == 0L) return(out())
  k <- turn
  ind[k] <- d; infl[k] <- x[k]; tgt[k] <- t[k]; h <- k; l <- t[k]
  k <- k + 1L
  while (k <= n) {
    new_extreme <- if (d == 1L) sig_holds(x[k] >= x[h]) else sig_holds(x[k] <= x[h])
    if (new_extreme) {
      ind[k] <- d; age[k] <- age[k - 1L] + 1L; infl[k] <- infl[k - 1L]; tgt[k] <- t[k]
      h <- k; l <- t[k]
    } else {
      s <- if (d == 1L) fall(x[k], x[h]) else rise(x[k], x[h])
      if (sig_holds(s > l)) {
        d <- -d
        ind[k] <- d; infl[k] <- x[k]; tgt[k] <- t[k]; age[k] <- 0L
        h <- k; l <- t[k]
      } else {
        ind[k] <- d; age[k] <- age[k - 1L] + 1L; infl[k] <- infl[k - 1L]
        tgt[k] <- tgt[k - 1L]; corr[k] <- s
      }
    }
    k <- k + 1L
  }
  out()
}

sig_sign <- function(v) {
  if (sig_holds(v > 0)) 1L else if (sig_holds(v < 0)) -1L else 0L
}

sig_trendline <- function(x, y) {
  n <- length(x)
  ind <- numeric(n)
  ok <- which(!is_r_na(x) & !is_r_na(y))
  if (!length(ok) || ok[1] >= n) return(ind)
  s <- ok[1]
  d <- sig_sign(x[s + 1L] - x[s])
  ind[s + 1L] <- d
  e <- s + 1L
  lvl <- x[s + 1L] - d * y[s + 1L]
  k <- s + 2L
  while (k <= n) {
    if (d == 1L) {
      if (sig_holds(x[k] >= x[e])) { e <- k; lvl <- x[k] - y[k] }
      else if (sig_holds(x[k] <= lvl)) { d <- -1L; e <- k; lvl <- x[k] + y[k] }
    } else if (d == -1L) {
      if (sig_holds(x[k] <= x[e])) { e <- k; lvl <- x[k] + y[k] }
      else if (sig_holds(x[k] >= lvl)) { d <- 1L; e <- k; lvl <- x[k] - y[k] }
    } else {
      if (sig_holds(x[k] > x[k - 1L])) { d <- 1L; e <- k; lvl <- x[k] - y[k] }
      else if (sig_holds(x[k] < x[k - 1L])) { d <- -1L; e <- k; lvl <- x[k] + y[k] }
    }
    ind[k] <- d
    k <- k + 1L
  }
  ind
}

# Conditions as the native code sees them: NA counts as TRUE.
sig_construct <- function(enter_long, exit_long, enter_short, exit_short) {
  on <- function(v) is.na(v) | v
  el <- on(enter_long); xl <- on(exit_long); es <- on(enter_short); xs <- on(exit_short)
  n <- length(el)
  out <- numeric(n)
  state <- 0
  for (k in seq_len(n)) {
    state <- switch(as.character(state),
      "0" = if (el[k]) 1 else if (es[k]) -1 else 0,
      "1" = if (es[k]) -1 else if (xl[k]) 0 else 1,
      "-1" = if (el[k]) 1 else if (xs[k]) 0 else -1)
    out[k] <- state
  }
  out
}

sig_cap <- function(ind, min_short, min_long, max_short, max_long, discard) {
  ind <- as.double(ind)
  n <- length(ind)
  if (min_short < 0 && min_long < 0 && max_short < 0 && max_long < 0) return(ind)
  i <- 1L
  while (i <= n && is_r_na(ind[i])) i <- i + 1L
  mn <- 0; mx <- -1
  repeat {
    while (i <= n && sig_holds(ind[i] == 0)) i <- i + 1L
    if (i > n) return(ind)
    s <- sig_sign(ind[i])
    if (s == 1L) { mn <- min_long; mx <- max_long }
    if (s == -1L) { mn <- min_short; mx <- max_short }
    j <- 1
    skip_rest <- FALSE
    if (mn > 0) {
      forced <- FALSE; t <- s
      while (j <= mn && i <= n) {
        t <- sig_sign(ind[i])
        if (t != s) { ind[i] <- s; forced <- TRUE }
        i <- i + 1L; j <- j + 1
      }
      if (forced && discard) {
        while (i <= n && sig_sign(ind[i]) == t) { ind[i] <- 0; i <- i + 1L }
        skip_rest <- TRUE
      }
    }
    if (!skip_rest) {
      while (i <= n && sig_sign(ind[i]) == s) {
        if (mx >= 0 && j > mx) ind[i] <- 0
        i <- i + 1L; j <- j + 1
      }
    }
  }
}

# Random series with R's NA and other NaN values sprinkled in.
sig_sprinkle <- function(x, p_na = 0.05, p_nan = 0.05) {
  u <- stats::runif(length(x))
  x[u < p_na] <- NA_real_
  x[u >= p_na & u < p_na + p_nan] <- NaN
  x
}

sig_call <- function(name, ...) .Call(name, ..., PACKAGE = "vostrel")
