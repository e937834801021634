# Random arguments for the native entry points, and the rules that say what
# each entry point must do with them.
#
# Every case is built from one seed, so a failure is reproduced with
# `fuzz_case(entry_point, seed)`. A case starts from a consistent scenario
# (n bars, m trades inside them) and is then left valid, tweaked (one bar
# number out of range, one vector cut short, a vector in another R type) or
# partly replaced by arbitrary R values. For every case the oracle below
# decides from the arguments alone whether the call must succeed or must
# fail, so a check that is missing in the native code (a call that succeeds
# on a bar number it should have rejected) shows up as clearly as a check
# that rejects good input.

fuzz_int_max <- .Machine$integer.max

fuzz_pick <- function(x, size = 1L) x[sample.int(length(x), size, replace = TRUE)]
fuzz_one <- function(x) x[[sample.int(length(x), 1L)]]

# Lengths: empty and tiny vectors, ones just past R's small-vector pools (so
# that each is its own malloc block with red zones around it under ASan),
# and a few hundred.
fuzz_length <- function() {
  switch(sample.int(4L, 1L),
    sample(0:5, 1L),
    sample(14:40, 1L),
    sample(41:300, 1L),
    fuzz_pick(c(0L, 1L, 2L, 3L, 4L, 300L))
  )
}

fuzz_special_doubles <- c(NA, NaN, Inf, -Inf, -0, 0, 1e308, -1e308, 5e-324,
                          2^31, -2^31 - 1, 1e10, -1, 0.5)

# Doubles: mostly ordinary numbers, with a sprinkling of the values that
# break careless arithmetic.
fuzz_doubles <- function(len, special = 0.1) {
  x <- round(rnorm(len, 100, 30), 2)
  hit <- runif(len) < special
  x[hit] <- fuzz_pick(fuzz_special_doubles, sum(hit))
  x
}

fuzz_ints <- function(len, n = 10L) {
  pool <- c(NA_integer_, fuzz_int_max, -fuzz_int_max, 0L, -1L, -2L,
            seq_len(max(n, 1L) + 2L))
  fuzz_pick(pool, len)
}

# Bar numbers that are no bar of n: out of range, NA, beyond the int range.
fuzz_bad_bars <- function(n) {
  c(0, -1, n + 1, NA, NaN, Inf, -Inf, fuzz_int_max, -fuzz_int_max, 1e10, -1e10, 0.5, 2^31)
}

# An arbitrary R value of any type.
fuzz_wild <- function() {
  len <- fuzz_length()
  switch(sample.int(15L, 1L),
    NULL,
    fuzz_pick(c(TRUE, FALSE, NA), len),
    fuzz_ints(len),
    fuzz_doubles(len, 0.3),
    complex(real = fuzz_doubles(len), imaginary = fuzz_pick(c(0, 1, NA), len)),
    as.raw(sample.int(256L, len, replace = TRUE) - 1L),
    as.character(fuzz_doubles(len)),
    as.list(fuzz_doubles(len)),
    function(x) x,
    new.env(),
    factor(fuzz_pick(letters, len)),
    {
      k <- sample(1:6, 1L)
      matrix(fuzz_doubles(len * k), ncol = k)
    },
    as.data.frame(matrix(fuzz_doubles(4L * len), ncol = 4L)),
    fuzz_pick(fuzz_special_doubles, fuzz_pick(c(1L, len))),
    fuzz_pick(c(NA_integer_, fuzz_int_max, -fuzz_int_max, 0L), fuzz_pick(c(1L, len)))
  )
}

# The same values in another R type that the conversions accept, or with
# attributes that they must ignore.
fuzz_retype <- function(x) {
  if (!is.atomic(x) || is.null(x)) return(x)
  switch(sample.int(8L, 1L),
    x,
    suppressWarnings(as.integer(x)),
    as.logical(x),
    as.complex(x),
    stats::setNames(x, sprintf("v%d", seq_along(x))),
    if (length(x)) matrix(x, ncol = 1L) else x,
    factor(x),
    suppressWarnings(as.raw(pmax(0, pmin(255, ifelse(is.finite(x), x, 0)))))
  )
}

