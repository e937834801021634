#!/usr/bin/env bash
# Screenshots of an HTML report, a page of the window's height at a time,
# for reading a report as a reader sees it: headless chromium cannot
# scroll, so each copy of the page is shifted up by the pages before it.
# Usage: tools/report-shots.sh report.html outdir [pages] [width] [height]
set -euo pipefail
page=$1; out=$2; pages=${3:-4}; width=${4:-1200}; height=${5:-1600}
bin=$(command -v chromium || command -v chromium-browser || command -v google-chrome)
mkdir -p "$out"
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
name=$(basename "$page" .html)
sandbox=$([ "$(id -u)" = 0 ] && echo --no-sandbox || true)
for ((k = 0; k < pages; k++)); do
  shifted="$out/.$name-$k.html"
  sed "s|</style>|body { margin-top: -$((k * height))px !important; }</style>|" "$page" > "$shifted"
  LD_PRELOAD= timeout 120 "$bin" --headless --disable-gpu $sandbox --hide-scrollbars \
    --no-first-run --user-data-dir="$profile" --window-size="$width,$height" \
    --screenshot="$out/$name-$((k + 1)).png" "file://$(realpath "$shifted")" >/dev/null 2>&1
  rm -f "$shifted"
done
ls "$out"/"$name"-*.png
