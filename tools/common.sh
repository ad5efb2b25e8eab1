# Shared by tools/demo and tools/test: installs the Debian packages the
# build needs when they are missing, and configures and builds the tree; the
# command-line convention of the host tools (tools/toolcli.py) for the shell
# tools.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
ASAN_BUILD="${ASAN_BUILD_DIR:-$ROOT/build-asan}"
PACKAGES=(g++ cmake make libgtest-dev python3 binutils openssl
  libmbedtls-dev liblwip-dev libjsmn-dev libhttp-parser-dev
  python3-cryptography python3-serial python3-tqdm python3-intelhex python3-matplotlib
  gcc-arm-none-eabi picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
  chromium clang libclang-rt-14-dev gdb graphviz)

ensure_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
}

# Parallel jobs of the builds and test runs.
JOBS="${JOBS:-$(nproc)}"

# Exit codes of the convention (tools/toolcli.py lists them all).
EXIT_USAGE=2
EXIT_RANGE=5

# tool_version NAME: the tool's version line.
tool_version() {
  /usr/bin/python3 "$ROOT/tools/toolcli.py" --version "$1"
}

# usage_error NAME USAGE MESSAGE: the usage line and `NAME: MESSAGE` on
# standard error, exit code 2.
usage_error() {
  printf '%s\n%s: %s\n' "$2" "$1" "$3" >&2
  exit "$EXIT_USAGE"
}

build_tree() {
  # Debian's own Python runs the host checks, whatever python3 comes first.
  cmake -S "$ROOT" -B "$BUILD" -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null &&
    cmake --build "$BUILD" -j "$JOBS" "$@"
}

# The host suite under ASan and UBSan, in its own build tree (the target build
# is left out there: it does not run on the host). Every report stops the
# process that made it, child processes included. A report fails the run even
# where a test only looks at a child's exit status or output: AddressSanitizer
# also writes its reports to files under sanitizer-reports/, and the output of
# every test is searched for the reports of both. SANITIZER_FINDINGS tells
# whether any were found (yes or no) once the tests ran.
SANITIZER_FINDINGS=no
run_sanitized_suite() {
  cmake -S "$ROOT" -B "$ASAN_BUILD" -DSANITIZE=ON -DTARGET_BUILD=OFF \
    -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null || return 1
  cmake --build "$ASAN_BUILD" -j "$JOBS" || return 1
  local reports="$ASAN_BUILD/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  (cd "$ASAN_BUILD" &&
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    ctest --output-on-failure -j "$JOBS" "$@") || status=$?
  local log="$ASAN_BUILD/Testing/Temporary/LastTest.log"
  local pattern="runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer"
  if [ -f "$log" ] && grep -qE "$pattern" "$log"; then
    echo "sanitizer reports in the test output:" >&2
    grep -E -B2 -A12 "$pattern" "$log" >&2
    SANITIZER_FINDINGS=yes
    status=1
  fi
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports:" >&2
    for f in "$reports"/*; do
      echo "== $f" >&2
      cat "$f" >&2
    done
    SANITIZER_FINDINGS=yes
    status=1
  fi
  return "$status"
}