# A consistent world: n bars of prices and m trades inside them (each entry
# before its exit, as the returns require).
fuzz_scenario <- function() {
  n <- fuzz_length()
  close <- 100 * exp(cumsum(rnorm(n, 0, 0.02)))
  open <- close * exp(rnorm(n, 0, 0.005))
  high <- pmax(open, close) * exp(abs(rnorm(n, 0, 0.01)))
  low <- pmin(open, close) * exp(-abs(rnorm(n, 0, 0.01)))
  ohlc <- round(cbind(Open = open, High = high, Low = low, Close = close), 2)
  # Missing and odd prices now and then: the simulation must survive them.
  if (n > 0 && runif(1) < 0.3) {
    k <- sample.int(length(ohlc), max(1L, length(ohlc) %/% 20L))
    ohlc[k] <- fuzz_pick(c(NA, NaN, Inf, -Inf, 0, -0, -5), length(k))
  }
  m <- if (n >= 2) sample(0:min(40L, n), 1L) else 0L
  entries <- if (m) sample.int(n - 1L, m, replace = TRUE) else integer()
  exits <- entries + vapply(n - entries, function(r) sample.int(r, 1L), 1L)
  list(
    n = n, m = m, ohlc = ohlc, prices = ohlc[, 4L],
    entries = entries, exits = exits,
    positions = fuzz_pick(c(1L, -1L, 1L, -1L, 0L, 2L, NA_integer_), m),
    levels = function() fuzz_pick(c(NA, 0.01, 0.02, 0.05, 0.1, -0.03, 0, 1, NaN, Inf), m),
    durations = fuzz_pick(c(0L, 0L, 1L, 3L, 10L, -1L, NA_integer_, fuzz_int_max), m),
    indicator = fuzz_pick(c(-1, 0, 1, 1, 0, -1, NA, NaN, 2.5, -0), n),
    conditions = function() fuzz_pick(c(TRUE, FALSE, FALSE, NA), n)
  )
}

fuzz_tick <- function() fuzz_one(list(0, 0.01, -0.01, 0.05, 1, NaN, NA, Inf, 1e-300, 5e-324))
fuzz_limit <- function() fuzz_one(list(0L, 1L, 3L, -1L, 10L, NA_integer_, fuzz_int_max,
                                        -fuzz_int_max, 2.9, -2.9, 1e10))
fuzz_level <- function() fuzz_one(list(NA_real_, 0.02, 0.1, -0.05, 0, NaN, Inf, 1, 1e308))

# ---------------------------------------------------------------------------
# What the conversions accept

fuzz_atomic_types <- c("logical", "integer", "double", "complex", "raw")

fuzz_vector_ok <- function(x) typeof(x) %in% fuzz_atomic_types
fuzz_scalar_ok <- function(x) fuzz_vector_ok(x) && length(x) == 1L

# What R's coercion makes of a value read as 32-bit integers: as.integer()
# is that coercion (a complex number with a missing imaginary part is NA, a
# factor gives its codes).
fuzz_as_int <- function(x) suppressWarnings(as.integer(x))

fuzz_bars_ok <- function(bars, lo, n) {
  b <- fuzz_as_int(bars)
  !anyNA(b) && all(b >= lo & b <= n)
}

# ---------------------------------------------------------------------------
# Result checks. Each returns NULL when the result is right, or a sentence
# saying what is wrong.

fuzz_is_plain <- function(x, type, len) {
  if (typeof(x) != type) return(sprintf("a %s result, not %s", typeof(x), type))
  if (length(x) != len) return(sprintf("length %d, not %d", length(x), len))
  if (!is.null(attributes(x))) return("attributes on a plain vector result")
  NULL
}

