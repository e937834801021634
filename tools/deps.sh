#!/usr/bin/env bash
# Installs what the package's build, tests, benchmarks and demo need and the
# machine lacks, and (through tools/deps.R) upgrades the R packages whose
# installed version is older than DESCRIPTION asks for. CRAN packages come
# from the repository R is configured with.
set -euo pipefail

# System packages come from apt when we are root on a Debian-like machine;
# the package lists are refreshed at most once per run.
can_apt() { command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; }
apt_updated=0
apt_install() {
  if [ "$apt_updated" = 0 ]; then
    apt-get update -qq || return 1
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# The curl R package (needed by TTR) builds against libcurl's headers.
if ! Rscript -e 'quit(status = !requireNamespace("curl", quietly = TRUE))' >/dev/null 2>&1; then
  if ! echo '#include <curl/curl.h>' | cc -E - >/dev/null 2>&1; then
    if can_apt; then
      apt_install libcurl4-openssl-dev
    else
      echo "deps: libcurl's headers are missing (Debian: libcurl4-openssl-dev)" >&2
    fi
  fi
fi

# Headless chromium for the test that opens the HTML report in a browser.
# Optional: where it cannot be installed the test skips, so deps goes on.
if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1 \
   && ! command -v google-chrome >/dev/null 2>&1; then
  if can_apt && apt_install chromium; then
    echo "deps: installed chromium"
  else
    echo "deps: note: chromium is not installed (Debian: chromium); the browser test will skip" >&2
  fi
fi

Rscript "$(dirname "$0")/deps.R"
