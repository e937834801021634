#!/usr/bin/env bash
# Installs what the package's build, tests, benchmarks and demo need and the
# machine lacks. CRAN packages come from the repository R is configured with.
set -euo pipefail

# The curl R package (needed by TTR) builds against libcurl's headers.
if ! Rscript -e 'quit(status = !requireNamespace("curl", quietly = TRUE))' >/dev/null 2>&1; then
  if ! echo '#include <curl/curl.h>' | cc -E - >/dev/null 2>&1; then
    if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
      apt-get update -qq
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libcurl4-openssl-dev >/dev/null
    else
      echo "deps: libcurl's headers are missing (Debian: libcurl4-openssl-dev)" >&2
    fi
  fi
fi

Rscript "$(dirname "$0")/deps.R"
