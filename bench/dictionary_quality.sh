#!/usr/bin/env bash
# Measures the shipped dictionaries against the Russian word forms of Debian's hunspell-ru and the
# committed lists in bench/data. Installs hunspell-ru and hunspell-tools when missing, expands the
# dictionary with unmunch into the build folder (never committed), builds and runs the quality tool.
#   bench/dictionary_quality.sh [build_dir]      (default build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$root/build/release}"
jobs="${JOBS:-4}"

need=()
for pkg in hunspell-ru hunspell-tools; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ "${#need[@]}" -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

forms="$build_dir/bench_data/hunspell_ru_forms.txt"
dic=/usr/share/hunspell/ru_RU.dic
aff=/usr/share/hunspell/ru_RU.aff
if [ ! -s "$forms" ] || [ "$dic" -nt "$forms" ]; then
  mkdir -p "$(dirname "$forms")"
  # unmunch prints every form of every stem; flags after "/" are dropped by the tool.
  unmunch "$dic" "$aff" 2>/dev/null >"$forms.tmp"
  mv "$forms.tmp" "$forms"
fi

cd "$root"
if [ "$build_dir" = "$root/build/release" ]; then
  cmake --preset release -DSONOTRIM_BUILD_BENCH=ON >/dev/null
  cmake --build --preset release -j "$jobs" --target dictionary_quality
else
  cmake --build "$build_dir" -j "$jobs" --target dictionary_quality
fi
"$build_dir/dictionary_quality" --forms="$forms" --check