fuzz_is_list <- function(x, types, len) {
  if (!is.list(x) || is.object(x)) return("not a plain list")
  if (!identical(names(x), names(types))) {
    return(paste("names", paste(names(x), collapse = ", ")))
  }
  if (!identical(names(attributes(x)), "names")) return("attributes other than names")
  for (nm in names(types)) {
    bad <- fuzz_is_plain(x[[nm]], types[[nm]], len)
    if (!is.null(bad)) return(paste0("element \"", nm, "\": ", bad))
  }
  NULL
}

# Every element read once, so that valgrind sees an element the native code
# left uninitialised.
fuzz_touch <- function(x) {
  if (is.list(x)) for (el in x) fuzz_touch(el) else invisible(sum(is.na(x)))
}

fuzz_in <- function(x, allowed) all(x %in% allowed)

# ---------------------------------------------------------------------------
# The entry points: arguments, the generator of a case, the oracle (must the
# call succeed?) and the check of a result.

fuzz_reasons <- 0:13

fuzz_series_entry <- function(names, scalar) {
  list(
    names = names,
    make = function(s) list(fuzz_retype(s$prices), fuzz_one(scalar)),
    valid = function(a) fuzz_vector_ok(a[[1]]) && fuzz_scalar_ok(a[[2]]),
    check = function(r, a) fuzz_is_plain(r, "double", length(a[[1]]))
  )
}

fuzz_gammas <- list(0.5, 0.8, 0, 1, -1, 2, NA_real_, NaN, Inf, TRUE, 1L)

