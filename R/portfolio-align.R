# The instruments of a portfolio: their bars as one named list, their
# indicators in the same order, and the union of their bar times with the
# position of each instrument's bars on it. All of it is vectorised over the
# bars; the loops here run over instruments, once per portfolio.

# `bars` as a named list of bar data, one element per instrument, in the
# order given: a named list as it is, a long data frame split by its symbol
# column in the order the symbols first appear.
portfolio_bar_list <- function(bars, symbol, call) {
  must <- sprintf(
    "a named list of bar data, one element per instrument, or a data frame with a `%s` column",
    symbol)
  if (is.data.frame(bars)) {
    if (!symbol %in% names(bars)) abort_argument("bars", must, describe(bars), call)
    sym <- as.character(bars[[symbol]])
    if (anyNA(sym) || !all(nzchar(sym))) {
      abort_argument("bars", sprintf("a symbol on every row of column `%s`", symbol),
                     sprintf("row %d without one", which(is.na(sym) | !nzchar(sym))[1L]), call)
    }
    rest <- bars[setdiff(names(bars), symbol)]
    return(split(rest, factor(sym, levels = unique(sym))))
  }
  if (!is.list(bars) || inherits(bars, "zoo") || !length(bars)) {
    abort_argument("bars", must, describe(bars), call)
  }
  portfolio_check_names(names(bars), "bars", call)
  bars
}

# Names that can name instruments: one for every element, none repeated.
portfolio_check_names <- function(nms, arg, call, what = "element") {
  n <- length(nms)
  blank <- if (is.null(nms)) 1L else which(is.na(nms) | !nzchar(nms))[1L]
  if (!is.na(blank) && length(blank)) {
    abort_argument(arg, sprintf("named by instrument, a name for every %s", what),
                   sprintf("one whose %s %d has no name", what, blank), call)
  }
  dup <- anyDuplicated(nms)
  if (dup) {
    abort_argument(arg, "named by instrument, each name once",
                   sprintf("one that names the instrument `%s` twice", nms[dup]), call)
  }
  invisible(n)
}

# The indicators as a list in the order of `symbols`: one element per
# instrument, each as backtest() takes it (a matrix or data frame is split
# into its columns, an xts/zoo one into zoo series on its times).
portfolio_indicator_list <- function(indicators, symbols, call) {
  must <- "a named list of position series, or a matrix or xts with one column per instrument"
  if (is.matrix(indicators) || is.data.frame(indicators)) {
    nms <- colnames(indicators)
    portfolio_check_names(nms, "indicators", call, "column")
    portfolio_match_symbols(nms, symbols, call)
    zoo_index <- if (inherits(indicators, "zoo")) zoo::index(indicators) else NULL
    values <- if (is.data.frame(indicators)) indicators else unclass(zoo::coredata(indicators))
    cols <- lapply(symbols, function(s) {
      v <- if (is.data.frame(values)) values[[s]] else values[, s]
      if (is.null(zoo_index)) {
        structure(list(values = v), class = "vostrel_on_union")
      } else {
        structure(list(values = v, index = zoo_index), class = "vostrel_on_times")
      }
    })
    return(stats::setNames(cols, symbols))
  }
  if (!is.list(indicators)) abort_argument("indicators", must, describe(indicators), call)
  portfolio_check_names(names(indicators), "indicators", call)
  portfolio_match_symbols(names(indicators), symbols, call)
  indicators[symbols]
}

# The instruments of the indicators must be those of the bars.
portfolio_match_symbols <- function(nms, symbols, call) {
  missing <- setdiff(symbols, nms)
  if (length(missing)) {
    abort_argument("indicators", "one indicator for every instrument of `bars`",
                   sprintf("none for the instrument `%s`", missing[1L]), call)
  }
  extra <- setdiff(nms, symbols)
  if (length(extra)) {
    abort_argument("indicators", "one indicator for every instrument of `bars`, and no other",
                   sprintf("one for the instrument `%s`, which has no bars", extra[1L]), call)
  }
}

# An indicator column read at the bars of one instrument: a column of a
# plain matrix has one row per time of the union (`rows` are the
# instrument's), a column of a series on times must have a row at every bar
# time of the instrument.
portfolio_on_bar_times <- function(ind, index, rows, n_union, sym, call) {
  if (inherits(ind, "vostrel_on_union")) {
    if (length(ind$values) != n_union) {
      abort_argument("indicators", sprintf(
        "a matrix with one row per time of the union of the bar times (%d)", n_union),
        sprintf("one with %d rows", length(ind$values)), call)
    }
    return(ind$values[rows])
  }
  if (!inherits(ind, "vostrel_on_times")) return(ind)
  if (is.null(index)) {
    abort_argument("indicators", "a plain matrix or list when the bars have no times",
                   sprintf("a series on times for the instrument `%s`", sym), call)
  }
  pos <- match(bar_time_numbers(index), bar_time_numbers(ind$index))
  if (anyNA(pos)) {
    bad <- which(is.na(pos))[1L]
    abort_argument("indicators", "a series with a row at every bar time of its instrument",
                   sprintf("one without %s, a time of the bars of `%s`", format(index[bad]),
                           sym), call)
  }
  ind$values[pos]
}

# The union of the instruments' bar times and where each instrument's bars
# lie on it: list(index = the union (NULL without times), n = its length,
# rows = per instrument the 1-based position of each of its bars).
portfolio_align <- function(indexes, ns, symbols, call) {
  k <- length(indexes)
  timed <- !vapply(indexes, is.null, NA)
  if (!any(timed)) {
    if (any(ns != ns[1L])) {
      bad <- which(ns != ns[1L])[1L]
      abort_argument("bars", "bars of the same length when they have no times",
                     sprintf("%d bars for `%s` and %d for `%s`", ns[1L], symbols[1L], ns[bad],
                             symbols[bad]), call)
    }
    return(list(index = NULL, n = ns[1L], rows = rep(list(seq_len(ns[1L])), k)))
  }
  if (!all(timed)) {
    bad <- which(!timed)[1L]
    abort_argument("bars", "bars with times for every instrument, or for none",
                   sprintf("bars without times for `%s`", symbols[bad]), call)
  }
  kind <- function(t) if (inherits(t, "Date")) "Date" else if (inherits(t, "POSIXt")) "POSIXt" else class(t)[1L]
  kinds <- vapply(indexes, kind, "")
  if (any(kinds != kinds[1L])) {
    bad <- which(kinds != kinds[1L])[1L]
    abort_argument("bars", "bars whose times are all of one kind",
                   sprintf("times of class %s for `%s` and %s for `%s`", kinds[1L], symbols[1L],
                           kinds[bad], symbols[bad]), call)
  }
  first <- indexes[[1L]]
  # Most universes share one calendar: then the union is that calendar.
  if (all(vapply(indexes, identical, NA, first))) {
    return(list(index = first, n = length(first), rows = rep(list(seq_len(length(first))), k)))
  }
  num <- bar_time_numbers(unlist(lapply(indexes, bar_time_numbers)))
  keep <- !duplicated(num)
  kept <- num[keep]
  ord <- order(kept, method = "radix")
  times <- kept[ord]
  all_times <- do.call(c, lapply(unname(indexes), function(t) {
    if (inherits(t, "POSIXlt")) as.POSIXct(t) else t
  }))
  index <- all_times[keep][ord]
  rows <- unname(split(match(num, times), rep.int(seq_len(k), ns)))
  list(index = index, n = length(times), rows = rows)
}
