#!/usr/bin/env bash
# Installs the build as a package build stages it, with the prefix /usr under DESTDIR, and builds a
# small consumer (#include <quorin/...>) against that tree, once with find_package and once with
# pkg-config, then runs both, without a service and against the installed quorind. The consumer is built for the same target as the build: with its toolchain file (none for
# a native build) and its C compiler. Checks that pkg-config gives the folders of the header and
# the library, the version header, the man pages (when built), the bash completion and quorind's
# systemd units.
#   install_test.sh <build dir> <consumer source dir> <man pages built: 1 or 0>
#                   <API man pages built: 1 or 0> <C compiler> [<toolchain file>]
set -euo pipefail
build=$1
consumer=$2
man_pages=$3
api_man_pages=$4
cc=$5
toolchain=${6:-}
here=$(dirname "$0")
# shellcheck source=tests/install/pkg_config_dirs.sh
. "$here/pkg_config_dirs.sh"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# The build's folders under the prefix, as it was configured.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
under_usr() { if [[ $1 == /* ]]; then echo "$1"; else echo "/usr/$1"; fi; }
libdir=$(under_usr "$(cached CMAKE_INSTALL_LIBDIR)")
user_units=$(under_usr "$(cached QUORIN_SYSTEMD_USER_UNIT_DIR)")
system_units=$(under_usr "$(cached QUORIN_SYSTEMD_SYSTEM_UNIT_DIR)")

DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null

configure=(-DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_C_COMPILER="$cc")
[ -z "$toolchain" ] || configure+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake -S "$consumer" -B "$root/cmake-build" "${configure[@]}" >/dev/null
cmake --build "$root/cmake-build" >/dev/null

export PKG_CONFIG_PATH="$root$libdir/pkgconfig"
pkg_config_dirs_hold_quorin
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Werror "$consumer/consumer.c" $(pkg-config --cflags --libs quorin) \
  -Wl,-rpath,"$(pkg-config --variable=libdir quorin)" -o "$root/pkg-consumer"
"$root/cmake-build/consumer"
"$root/pkg-consumer"
# One private quorind for both: its first start makes a device identity, slow under qemu-user.
# shellcheck disable=SC2016 # the inner shell expands its arguments
"$here/../../examples/run-with-private-quorind" --quorind "$root/usr/bin/quorind" \
  sh -c '"$1" --reach && "$2" --reach' sh "$root/cmake-build/consumer" "$root/pkg-consumer"

version=$(pkg-config --modversion quorin)
grep -q "^#define QUORIN_VERSION \"$version\"\$" "$root/usr/include/quorin/quorin_version.h" ||
  { echo "quorin_version.h does not say $version"; exit 1; }

# A page is a man page of this version that holds what its program's --help lists.
check_page() {
  local page=$1 title=$2 expected=$3
  [[ -s $page ]] || { echo "missing $page"; exit 1; }
  grep -q "^\.TH $title .*$version" "$page" || { echo "$page is not a page of $version"; exit 1; }
  grep -qF -- "$expected" "$page" || { echo "$page does not mention $expected"; exit 1; }
}
man=
if [[ $man_pages == 1 ]]; then
  check_page "$root/usr/share/man/man1/quorin.1" QUORIN '.SS aes-encrypt'
  check_page "$root/usr/share/man/man8/quorind.8" QUORIND '\-\-max\-buffer'
  # quorin(1) describes itself rather than repeating its NAME line, and gives its examples one an
  # item; quorind(8) describes itself once.
  section() { awk -v name="$1" '/^\.SH /{on = $2 == name} on' "$2"; }
  ! section DESCRIPTION "$root/usr/share/man/man1/quorin.1" | grep -q 'inspect and drive' ||
    { echo "quorin.1 repeats its NAME as its DESCRIPTION"; exit 1; }
  (($(section EXAMPLES "$root/usr/share/man/man1/quorin.1" | grep -c '^\.TP') >= 3)) ||
    { echo "quorin.1 runs its EXAMPLES together"; exit 1; }
  (($(section DESCRIPTION "$root/usr/share/man/man8/quorind.8" | grep -c 0x40000101) == 1)) ||
    { echo "quorind.8 says its DESCRIPTION twice"; exit 1; }
  man=/usr/share/man
fi
if [[ $api_man_pages == 1 ]]; then
  "$here/check_api_man_pages.sh" "$root/usr/include/quorin" "$root/usr/share/man" "$version"
fi
if [[ -e $build/tools/quorin ]]; then
  bash -n "$root/usr/share/bash-completion/completions/quorin"
fi
"$here/check_units.sh" "$root" "$user_units" "$system_units" /usr/bin/quorind $man
echo "installed files ok"