fuzz_entries <- list(
  vostrel_locfInterface = fuzz_series_entry(
    c("series", "missingValue"), list(NA_real_, NA, NA_integer_, 0, -0, NaN, 99)
  ),

  vostrel_leadingNAs = list(
    names = "series",
    make = function(s) {
      x <- s$prices
      if (length(x) && runif(1) < 0.5) x[seq_len(sample.int(length(x), 1L))] <- NA
      list(fuzz_retype(x))
    },
    valid = function(a) fuzz_vector_ok(a[[1]]),
    check = function(r, a) {
      bad <- fuzz_is_plain(r, "double", 1L)
      if (is.null(bad) && !(r >= 0 && r <= length(a[[1]]))) bad <- sprintf("a count of %s", r)
      bad
    }
  ),

  vostrel_laguerreFilterInterface = fuzz_series_entry(c("series", "gamma"), fuzz_gammas),
  vostrel_laguerreRSIInterface = fuzz_series_entry(c("series", "gamma"), fuzz_gammas),

  vostrel_zigZagInterface = list(
    names = c("prices", "thresholds", "relative"),
    make = function(s) {
      thr <- fuzz_pick(c(0.01, 0.05, 0.1, 0, -0.01, NA, NaN, 2), s$n)
      list(fuzz_retype(s$prices), fuzz_retype(thr), fuzz_one(list(TRUE, FALSE, NA, 2.5, 0L)))
    },
    valid = function(a) {
      fuzz_vector_ok(a[[1]]) && fuzz_vector_ok(a[[2]]) && fuzz_scalar_ok(a[[3]]) &&
        length(a[[2]]) >= length(a[[1]])
    },
    check = function(r, a) {
      bad <- fuzz_is_list(r, c(indicator = "integer", inflections = "double",
                               targets = "double", corrections = "double",
                               age = "integer"), length(a[[1]]))
      if (!is.null(bad)) return(bad)
      if (!fuzz_in(r$indicator, c(-1L, 0L, 1L))) return("indicator values outside -1, 0, 1")
      if (anyNA(r$age) || any(r$age < 0L)) return("a negative or missing age")
      NULL
    }
  ),

  vostrel_indicatorFromTrendlineInterface = list(
    names = c("prices", "distances"),
    make = function(s) {
      d <- fuzz_pick(c(1, 2, 0.5, 0, -1, NA, NaN), s$n)
      list(fuzz_retype(s$prices), fuzz_retype(d))
    },
    valid = function(a) {
      fuzz_vector_ok(a[[1]]) && fuzz_vector_ok(a[[2]]) && length(a[[2]]) >= length(a[[1]])
    },
    check = function(r, a) {
      bad <- fuzz_is_plain(r, "double", length(a[[1]]))
      if (is.null(bad) && !fuzz_in(r, c(-1, 0, 1))) bad <- "values outside -1, 0, 1"
      bad
    }
  ),

  vostrel_constructIndicatorInterface = list(
    names = c("enterLong", "exitLong", "enterShort", "exitShort"),
    make = function(s) lapply(1:4, function(i) fuzz_retype(s$conditions())),
    valid = function(a) {
      all(vapply(a, fuzz_vector_ok, TRUE)) && all(lengths(a[2:4]) >= length(a[[1]]))
    },
    check = function(r, a) {
      bad <- fuzz_is_plain(r, "double", length(a[[1]]))
      if (is.null(bad) && !fuzz_in(r, c(-1, 0, 1))) bad <- "values outside -1, 0, 1"
      bad
    }
  ),

  vostrel_tradesFromIndicatorInterface = list(
    names = "indicator",
    make = function(s) list(fuzz_retype(s$indicator)),
    valid = function(a) fuzz_vector_ok(a[[1]]),
    check = function(r, a) {
      n <- length(a[[1]])
      types <- c(Entry = "integer", Exit = "integer", Position = "integer")
      if (!is.list(r) || !identical(names(r), names(types))) return("not the trade list")
      bad <- fuzz_is_list(r, types, length(r$Entry))
      if (!is.null(bad)) return(bad)
      if (anyNA(r$Entry) || anyNA(r$Exit) || any(r$Entry < 1L) || any(r$Exit > n) ||
          any(r$Entry >= r$Exit)) {
        return("a trade outside the bars, or one that does not end after it starts")
      }
      NULL
    }
  ),

  vostrel_processTradeInterface = list(
    names = c("open", "high", "low", "close", "entryBar", "exitBar", "position",
              "stopLoss", "stopTrailing", "profitTarget", "maxDuration", "tickSize"),
    make = function(s) {
      n <- s$n
      bar <- function() if (n >= 1) sample.int(n, 1L) else 1L
      c(lapply(1:4, function(j) fuzz_retype(s$ohlc[, j])),
        list(bar(), bar(),
             fuzz_one(list(1L, -1L, 0L, NA_integer_, fuzz_int_max, -fuzz_int_max, 2.5)),
             fuzz_level(), fuzz_level(), fuzz_level(), fuzz_limit(), fuzz_tick()))
    },
    valid = function(a) {
      n <- length(a[[1]])
      all(vapply(a[1:4], fuzz_vector_ok, TRUE)) && all(vapply(a[5:12], fuzz_scalar_ok, TRUE)) &&
        all(lengths(a[2:4]) == n) && fuzz_bars_ok(a[[5]], 1, n) && fuzz_bars_ok(a[[6]], 1, n)
    },
    check = function(r, a) {
      bad <- fuzz_is_list(r, c(exit.index = "integer", exit.price = "double",
                               exit.reason = "integer", gain = "double",
                               min.price = "double", max.price = "double",
                               mae = "double", mfe = "double"), 1L)
      if (!is.null(bad)) return(bad)
      if (is.na(r$exit.index) || r$exit.index < 1L || r$exit.index > length(a[[1]])) {
        return(sprintf("exit.index %s outside the bars", r$exit.index))
      }
      if (!fuzz_in(r$exit.reason, fuzz_reasons)) return(sprintf("exit.reason %s", r$exit.reason))
      NULL
    }
  ),

  vostrel_processTradesInterface = list(
    names = c("ohlc", "entries", "exits", "positions", "stopLoss", "stopTrailing",
              "profitTarget", "maxDuration", "tickSize"),
    make = function(s) {
      ohlc <- s$ohlc
      if (runif(1) < 0.2) ohlc <- cbind(ohlc, Volume = seq_len(nrow(ohlc)))
      if (runif(1) < 0.2) storage.mode(ohlc) <- fuzz_one(c("integer", "logical"))
      list(ohlc, fuzz_retype(s$entries), fuzz_retype(s$exits), fuzz_retype(s$positions),
           s$levels(), s$levels(), s$levels(), fuzz_retype(s$durations), fuzz_tick())
    },
    valid = function(a) {
      o <- a[[1]]
      if (!fuzz_vector_ok(o) || length(dim(o)) != 2L || ncol(o) < 4L) return(FALSE)
      m <- length(a[[2]])
      all(vapply(a[2:8], fuzz_vector_ok, TRUE)) && fuzz_scalar_ok(a[[9]]) &&
        all(lengths(a[3:8]) >= m) &&
        fuzz_bars_ok(a[[2]], 1, nrow(o)) && fuzz_bars_ok(a[[3]][seq_len(m)], 1, nrow(o))
    },
    check = function(r, a) {
      m <- length(a[[2]])
      if (!is.data.frame(r)) return("not a data frame")
      cols <- c(Entry = "integer", Exit = "integer", Position = "integer",
                StopLoss = "double", StopTrailing = "double", ProfitTarget = "double",
                ExitPrice = "double", Gain = "double", MinPrice = "double",
                MaxPrice = "double", MAE = "double", MFE = "double", Reason = "integer")
      if (!identical(names(r), names(cols))) return("columns of the data frame")
      if (nrow(r) != m) return(sprintf("%d rows for %d trades", nrow(r), m))
      for (nm in names(cols)) {
        if (typeof(r[[nm]]) != cols[[nm]]) return(paste("type of column", nm))
      }
      if (!identical(r$Entry, fuzz_as_int(a[[2]]))) return("Entry is not the entries passed")
      if (!identical(r$Position, fuzz_as_int(a[[4]])[seq_len(m)])) {
        return("Position is not the positions passed")
      }
      if (anyNA(r$Exit) || any(r$Exit < 1L | r$Exit > nrow(a[[1]]))) {
        return("an Exit outside the bars")
      }
      if (!fuzz_in(r$Reason, fuzz_reasons)) return("a Reason outside 0 to 13")
      NULL
    }
  ),

  vostrel_capTradeDurationInterface = list(
    names = c("indicator", "minShort", "minLong", "maxShort", "maxLong", "discardOverridden"),
    make = function(s) {
      list(fuzz_retype(s$indicator), fuzz_limit(), fuzz_limit(), fuzz_limit(), fuzz_limit(),
           fuzz_one(list(TRUE, FALSE, NA, 3, 0L)))
    },
    valid = function(a) fuzz_vector_ok(a[[1]]) && all(vapply(a[2:6], fuzz_scalar_ok, TRUE)),
    check = function(r, a) fuzz_is_plain(r, "double", length(a[[1]]))
  ),

  vostrel_calculateReturnsInterface = list(
    names = c("prices", "entries", "exits", "positions", "exitPrices", "absolute"),
    make = function(s) {
      list(fuzz_retype(s$prices), fuzz_retype(s$entries), fuzz_retype(s$exits),
           fuzz_retype(s$positions), fuzz_doubles(s$m), fuzz_one(list(TRUE, FALSE, NA, 1L)))
    },
    valid = function(a) {
      n <- length(a[[1]])
      m <- length(a[[2]])
      all(vapply(a[1:5], fuzz_vector_ok, TRUE)) && fuzz_scalar_ok(a[[6]]) &&
        all(lengths(a[3:5]) >= m) &&
        fuzz_bars_ok(a[[2]], 1, n) && fuzz_bars_ok(a[[3]][seq_len(m)], 2, n)
    },
    check = function(r, a) fuzz_is_plain(r, "double", length(a[[1]]))
  )
)

