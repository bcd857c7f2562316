#!/usr/bin/env bash
# Extracts the .deb packages of ./quorin-dev package into a scratch root (dpkg -x) and uses them as
# a user would: checks what each package holds and depends on, builds the consumers of
# docs/installing.md from the examples that libquorin-dev holds, against the extracted files (the
# CMake project of "Linking your program" around the DRM agent example, and its pkg-config command
# for the key-operations example), runs both and `quorin ping` against the extracted quorind, and
# checks the section-3 pages, the symbols file and the systemd units.
#   package_test.sh <package dir> <source dir>
set -euo pipefail
packages=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/install/pkg_config_dirs.sh
. "$here/pkg_config_dirs.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# Where this release keeps system units, as debian/rules asks for them.
system_units=$(pkg-config --variable=systemdsystemunitdir systemd)

fail() {
  echo "$*"
  exit 1
}

# The one package of that name, dbgsym packages aside.
deb() {
  local found=("$packages/$1"_*_*.deb)
  [[ ${#found[@]} == 1 && -f ${found[0]} ]] || fail "not one $1 package in $packages"
  echo "${found[0]}"
}

examples=usr/share/doc/libquorin-dev/examples
# package | files it holds (paths under the root; each package also its copyright and changelog)
contents=(
  "libquorin1|usr/lib/$arch/libquorin.so.1 usr/lib/$arch/libquorin_oncrpc.so.1 usr/lib/$arch/libquorin_cutils.so.1"
  "libquorin-dev|usr/include/quorin/quorin_api.h usr/lib/$arch/libquorin.so usr/lib/$arch/pkgconfig/quorin.pc usr/lib/$arch/cmake/quorin/quorinConfig.cmake usr/share/man/man3/quorin_api.h.3.gz $examples/drm_agent.c $examples/key_operations.c $examples/example_support.c $examples/example_support.h"
  "quorind|usr/bin/quorind usr/share/man/man8/quorind.8.gz usr/share/man/man5/quorind.conf.5.gz usr/share/doc/quorind/README.Debian usr/lib/systemd/user/quorind.socket usr/lib/systemd/user/quorind.service ${system_units#/}/quorind.socket ${system_units#/}/quorind.service"
  "quorin|usr/bin/quorin usr/share/man/man1/quorin.1.gz usr/share/bash-completion/completions/quorin usr/share/quorin/wireshark/quorin.lua"
)
for entry in "${contents[@]}"; do
  package=${entry%%|*}
  dpkg -x "$(deb "$package")" "$scratch/$package"
  dpkg -x "$(deb "$package")" "$root"
  for file in ${entry#*|} "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz"; do
    [[ -e $scratch/$package/$file || -L $scratch/$package/$file ]] ||
      fail "$package does not hold $file"
  done
done

version=$(dpkg-deb -f "$(deb libquorin1)" Version)
grep -q "^#define QUORIN_VERSION \"$version\"\$" "$root/usr/include/quorin/quorin_version.h" ||
  fail "the packages' version $version is not the library's"
# package | what its Depends must name: the library through shlibdeps, of this version or newer
depends=(
  "quorin|libquorin1 (>= $version)"
  "libquorin-dev|libquorin1 (= $version)"
)
for entry in "${depends[@]}"; do
  package=${entry%%|*}
  dpkg-deb -f "$(deb "$package")" Depends | grep -qF "${entry#*|}" ||
    fail "$package does not depend on ${entry#*|}"
done

# The consumers of docs/installing.md, built as that page says, against the extracted files.
guide=$source_dir/docs/installing.md
agent=$scratch/my_agent
mkdir -p "$agent"
cp "$root/$examples"/{drm_agent.c,example_support.c,example_support.h} "$agent"
awk -v RS= '/^    cmake_minimum_required/ && /project\(my_agent/' "$guide" |
  sed 's/^    //' >"$agent/CMakeLists.txt"
[[ -s $agent/CMakeLists.txt ]] || fail "$guide has no CMake project for my_agent"
cmake -S "$agent" -B "$agent/build" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$agent/build" >/dev/null

export PKG_CONFIG_PATH=$root/usr/lib/$arch/pkgconfig
pkg_config_dirs_hold_quorin
compile=$(awk -v RS= '/pkg-config --cflags --libs quorin/' "$guide" |
  sed -n '/^    cc /,/-o key_operations$/p' | sed 's/^    //')
[[ -n $compile ]] || fail "$guide has no pkg-config command for key_operations"
ln -s "$root/$examples" "$scratch/examples"
(cd "$scratch" && eval "$compile")

# The libraries of an extracted root are not where the loader looks: the programs are shown them.
# shellcheck disable=SC2016 # the inner shell expands its arguments
LD_LIBRARY_PATH=$root/usr/lib/$arch "$source_dir/examples/run-with-private-quorind" \
  --quorind "$root/usr/bin/quorind" sh -c '"$1" && "$2" && "$3" ping' sh \
  "$agent/build/my_agent" "$scratch/key_operations" "$root/usr/bin/quorin" >"$scratch/run.log" 2>&1 ||
  { cat "$scratch/run.log"; fail "the consumers of $guide or quorin ping failed against the packaged quorind"; }

# The library's exports are fixed: the symbols file names each one, and dpkg-shlibdeps found it.
[[ -s $scratch/libquorin1/DEBIAN/symbols ]] || dpkg-deb -e "$(deb libquorin1)" "$scratch/libquorin1/DEBIAN"
grep -q '^ Tavo_quorin_SessionOpen@Base ' "$scratch/libquorin1/DEBIAN/symbols" ||
  fail "libquorin1 has no symbols file naming Tavo_quorin_SessionOpen"

"$here/check_api_man_pages.sh" "$root/usr/include/quorin" "$root/usr/share/man" "$version"
"$here/check_units.sh" "$root" /usr/lib/systemd/user "$system_units" /usr/bin/quorind /usr/share/man
echo "packages ok"
