# Bar times written as text: the one parser behind a character time column
# or character row names of bar data, and behind read_bars().
#
# It reads ISO 8601 dates and date-times, and nothing else, so that a
# "01/02/2014" is never taken for the 2nd of January in one place and the
# 1st of February in another:
#   2014-01-02                      a date
#   2014-01-02 09:30, 2014-01-02T09:30:00, 2014-01-02 09:30:00.250
#                                   a time of day on the clock of `tz`
#   2014-01-02T09:30:00Z, ...+01:00, ...-0500, ...+01
#                                   a time at that offset from UTC
# A date is a calendar date (no 2014-02-30), a time of day runs from
# 00:00:00 to 23:59:59.999..., and an offset is at most 14 hours.

iso_time_regex <- paste0(
  "^([0-9]{4})-([0-9]{2})-([0-9]{2})",
  "(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(\\.[0-9]+)?)?",
  " ?(Z|[+-][0-9]{2}(?::?[0-9]{2})?)?)?$"
)

# Examples of the forms read, for error messages.
iso_time_examples <- "2014-01-02, 2014-01-02 09:30:00 or 2014-01-02T09:30:00+01:00"

# Text that looks like a date of some form (digits, a separator, digits, a
# separator, a digit), whether or not it is ISO 8601: how row names that
# hold times are told from row names that are labels ("1", "AAPL").
date_like_regex <- "^[0-9]{1,4}[-/.][0-9]{1,2}[-/.][0-9]"

# The times that the text `x` (a character vector; NA stays NA) gives, as
# list(times, bad): `times` are of class Date when no value has a time of
# day, else POSIXct in the zone `tz`; values without an offset are read on
# the clock of `tz`. `bad` is the position of the first value that is not
# an ISO 8601 date or date-time (or a time the clock of `tz` skips), with
# `times` NULL; NA when every value parses.
parse_iso_times <- function(x, tz = "UTC") {
  x <- as.character(x)
  given <- !is.na(x)
  ok <- grepl(iso_time_regex, x, perl = TRUE)
  fail <- function(i) list(times = NULL, bad = i)
  bad <- which(given & !ok)
  if (length(bad)) return(fail(bad[1L]))
  num <- function(from, to) as.numeric(substr(x, from, to))
  year <- num(1L, 4L)
  month <- num(6L, 7L)
  day <- num(9L, 10L)
  leap <- (year %% 4 == 0 & year %% 100 != 0) | year %% 400 == 0
  month_days <- c(31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)[pmin(pmax(month, 1), 12)] +
    (month == 2 & leap)
  valid <- month >= 1 & month <= 12 & day >= 1 & day <= month_days
  days <- days_from_civil(year, month, day)
  clock <- given & nchar(x) > 10L
  if (!any(clock)) {
    bad <- which(given & !valid)
    if (length(bad)) return(fail(bad[1L]))
    return(list(times = structure(days, class = "Date"), bad = NA_integer_))
  }
  # The time of day; the fraction of a second and the offset only where
  # the text goes on past the seconds (not in the usual 19 characters).
  hour <- num(12L, 13L)
  minute <- num(15L, 16L)
  second <- num(18L, 19L)
  hour[!clock] <- 0
  minute[!clock] <- 0
  second[!clock | substr(x, 17L, 17L) != ":"] <- 0
  offset <- double(length(x))
  has_offset <- logical(length(x))
  long <- which(given & nchar(x) > 16L & !(nchar(x) == 19L & substr(x, 17L, 17L) == ":"))
  if (length(long)) {
    tail <- x[long]
    second[long] <- second[long] + as.numeric(sub(iso_time_regex, "0\\7", tail, perl = TRUE))
    offset_text <- sub(iso_time_regex, "\\8", tail, perl = TRUE)
    has_offset[long] <- nzchar(offset_text)
    offset[long] <- iso_offset_seconds(offset_text)
  }
  valid <- valid & hour <= 23 & minute <= 59 & second < 60 & abs(offset) <= 14 * 3600
  bad <- which(given & !valid)
  if (length(bad)) return(fail(bad[1L]))
  secs <- days * 86400 + hour * 3600 + minute * 60 + second - offset
  local <- given & !has_offset
  if (any(local) && !tz %in% c("UTC", "GMT")) {
    # A wall-clock time in `tz`: the zone's rules give its offset. The
    # fraction of a second is added after, as strptime() reads whole ones.
    whole <- floor(secs[local])
    text <- format(.POSIXct(whole, tz = "UTC"), "%Y-%m-%d %H:%M:%S")
    at <- as.numeric(as.POSIXct(text, tz = tz, format = "%Y-%m-%d %H:%M:%S"))
    # A time the clock skips (the hour lost to summer time) is not a time.
    back <- format(.POSIXct(at, tz = tz), "%Y-%m-%d %H:%M:%S")
    skipped <- is.na(at) | back != text
    if (any(skipped)) return(fail(which(local)[which(skipped)[1L]]))
    secs[local] <- at + (secs[local] - whole)
  }
  list(times = .POSIXct(secs, tz = tz), bad = NA_integer_)
}

# Seconds east of UTC of offsets written "Z", "+01", "+0100" or "+01:00";
# 0 for "".
iso_offset_seconds <- function(text) {
  digits <- gsub("[^0-9]", "", text)
  hours <- as.numeric(substr(digits, 1L, 2L))
  minutes <- ifelse(nchar(digits) > 2L, as.numeric(substr(digits, 3L, 4L)), 0)
  minutes[minutes > 59] <- Inf
  out <- ifelse(startsWith(text, "-"), -1, 1) * (hours * 3600 + minutes * 60)
  out[!nzchar(digits)] <- 0
  out
}

# Days since 1970-01-01 of the proleptic Gregorian date year-month-day, in
# closed form (no lookup of the calendar per value).
days_from_civil <- function(year, month, day) {
  y <- year - (month <= 2)
  era <- floor(y / 400)
  yoe <- y - era * 400
  doy <- (153 * ((month + 9) %% 12) + 2) %/% 5 + day - 1
  doe <- yoe * 365 + yoe %/% 4 - yoe %/% 100 + doy
  era * 146097 + doe - 719468
}

# The zone names R's database knows, read once: OlsonNames() lists the
# zoneinfo folder, some 10 ms a call, which a session check in every row of
# a sweep would pay each time.
time_zone_names <- local({
  names <- NULL
  function() {
    if (is.null(names)) names <<- OlsonNames()
    names
  }
})

# A zone name for the clock of times without an offset: one that R's zone
# database knows.
check_time_zone <- function(tz, arg = "tz", call = caller_call()) {
  if (!is.character(tz) || length(tz) != 1L || is.na(tz) ||
      !(tz %in% c("UTC", "GMT") || tz %in% time_zone_names())) {
    abort_argument(arg, "one time zone name that R knows, such as \"UTC\" or \"America/New_York\"",
                   describe(tz), call)
  }
  tz
}

# The times of the text `x` from the bar data `arg`, or an error that says
# where they came from (`where`, such as "column \"Date\"" or "row names")
# and names the first value that is not a date or date-time.
bar_text_times <- function(x, where, arg, tz = "UTC", call = caller_call()) {
  parsed <- parse_iso_times(x, tz)
  if (!is.na(parsed$bad)) {
    i <- parsed$bad
    abort_argument(
      arg,
      sprintf("bar data whose times are ISO 8601 dates or date-times (%s)", iso_time_examples),
      sprintf("one whose %s holds \"%s\" at row %d", where, as.character(x[i]), i),
      call
    )
  }
  parsed$times
}
