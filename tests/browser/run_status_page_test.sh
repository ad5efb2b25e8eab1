#!/bin/sh
# Runs the development server's status-page test in Debian's chromium,
# driven by playwright-core.
#   run_status_page_test.sh WORKDIR [SCREENSHOT]
# playwright-core is installed into WORKDIR/node_modules from the lock file
# (npm ci) when it is not there yet. Exits 77 (skipped) only when node,
# npm or chromium is not on this machine.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
work=$(cd "$1" && pwd)
shot=${2:-$work/status-page.png}
command -v node >/dev/null 2>&1 || { echo "SKIPPED: node is not installed"; exit 77; }
chromium=${CHROMIUM:-$(command -v chromium || true)}
[ -n "$chromium" ] && [ -x "$chromium" ] ||
  { echo "SKIPPED: no chromium on PATH (tools/common.sh installs Debian's; CHROMIUM=path overrides)"; exit 77; }
if [ ! -d "$work/node_modules/playwright-core" ] ||
   ! cmp -s "$here/package-lock.json" "$work/package-lock.json"; then
  command -v npm >/dev/null 2>&1 || { echo "SKIPPED: npm is not installed"; exit 77; }
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
exec node "$here/status_page_test.mjs" --modules "$work" --chromium "$chromium" \
  --work "$work/run" --screenshot "$shot"
