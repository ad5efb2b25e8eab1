#!/bin/sh
# Runs the upgrade-page test in Debian's chromium, driven by playwright-core.
#   run_browser_test.sh WORKDIR EXTRACTOR_SIM [SCREENSHOT]
# playwright-core is installed into WORKDIR/node_modules from the lock file
# (npm ci) when it is not there yet. Exits 77 (skipped) only when node or
# chromium is not on this machine.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
work=$(cd "$1" && pwd)
sim=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shot=${3:-$work/upgrade-page.png}
command -v node >/dev/null 2>&1 || { echo "SKIPPED: node is not installed"; exit 77; }
chromium=${CHROMIUM:-$(command -v chromium || true)}
[ -n "$chromium" ] && [ -x "$chromium" ] ||
  { echo "SKIPPED: no chromium on PATH (tools/common.sh installs Debian's; CHROMIUM=path overrides)"; exit 77; }
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
   [ ! -d "$work/node_modules/playwright-core" ]; then
  command -v npm >/dev/null 2>&1 || { echo "SKIPPED: npm is not installed"; exit 77; }
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
exec node "$here/upgrade_page_test.mjs" --modules "$work" --chromium "$chromium" \
  --sim "$sim" --work "$work/devices" --screenshot "$shot"