# Spoils one argument of a valid case in a way that only the bound and length
# checks can catch: a bar number out of range, a vector one short or empty, a
# matrix with three columns, NA in a bar vector.
fuzz_tweak <- function(args, s) {
  i <- sample.int(length(args), 1L)
  x <- args[[i]]
  if (is.matrix(x) && runif(1) < 0.5) {
    args[i] <- list(x[, seq_len(min(3L, ncol(x))), drop = FALSE])
  } else if (is.atomic(x) && length(x) && runif(1) < 0.6) {
    x <- suppressWarnings(as.double(if (is.complex(x)) Re(x) else unclass(x)))
    x[sample.int(length(x), 1L)] <- fuzz_pick(fuzz_bad_bars(s$n))
    args[i] <- list(x)
  } else if (length(x) && runif(1) < 0.5) {
    args[i] <- list(x[-length(x)])
  } else {
    args[i] <- list(if (is.atomic(x)) x[0] else fuzz_wild())
  }
  args
}

# One case: the arguments of a call of `entry` drawn from `seed`, and whether
# the call must succeed.
fuzz_make_case <- function(entry, seed) {
  spec <- fuzz_entries[[entry]]
  set.seed(seed)
  s <- fuzz_scenario()
  args <- suppressWarnings(spec$make(s))
  mode <- sample(c("valid", "tweak", "wild"), 1L, prob = c(0.25, 0.4, 0.35))
  if (mode == "tweak") {
    for (k in seq_len(sample(1:2, 1L))) args <- fuzz_tweak(args, s)
  } else if (mode == "wild") {
    p <- max(0.2, 1 / length(args))
    hit <- runif(length(args)) < p
    if (!any(hit)) hit[sample.int(length(args), 1L)] <- TRUE
    for (i in which(hit)) args[i] <- list(fuzz_wild())
  }
  names(args) <- spec$names
  list(entry = entry, seed = seed, mode = mode, args = args, valid = spec$valid(args))
}

