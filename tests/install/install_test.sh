#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small consumer against it, once with
# find_package and once with pkg-config, then runs both. The consumer is built for the same
# target as the build: with its toolchain file (none for a native build) and its C compiler.
# Checks that the version header, the pkg-config module, the man pages (when built) and the bash
# completion are in place.
#   install_test.sh <build dir> <consumer source dir> <man pages built: 1 or 0> <C compiler>
#                   [<toolchain file>]
set -euo pipefail
build=$1
consumer=$2
man_pages=$3
cc=$4
toolchain=${5:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix/usr" >/dev/null

configure=(-DCMAKE_PREFIX_PATH="$prefix/usr" -DCMAKE_C_COMPILER="$cc")
[ -z "$toolchain" ] || configure+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake -S "$consumer" -B "$prefix/cmake-build" "${configure[@]}" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
"$prefix/cmake-build/consumer"

export PKG_CONFIG_PATH="$prefix/usr/lib/pkgconfig"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Werror "$consumer/consumer.c" $(pkg-config --cflags --libs quorin) \
  -Wl,-rpath,"$(pkg-config --variable=libdir quorin)" -o "$prefix/pkg-consumer"
"$prefix/pkg-consumer"

version=$(pkg-config --modversion quorin)
grep -q "^#define QUORIN_VERSION \"$version\"\$" "$prefix/usr/include/quorin/quorin_version.h" ||
  { echo "quorin_version.h does not say $version"; exit 1; }

# A page is a man page of this version that holds what its program's --help lists.
check_page() {
  local page=$1 title=$2 expected=$3
  [[ -s $page ]] || { echo "missing $page"; exit 1; }
  grep -q "^\.TH $title .*$version" "$page" || { echo "$page is not a page of $version"; exit 1; }
  grep -qF -- "$expected" "$page" || { echo "$page does not mention $expected"; exit 1; }
}
if [[ $man_pages == 1 ]]; then
  check_page "$prefix/usr/share/man/man1/quorin.1" QUORIN '.SS aes-encrypt'
  check_page "$prefix/usr/share/man/man8/quorind.8" QUORIND '\-\-max\-buffer'
  # quorin(1) describes itself rather than repeating its NAME line, and gives its examples one an
  # item; quorind(8) describes itself once.
  section() { awk -v name="$1" '/^\.SH /{on = $2 == name} on' "$2"; }
  ! section DESCRIPTION "$prefix/usr/share/man/man1/quorin.1" | grep -q 'inspect and drive' ||
    { echo "quorin.1 repeats its NAME as its DESCRIPTION"; exit 1; }
  (($(section EXAMPLES "$prefix/usr/share/man/man1/quorin.1" | grep -c '^\.TP') >= 3)) ||
    { echo "quorin.1 runs its EXAMPLES together"; exit 1; }
  (($(section DESCRIPTION "$prefix/usr/share/man/man8/quorind.8" | grep -c 0x40000101) == 1)) ||
    { echo "quorind.8 says its DESCRIPTION twice"; exit 1; }
fi
if [[ -e $build/tools/quorin ]]; then
  bash -n "$prefix/usr/share/bash-completion/completions/quorin"
fi
echo "installed files ok"
