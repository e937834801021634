# Installs every package the build, the tests, the benchmarks and the demo
# need, and upgrades those whose installed version is older than
# DESCRIPTION asks for (its Depends, Imports, LinkingTo and Suggests). A
# package counts as installed in the version R would load: the one in the
# first library of the search path that holds it. An upgrade can need newer
# versions of packages that are already installed (a current testthat needs
# a newer cli and waldo than an older one), which install.packages() does
# not upgrade by itself; those are found from the repository's index and
# installed with it. The repository comes from the R installation's own
# configuration; packages go into the first library of the path.

# Packages needed beyond those DESCRIPTION names: the tools of the build.
needed <- c(
  "Rcpp", "testthat", "roxygen2", "knitr", "markdown",
  "xts", "zoo", "TTR", "data.table", "PerformanceAnalytics",
  "future", "future.apply", "progressr", "bench", "parallelly",
  "batchtools", "future.batchtools"
)

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- if (length(script)) dirname(dirname(normalizePath(script[[1L]]))) else "."

# The requirements in dependency fields such as "cli (>= 3.6.5), rlang" as a
# data frame of package, operator and version (NA without a version).
parse_requirements <- function(fields) {
  items <- trimws(unlist(strsplit(fields[!is.na(fields)], ",", fixed = TRUE)))
  items <- items[nzchar(items)]
  parts <- regmatches(items, regexec(
    "^([A-Za-z][A-Za-z0-9.]*)\\s*(?:\\(\\s*([<>=!]=?)\\s*([^)[:space:]]+)\\s*\\))?$",
    items, perl = TRUE))
  bad <- lengths(parts) == 0L
  if (any(bad)) stop("cannot read the requirement ", sQuote(items[bad][1L]))
  blank <- function(x) ifelse(nzchar(x), x, NA_character_)
  data.frame(package = vapply(parts, `[`, "", 2L), op = blank(vapply(parts, `[`, "", 3L)),
             version = blank(vapply(parts, `[`, "", 4L)), stringsAsFactors = FALSE)
}

dependency_fields <- c("Depends", "Imports", "LinkingTo", "Suggests")
base_packages <- c("R", rownames(utils::installed.packages(priority = "base")))

# The version R would load of each package (NA where none is installed).
loaded_versions <- function(packages) {
  ip <- utils::installed.packages(fields = character())
  ip <- ip[!duplicated(ip[, "Package"]), , drop = FALSE]
  unname(ip[match(packages, ip[, "Package"]), "Version"])
}

# Which requirements the installed packages do not meet.
unmet <- function(req) {
  req <- req[!req$package %in% base_packages, , drop = FALSE]
  have <- loaded_versions(req$package)
  ok <- !is.na(have)
  versioned <- ok & !is.na(req$op)
  ok[versioned] <- as.logical(mapply(function(h, op, v) {
    do.call(op, list(package_version(h), package_version(v)))
  }, have[versioned], req$op[versioned], req$version[versioned]))
  req[!ok, , drop = FALSE]
}

describe <- function(req) {
  unique(ifelse(is.na(req$op), req$package,
                sprintf("%s (%s %s)", req$package, req$op, req$version)))
}

desc <- read.dcf(file.path(root, "DESCRIPTION"), fields = dependency_fields)
wanted <- rbind(parse_requirements(desc),
                data.frame(package = needed, op = NA_character_, version = NA_character_,
                           stringsAsFactors = FALSE))
todo <- unmet(wanted)
if (nrow(todo)) {
  # The packages to install, and then theirs that would be too old: what the
  # repository's version of each package to install requires.
  db <- utils::available.packages()
  install <- character()
  queue <- unique(todo$package)
  while (length(queue)) {
    pkg <- queue[[1L]]
    queue <- queue[-1L]
    if (pkg %in% install) next
    if (!pkg %in% rownames(db)) stop("the repository has no package ", pkg)
    install <- c(install, pkg)
    own <- unmet(parse_requirements(db[pkg, c("Depends", "Imports", "LinkingTo")]))
    queue <- c(queue, setdiff(own$package, install))
  }
  message("Installing: ", paste(install, collapse = ", "))
  utils::install.packages(install, Ncpus = max(1L, parallel::detectCores() - 1L))
}
still <- unmet(wanted)
if (nrow(still)) stop("could not install: ", paste(describe(still), collapse = ", "))