# A copy that shares no memory with `x`, for the check that the call left
# its arguments alone. Environments and functions cannot be copied this way;
# no conversion reads into them anyway.
fuzz_deep_copy <- function(x) {
  if (is.environment(x) || is.function(x)) return(x)
  unserialize(serialize(x, NULL))
}

# Runs one case. Returns whether the call succeeded and, when something went
# wrong, a description that is enough to reproduce it.
fuzz_run_case <- function(case) {
  spec <- fuzz_entries[[case$entry]]
  before <- lapply(case$args, fuzz_deep_copy)
  # A crash takes the test reporter down with it; tools/sanitize.sh names a
  # file here so that it can say which case was running.
  trace <- Sys.getenv("VOSTREL_FUZZ_TRACE")
  if (nzchar(trace)) writeLines(sprintf("fuzz_case(\"%s\", %d)", case$entry, case$seed), trace)
  result <- tryCatch(
    suppressWarnings(do.call(.Call, c(list(case$entry), unname(case$args),
                                      list(PACKAGE = "vostrel")))),
    condition = function(e) e
  )
  problem <- NULL
  succeeded <- !inherits(result, "condition")
  if (!succeeded) {
    if (!inherits(result, "error")) {
      problem <- paste("signalled a condition that is not an error:", class(result)[1])
    } else if (case$valid) {
      problem <- paste("failed on valid arguments:", conditionMessage(result))
    } else if (!nzchar(conditionMessage(result))) {
      problem <- "failed with an empty message"
    }
  } else {
    fuzz_touch(result)
    if (!case$valid) {
      problem <- "succeeded on arguments it must reject"
    } else {
      bad <- spec$check(result, case$args)
      if (!is.null(bad)) problem <- paste("wrong result:", bad)
    }
  }
  for (nm in names(case$args)) {
    if (!identical(case$args[[nm]], before[[nm]], num.eq = FALSE, attrib.as.set = FALSE)) {
      problem <- c(problem, sprintf("changed its argument `%s`", nm))
    }
  }
  if (!is.null(problem)) {
    problem <- paste0(
      case$entry, " (seed ", case$seed, ", ", case$mode, " case) ",
      paste(problem, collapse = "; "), "\n",
      "Reproduce with fuzz_case(\"", case$entry, "\", ", case$seed, "). Arguments:\n",
      paste(utils::capture.output(utils::str(case$args, vec.len = 3, give.attr = TRUE)),
            collapse = "\n")
    )
  }
  list(succeeded = succeeded, problem = problem)
}

fuzz_case <- function(entry, seed) fuzz_run_case(fuzz_make_case(entry, seed))
