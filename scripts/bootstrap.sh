#!/usr/bin/env bash
# Installs every build, test and run dependency of SonoTrim on Debian/Ubuntu.
# Idempotent: packages already present are not touched, and the private ONNX Runtime
# prefix is only assembled when it is missing.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ORT_PREFIX="${ONNXRUNTIME_ROOT:-$ROOT/.deps/onnxruntime}"
ORT_NPM_PACKAGE="onnxruntime-node"
# 1.24.3: its library carries no telemetry client (1.31.1 writes a device id and queues
# events for a remote collector in every process that creates an environment).
ORT_NPM_VERSION="1.24.3"
ORT_HEADERS_PACKAGE="libonnxruntime-dev"
ORT_HEADERS_VERSION="1.21.0+dfsg-1"
ORT_HEADERS_SUITE="trixie"

PACKAGES=(
  g++ cmake ninja-build pkg-config make
  nlohmann-json3-dev libutf8proc-dev libpcre2-dev libsndfile1-dev libsoxr-dev
  libfftw3-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg espeak-ng python3
  clang strace
  ca-certificates xz-utils
  dpkg-dev file
)
# Only the tests need these: the HTML report is checked in a headless browser, and the answers are
# compared under a Russian locale that the test compiles from the locale sources (no system locale
# is generated).
TEST_PACKAGES=(chromium locales)

log() { printf '[bootstrap] %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$pkg"
    fi
  done
}

APT_UPDATED=0
apt_install() {
  [ "$#" -gt 0 ] || return 0
  if [ "$APT_UPDATED" -eq 0 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    APT_UPDATED=1
  fi
  log "installing: $*"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

package_available() {
  apt-cache show "$1" >/dev/null 2>&1
}

ort_ready() {
  [ -f "$ORT_PREFIX/include/onnxruntime_cxx_api.h" ] && [ -e "$ORT_PREFIX/lib/libonnxruntime.so" ] &&
    [ "$(cat "$ORT_PREFIX/VERSION" 2>/dev/null)" = "$ORT_NPM_VERSION" ]
}

system_ort_ready() {
  dpkg-query -W -f='${Status}' libonnxruntime-dev 2>/dev/null | grep -q 'install ok installed'
}

# The mirror that the system's own Debian sources already name.
debian_mirror() {
  local uri=""
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    uri=$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) if ($i !~ /security/) {print $i; exit}}' \
      /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {if ($i !~ /security/) {print $i; exit}}}' \
      /etc/apt/sources.list | head -n 1)
  fi
  printf '%s' "$uri"
}

ORT_WORK=""
cleanup() {
  if [ -n "$ORT_WORK" ]; then rm -rf "$ORT_WORK"; fi
}
trap cleanup EXIT

# Assembles the private prefix in a scratch directory and moves it into place only when both
# parts are there, so an interrupted run leaves no half prefix behind.
assemble_private_ort() {
  ORT_WORK=$(mktemp -d)
  local work="$ORT_WORK"
  local staged="$work/prefix"
  mkdir -p "$staged/include" "$staged/lib"

  local arch_dir
  case "$(uname -m)" in
    x86_64) arch_dir=x64 ;;
    aarch64 | arm64) arch_dir=arm64 ;;
    *) log "unsupported architecture for ONNX Runtime: $(uname -m)"; return 1 ;;
  esac

  log "fetching the ONNX Runtime library ($ORT_NPM_PACKAGE $ORT_NPM_VERSION)"
  (cd "$work" && npm pack --loglevel=error "$ORT_NPM_PACKAGE@$ORT_NPM_VERSION" >/dev/null)
  local tarball
  tarball=$(find "$work" -maxdepth 1 -name "$ORT_NPM_PACKAGE-*.tgz" | head -n 1)
  if [ -z "$tarball" ]; then
    log "npm pack produced no package"
    return 1
  fi
  local member="package/bin/napi-v6/linux/$arch_dir/libonnxruntime.so.1"
  tar -xzf "$tarball" -C "$work" "$member"
  install -m 0644 "$work/$member" "$staged/lib/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$staged/lib/libonnxruntime.so"
  printf '%s\n' "$ORT_NPM_VERSION" >"$staged/VERSION"

  log "fetching the ONNX Runtime headers ($ORT_HEADERS_PACKAGE $ORT_HEADERS_VERSION)"
  local mirror
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    log "no Debian mirror found in the system's apt sources"
    return 1
  fi
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/dl"
  printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
    "$mirror" "$ORT_HEADERS_SUITE" >"$work/apt/sources.list"
  local apt_opts=(-o "Dir::Etc::sourcelist=$work/apt/sources.list" -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
    -o "APT::Get::List-Cleanup=0" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
  apt-get "${apt_opts[@]}" update -qq
  (cd "$work/dl" && apt-get "${apt_opts[@]}" download -qq "$ORT_HEADERS_PACKAGE=$ORT_HEADERS_VERSION")
  local deb
  deb=$(find "$work/dl" -maxdepth 1 -name '*.deb' | head -n 1)
  if [ -z "$deb" ]; then
    log "apt-get download produced no package"
    return 1
  fi
  dpkg-deb -x "$deb" "$work/x"
  cp -r "$work/x/usr/include/onnxruntime/." "$staged/include/"
  [ -f "$staged/include/onnxruntime_cxx_api.h" ] || { log "the headers package has no C++ API header"; return 1; }

  rm -rf "$ORT_PREFIX"
  mkdir -p "$(dirname "$ORT_PREFIX")"
  mv "$staged" "$ORT_PREFIX"
}

main() {
  local need=()
  mapfile -t need < <(missing_packages "${PACKAGES[@]}" "${TEST_PACKAGES[@]}")
  if ! command -v npm >/dev/null 2>&1; then need+=(npm); fi
  apt_install "${need[@]}"
  # libFuzzer and the sanitizer runtimes of the installed clang (`make fuzz`).
  local clang_major rt_pkg
  clang_major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
  if [ -n "$clang_major" ]; then
    rt_pkg="libclang-rt-$clang_major-dev"
    if [ -n "$(missing_packages "$rt_pkg")" ] && package_available "$rt_pkg"; then apt_install "$rt_pkg"; fi
  fi

  if ort_ready || system_ort_ready; then
    :
  elif package_available libonnxruntime-dev; then
    apt_install libonnxruntime-dev
  else
    assemble_private_ort
  fi
  log "ready"
}

main "$@"
