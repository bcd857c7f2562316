#!/usr/bin/env bash
# quorin.pc for the layouts that distributions and users choose, as the install rules write it:
# pkg-config run on a staged copy (as under DESTDIR) gives the folders that hold quorin_api.h and
# libquorin.so.
#   pkg_config_layouts.sh <source dir>
set -euo pipefail
source_dir=$1
here=$(dirname "$0")
# shellcheck source=tests/install/pkg_config_dirs.sh
. "$here/pkg_config_dirs.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# prefix | libdir | includedir
layouts=(
  "/usr|lib/x86_64-linux-gnu|include"   # Debian's multiarch folder
  "/usr/local|lib|include"              # GNUInstallDirs' default
  "/opt/quorin|lib64|include"
  "/usr|/usr/lib64|/usr/include"        # absolute folders, as Fedora's cmake macro passes them
  "/opt/quorin|/opt/lib|/srv/include"   # folders outside the prefix
)
for layout in "${layouts[@]}"; do
  IFS='|' read -r prefix given_libdir given_includedir <<<"$layout"
  libdir=$given_libdir includedir=$given_includedir
  [[ $libdir == /* ]] || libdir=$prefix/$libdir
  [[ $includedir == /* ]] || includedir=$prefix/$includedir
  root=$scratch/root
  rm -rf "$root"
  mkdir -p "$root$prefix" "$root$libdir" "$root$includedir/quorin"
  : >"$root$libdir/libquorin.so"
  : >"$root$includedir/quorin/quorin_api.h"
  cmake -DSOURCE="$source_dir" -DOUTPUT="$root$libdir/pkgconfig/quorin.pc" -DPREFIX="$prefix" \
    -DLIBDIR="$given_libdir" -DINCLUDEDIR="$given_includedir" -P "$here/write_pkg_config.cmake"
  PKG_CONFIG_PATH=$root$libdir/pkgconfig pkg_config_dirs_hold_quorin ||
    { echo "layout $layout"; exit 1; }
done
echo "layouts ok"
