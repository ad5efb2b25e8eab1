# Shared by tools/demo and tools/test: installs the Debian packages the
# build needs when they are missing, and configures and builds the tree.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
PACKAGES=(g++ cmake make libgtest-dev python3 binutils openssl
  libmbedtls-dev liblwip-dev libjsmn-dev libhttp-parser-dev
  python3-cryptography python3-serial python3-tqdm
  gcc-arm-none-eabi picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
  chromium)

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

build_tree() {
  # Debian's own Python runs the host checks, whatever python3 comes first.
  cmake -S "$ROOT" -B "$BUILD" -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" "$@"
}
