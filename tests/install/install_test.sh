#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small consumer against it, once with
# find_package and once with pkg-config, then runs both. The consumer is built for the same
# target as the build: with its toolchain file (none for a native build) and its C compiler.
#   install_test.sh <build dir> <consumer source dir> <C compiler> [<toolchain file>]
set -euo pipefail
build=$1
consumer=$2
cc=$3
toolchain=${4:-}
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
