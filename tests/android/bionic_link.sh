#!/usr/bin/env bash
# The library as a device links it: its sources compiled by clang for 32-bit ARM Android (Thumb,
# softfp, NEON, as Soong compiles vendor code) as C++17 with libc++'s headers, then linked by lld
# with --no-undefined and no C++ library, no compiler runtime and no start files against stubs of
# bionic's libc for an API level, made from bionic's list of exported symbols, and of the
# platform's libraries, made from their headers. A libc function that the release lacks, or
# anything of a C++ runtime, is then an undefined symbol. No bionic headers are at hand: the C
# headers are glibc's for 32-bit ARM, which declare the same standard functions.
#
# Usage: bionic_link.sh API_LEVEL CLANGXX REPOSITORY SYMBOLS LIBCXX_HEADERS ARM_C_HEADERS
#                       GENERATED_HEADERS WORK_FOLDER
set -euo pipefail

api=$1
clangxx=$2
repository=$3
symbols=$4
libcxx_headers=$5
arm_c_headers=$6
generated_headers=$7
work=$8

skip() {
  echo "SKIPPED: $*" >&2
  exit 1
}
[ -f "$symbols" ] || skip "bionic's symbol list is not at $symbols"
if [ -z "$clangxx" ] || [ "${clangxx%-NOTFOUND}" != "$clangxx" ]; then
  skip "clang++ not found"
fi
command -v jq >/dev/null || skip "jq not found (Debian's jq)"
[ -f "$libcxx_headers/__config" ] || skip "libc++'s headers are not at $libcxx_headers (libc++-14-dev)"
[ -f "$arm_c_headers/stdio.h" ] || skip "no C headers for 32-bit ARM at $arm_c_headers"

target=(--target="armv7a-linux-androideabi$api" -mthumb -march=armv7-a -mfloat-abi=softfp
  -mfpu=neon)
oncrpc_headers=$repository/tests/platform_layout/include
cutils_headers=$repository/platform/cutils/include

rm -rf "$work"
mkdir -p "$work/objects" "$work/stubs" "$work/include/gnu"
# glibc picks the header of its ABI's unimplemented functions by float ABI: Android's softfp
# is not one of Debian's, and the list only serves warnings.
: >"$work/include/gnu/stubs-soft.h"
if ! "$clangxx" "${target[@]}" -fuse-ld=lld -nostdlib -shared -x c /dev/null -o "$work/probe.so" \
  2>"$work/probe.log"; then
  cat "$work/probe.log" >&2
  skip "clang++ cannot link for ARM with lld (Debian's lld)"
fi

# stub_library NAME: a shared library NAME.so defining the symbols read from standard input, one
# "function NAME" or "variable NAME" a line.
stub_library() {
  awk '$1 == "function" { printf ".text\n.globl %s\n.type %s, %%function\n%s:\n  bx lr\n", $2, $2, $2 }
    $1 == "variable" { printf ".data\n.globl %s\n.type %s, %%object\n.size %s, 4\n%s:\n  .word 0\n",
      $2, $2, $2, $2 }' >"$work/stubs/$1.s"
  "$clangxx" "${target[@]}" -fuse-ld=lld -nostdlib -shared -Wl,-soname,"$1.so" \
    "$work/stubs/$1.s" -o "$work/stubs/$1.so"
}

# What bionic's libc gives a vendor library at the API level: its public symbols of that level or
# older, not those reserved to the platform.
awk -F '\t' -v api="$api" '!/^#/ && $5 == "public" && ($3 == "base" || $3 + 0 <= api) &&
  !seen[$1]++ { print $4, $1 }' "$symbols" | stub_library libc

# The functions and texts that a platform header declares.
declared() {
  printf '#include <%s>\n' "$2" |
    "$clangxx" "${target[@]}" -x c -ffreestanding -fsyntax-only -I"$1" -Xclang -ast-dump=json - |
    jq -r '.inner[] | select(.isImplicit | not) |
      select(.kind == "FunctionDecl" or (.kind == "VarDecl" and .storageClass == "extern")) |
      (if .kind == "FunctionDecl" then "function " else "variable " end) + .name'
}
declared "$oncrpc_headers" oncrpc.h | stub_library liboncrpc
declared "$cutils_headers" cutils/properties.h | stub_library libcutils

# The library's sources with the device's log file.
for source in "$repository"/libquorin/quorin/src/*.cpp; do
  "$clangxx" "${target[@]}" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fPIC -fno-exceptions \
    -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden -D__ANDROID_VNDK__ \
    -nostdinc++ -nostdlibinc -isystem "$libcxx_headers" -isystem "$work/include" \
    -isystem "$arm_c_headers" -DQUORIN_BUILDING_LIBRARY \
    '-DQUORIN_LOG_FILE="/data/vendor/velmora/velmora_log.txt"' \
    -I"$repository/libquorin/quorin/include" -I"$generated_headers" -I"$oncrpc_headers" \
    -I"$cutils_headers" -c "$source" -o "$work/objects/$(basename "$source" .cpp).o"
done

"$clangxx" "${target[@]}" -fuse-ld=lld -nostdlib -shared -Wl,--no-undefined \
  -Wl,-soname,libquorin.so "$work"/objects/*.o -L"$work/stubs" -lc -loncrpc -lcutils \
  -o "$work/libquorin.so"

# The newest API level among what the library takes from libc: the oldest release it can run on.
llvm_nm=$(dirname "$(readlink -f "$(command -v "$clangxx")")")/llvm-nm
"$llvm_nm" -D --undefined-only "$work/libquorin.so" | awk '{ print $NF }' >"$work/imports.txt"
newest=$(awk -F '\t' 'NR == FNR { wanted[$0] = 1; next }
  !/^#/ && $5 == "public" && ($1 in wanted) && !seen[$1]++ {
    level = $3 == "base" ? 0 : $3 + 0
    if (level > max) { max = level; symbol = $1 } }
  END { print max + 0, symbol }' "$work/imports.txt" "$symbols")
echo "libquorin links against bionic's libc of API level $api; the newest of its libc imports:" \
  "API ${newest% *} (${newest#* })"
