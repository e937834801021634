# Argument checks shared by every user-facing function. Each one names the
# argument in its message and says what was given, so that a user can tell
# which argument to fix without reading the source. All of them signal a
# condition of class `vostrel_error_argument`, whose field `argument` names
# the argument. `call` is the call to report; by default the call of the
# function that runs the check, which is what a user-facing function wants
# when it calls a helper directly.

abort_argument <- function(arg, must, got = NULL, call = caller_call()) {
  msg <- sprintf("`%s` must be %s", arg, must)
  if (!is.null(got)) msg <- paste0(msg, ", not ", got)
  vostrel_abort(paste0(msg, "."), "argument", call = call, argument = arg)
}

# A short description of what was given, for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (is.environment(x)) return("an environment")
  if (is.data.frame(x)) return(sprintf("a data frame with %d columns", ncol(x)))
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (is.factor(x)) return("a factor")
  if (length(x) == 1L && is.atomic(x)) {
    if (is.character(x)) return(sprintf("\"%s\"", x))
    return(format(x))
  }
  type <- typeof(x)
  sprintf("%s %s vector of length %d", if (grepl("^[aeiou]", type)) "an" else "a", type, length(x))
}

# A number without a class: a factor, a date or a series is an object, and
# is.object() is a primitive, where is.factor() would be a closure call in
# every check.
is_plain_number <- function(x) {
  (is.double(x) || is.integer(x) || is.logical(x)) && !is.object(x)
}

# The checks describe what an argument must be only when it is not:
# formatting the text is most of the cost of a check that passes, and a
# backtest runs a dozen of them.

# One number; `na_ok` lets NA through (meaning "switched off" for levels).
check_number <- function(x, arg, lower = -Inf, upper = Inf, na_ok = FALSE,
                         what = NULL, call = caller_call()) {
  fail <- function() {
    must <- what %||% if (is.finite(lower) && is.finite(upper)) {
      sprintf("one number from %s to %s", format(lower), format(upper))
    } else if (is.finite(lower)) {
      sprintf("one number of at least %s", format(lower))
    } else if (is.finite(upper)) {
      sprintf("one number of at most %s", format(upper))
    } else {
      "one number"
    }
    if (na_ok) must <- paste(must, "or NA")
    abort_argument(arg, must, describe(x), call)
  }
  if (length(x) != 1L || !is_plain_number(x) || (is.logical(x) && !is.na(x))) fail()
  if (is.na(x)) {
    if (na_ok) return(invisible(as.double(x)))
    fail()
  }
  if (is.nan(x) || x < lower || x > upper) fail()
  invisible(as.double(x))
}

# The largest integer of R, read once: `.Machine$integer.max` looks the
# name up in a list of thirty on every check.
integer_max <- .Machine$integer.max

# One whole number (a count of bars, a limit).
check_whole <- function(x, arg, lower = -Inf, call = caller_call()) {
  if (length(x) != 1L || !is_plain_number(x) || is.logical(x) || is.na(x) ||
      !is.finite(x) || x != trunc(x) || x < lower || abs(x) > integer_max) {
    must <- if (is.finite(lower)) {
      sprintf("one whole number of at least %s", format(lower))
    } else {
      "one whole number"
    }
    abort_argument(arg, must, describe(x), call)
  }
  invisible(as.integer(x))
}

check_flag <- function(x, arg, call = caller_call()) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_argument(arg, "TRUE or FALSE", describe(x), call)
  }
  invisible(x)
}

# A vector of `n` values or one value recycled to `n`; NA allowed when
# `na_ok`. Returns the recycled double vector.
# With `whole`, every value must be a whole number in R's integer range, and
# the result is an integer vector.
check_per_item <- function(x, arg, n, what = "bar", lower = -Inf, na_ok = TRUE,
                           whole = FALSE, call = caller_call()) {
  if (!is_plain_number(x) || !(length(x) == 1L || length(x) == n)) {
    abort_argument(arg, sprintf("one number or one per %s (%d)", what, n), describe(x), call)
  }
  x <- as.double(x)
  # One pass without allocating for the usual case: long per-bar vectors.
  in_range <- if (!anyNA(x)) {
    !length(x) || min(x) >= lower
  } else {
    na_ok && (all(is.na(x)) || min(x, na.rm = TRUE) >= lower)
  }
  bad <- if (in_range) integer() else if (na_ok) which(!is.na(x) & x < lower) else
    which(is.na(x) | x < lower)
  if (length(bad)) {
    detail <- if (na_ok) sprintf("numbers of at least %s or NA", format(lower)) else
      sprintf("numbers of at least %s", format(lower))
    abort_argument(arg, paste0(detail, " (", arg, "[", bad[1], "] is ", x[bad[1]], ")"),
                   call = call)
  }
  if (whole) {
    bad <- which(x != trunc(x) | abs(x) > integer_max)
    if (length(bad)) {
      at_least <- if (is.finite(lower)) paste(" of at least", format(lower)) else ""
      abort_argument(arg, sprintf("whole numbers%s (`%s[%d]` is %s)", at_least, arg,
                                  bad[1L], format(x[bad[1L]])), call = call)
    }
    x <- as.integer(x)
  }
  if (length(x) == 1L && n != 1L) rep(x, n) else x
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The settings `settings` (a named list) after the checks `checks`: a named
# list of function(x, arg, call) giving the checked value of the element of
# that name, run in the order of `checks`. With `given` (names in that
# order), only the elements named there are checked; the checked values are
# written into `into`, whose other elements are taken as they are
# (backtest() passes the checked defaults for the settings the caller left
# alone). NULL checks all.
check_settings <- function(settings, checks, given = NULL, call = caller_call(),
                           into = settings) {
  for (nm in given %||% names(checks)) {
    check <- checks[[nm]]
    if (!is.null(check)) {
      value <- check(settings[[nm]], nm, call)
      # `[[<-` is the cheaper; `[<-` keeps an element that is NULL.
      if (is.null(value)) into[nm] <- list(NULL) else into[[nm]] <- value
    }
  }
  into
}

# One of `choices`; the whole vector of choices (an argument left at its
# default) means the first.
check_choice <- function(x, arg, choices, call = caller_call()) {
  if (identical(x, choices)) return(choices[[1L]])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    abort_argument(arg, sprintf("one of %s", paste0("\"", choices, "\"", collapse = ", ")),
                   describe(x), call)
  }
  x
}

# Bar data (as from ohlc_bars()) with at least one bar: a backtest of none
# has neither a trade nor an equity to value.
check_some_bars <- function(bars, arg = "ohlc", call = caller_call()) {
  if (!bars$n) abort_argument(arg, "bar data with at least one bar", "one without bars", call)
  invisible(bars)
}

# The path of a file to write (one file name, checked by the caller): in a
# folder that exists, and not itself a folder. Checked before anything is
# computed, so that a report fails at once rather than after building every
# figure, and with the path named rather than base R's "cannot open the
# connection".
check_file_path <- function(file, arg = "file", call = caller_call()) {
  if (dir.exists(file)) {
    abort_argument(arg, "a file name", sprintf("the folder \"%s\"", file), call)
  }
  folder <- dirname(file)
  if (!dir.exists(folder)) {
    abort_argument(arg, "a file in a folder that exists",
                   sprintf("\"%s\" (there is no folder \"%s\")", file, folder), call)
  }
  invisible(file)
}
