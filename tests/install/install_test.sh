#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small consumer against it, once with
# find_package and once with pkg-config, then runs both.
#   install_test.sh <build dir> <consumer source dir>
set -euo pipefail
build=$1
consumer=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix/usr" >/dev/null

cmake -S "$consumer" -B "$prefix/cmake-build" -DCMAKE_PREFIX_PATH="$prefix/usr" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
"$prefix/cmake-build/consumer"

export PKG_CONFIG_PATH="$prefix/usr/lib/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror "$consumer/consumer.c" $(pkg-config --cflags --libs quorin) \
  -Wl,-rpath,"$(pkg-config --variable=libdir quorin)" -o "$prefix/pkg-consumer"
"$prefix/pkg-consumer"
