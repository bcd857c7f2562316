#!/usr/bin/env bash
# Soong's own analysis of Android.bp, as device trees run it: soong_build, built from Debian's
# Soong and Blueprint sources with the cc module types, reads the repository's Android.bp beside
# stand-ins of the platform's modules, for a table of devices: each with the variants that its
# build makes of the modules, or the error that it must report. Fails when a module does not
# analyse (a misspelt property, a file that is not there), when a module reaches the host's
# stand-ins of the platform (platform/oncrpc and platform/cutils/include are not in the analysed
# tree), and when the modules do not come out as each device needs them.
#
# Usage: soong_analysis.sh SOONG_BUILD REPOSITORY STANDINS_BP WORK_FOLDER
set -euo pipefail

soong_build=$1
repository=$2
standins=$3
work=$4

if [ -z "$soong_build" ]; then
  echo "soong_build was not built: install Debian's golang-go, golang-android-soong-dev," \
    "golang-github-google-blueprint-dev and golang-github-golang-protobuf-1-3-dev" >&2
  exit 1
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Debian's Soong (of late 2020) predates license metadata (Android 12): it reads Android.bp
# without the package's default_applicable_licenses and the license module, which are checked
# here instead.
without_license_metadata() {
  awk '/^    default_applicable_licenses: / { next }
    /^license \{$/ { skipping = 1 }
    skipping { if ($0 == "}") skipping = 0; next }
    { print }' "$1"
}

check_license_metadata() {
  local named
  named=$(sed -nE 's/^    default_applicable_licenses: \["([^"]+)"\],$/\1/p' "$repository/Android.bp")
  [ -n "$named" ] || fail "Android.bp: the package block names no default_applicable_licenses"
  awk -v name="$named" '/^license \{$/ { inside = 1 }
    inside && $0 == "    name: \"" name "\"," { found = 1 }
    inside && /^    license_kinds: \[".+"\],$/ { kinds = found }
    $0 == "}" { inside = 0 }
    END { exit !(found && kinds) }' "$repository/Android.bp" ||
    fail "Android.bp: no license module '$named' with license_kinds"
}

# The tree that Soong reads: the repository under vendor/quorin without its build folders and
# without the host platform, of which only the property store's source stays (the unit tests'
# module compiles it). Each device has its own folder of stand-ins, standins-NAME.
lay_out_tree() {
  local tree=$work/tree entry name
  rm -rf "$work"
  mkdir -p "$tree/vendor/quorin/platform/cutils"
  for entry in "$repository"/*; do
    name=$(basename "$entry")
    case $name in
    build | platform | Android.bp) ;;
    *) ln -s "$entry" "$tree/vendor/quorin/$name" ;;
    esac
  done
  ln -s "$repository/platform/cutils/src" "$tree/vendor/quorin/platform/cutils/src"
  without_license_metadata "$repository/Android.bp" >"$tree/vendor/quorin/Android.bp"
}

# The platform's modules as the device names them: as the stand-ins have them (today's names),
# with the ONC RPC library renamed, or with its headers in a module of their own.
platform_modules() {
  case $1 in
  todays) cat "$standins" ;;
  renamed) sed 's/"liboncrpc"/"libvelmora_rpc"/' "$standins" ;;
  split_headers)
    sed '/name: "liboncrpc",/,/^}/{/export_include_dirs/d}' "$standins"
    printf '\ncc_library_headers {\n    name: "liboncrpc_headers",\n%s\n%s\n}\n' \
      '    vendor_available: true,' '    export_include_dirs: ["oncrpc_headers"],'
    ;;
  esac
}

# The architectures of a device: a 64-bit one with 32-bit ARM beside it, 32-bit ARM alone, or a
# 64-bit one alone.
architectures() {
  local secondary='"DeviceSecondaryArch": "arm", "DeviceSecondaryArchVariant": "armv7-a-neon",
  "DeviceSecondaryCpuVariant": "cortex-a9", "DeviceSecondaryAbi": ["armeabi-v7a", "armeabi"],'
  case $1 in
  arm64+arm | arm64)
    echo '"DeviceArch": "arm64", "DeviceArchVariant": "armv8-a", "DeviceCpuVariant": "generic",
  "DeviceAbi": ["arm64-v8a"],'
    [ "$1" = arm64 ] || echo "$secondary"
    ;;
  arm)
    echo '"DeviceArch": "arm", "DeviceArchVariant": "armv7-a-neon", "DeviceCpuVariant": "cortex-a9",
  "DeviceAbi": ["armeabi-v7a", "armeabi"],'
    ;;
  esac
}

# analyse NAME ARCHITECTURES VNDK PLATFORM VENDOR_VARS: analyses the tree into
# $work/out-NAME/build.ninja for a device with those architectures, with a VNDK (vndk) or without
# one (none), with the platform's modules so named (platform_modules) and with VENDOR_VARS, the
# JSON object of its Soong config variables. Soong's messages are in $work/out-NAME/soong.log;
# fails as Soong does.
analyse() {
  local name=$1 out=$work/out-$1 vndk=''
  [ "$3" = none ] || vndk='"DeviceVndkVersion": "current",'
  mkdir -p "$out/bin" "$work/tree/standins-$name/"{include,oncrpc_include,oncrpc_headers}
  platform_modules "$4" >"$work/tree/standins-$name/Android.bp"
  printf '%s\n' vendor/quorin/Android.bp "standins-$name/Android.bp" >"$work/tree/modules-$name.list"
  # soong_build must lie inside the folder it writes.
  cp "$soong_build" "$out/bin/soong_build"
  cat >"$out/soong.variables" <<EOF
{
  "Platform_sdk_version": 30,
  "Platform_sdk_codename": "REL",
  "Platform_sdk_final": true,
  "Platform_version_active_codenames": [],
  "Platform_vndk_version": "30",
  $vndk
  "HostArch": "x86_64",
  "HostSecondaryArch": "x86",
  "DeviceName": "quorin_$name",
  $(architectures "$2")
  "VendorVars": $5
}
EOF
  (cd "$work/tree" &&
    "$out/bin/soong_build" -b "$out" -l "modules-$name.list" -o "$out/build.ninja" Android.bp) \
    >"$out/soong.log" 2>&1
}

# The variants that the analysis of device made of module, one a line.
variants() {
  awk -v module="$2" '$1 == "#" && $2 == "Module:" { name = $3 }
    $1 == "#" && $2 == "Variant:" && name == module { print $3 }' "$work/out-$1/build.ninja"
}

# The lines of build.ninja that belong to module's variant.
variant_lines() {
  awk -v module="$2" -v variant="$3" '$1 == "#" && $2 == "Module:" { name = $3 }
    $1 == "#" && $2 == "Variant:" { current = $3 }
    name == module && current == variant' "$work/out-$1/build.ninja"
}

# expect_variants DEVICE ERE MODULE...: each module has exactly one variant, which matches ERE.
expect_variants() {
  local device=$1 pattern=$2 module found
  shift 2
  for module in "$@"; do
    found=$(variants "$device" "$module")
    if [ "$(printf '%s' "$found" | grep -c '')" -ne 1 ] || ! grep -Eq "$pattern" <<<"$found"; then
      fail "$device: $module has variants '${found//$'\n'/ }', expected one matching $pattern"
    fi
  done
}

# The cflags of the library's variant on device.
library_cflags() {
  variant_lines "$1" libquorin "$(variants "$1" libquorin)" | grep -E '^m\.libquorin_.*\.cflags = '
}

# The -D and -U options for QUORIN_LOG_FILE with which the library compiles, in order.
log_file_options() {
  library_cflags "$1" |
    grep -oE -- "-[DU]QUORIN_LOG_FILE(=\\\\?\"[^\"\\\\]*\\\\?\")?" | tr -d "\\\\'" | paste -sd ' ' || true
}

expect_log_file_options() {
  local found
  found=$(log_file_options "$1")
  [ "$found" = "$2" ] || fail "$1: libquorin defines '$found', expected '$2'"
}

# expect_platform DEVICE LIBRARY HEADERS: each module links the shared LIBRARY of the stand-ins
# and takes the ONC RPC header from their folder HEADERS.
expect_platform() {
  local module lines
  for module in libquorin libquorin_unit_tests libquorin_response_fuzzer; do
    lines=$(variant_lines "$1" "$module" "$(variants "$1" "$module")")
    grep -q "standins-$1/$2/[^ ]*/$2\.so" <<<"$lines" ||
      fail "$1: $module does not link $2"
    grep -q -- "-Istandins-$1/$3 " <<<"$lines" ||
      fail "$1: $module does not take the ONC RPC header from $3"
  done
}

# expect_error DEVICE ERE: Soong refused the device with a message that matches ERE.
expect_error() {
  if [ -s "$work/out-$1/build.ninja" ] || ! grep -Eq "$2" "$work/out-$1/soong.log"; then
    fail "$1: expected Soong to refuse it with '$2'"
    cat "$work/out-$1/soong.log" >&2
  fi
}

# A device that analyses: on failure, Soong's messages.
analyse_or_fail() {
  if ! analyse "$@"; then
    cat "$work/out-$1/soong.log" >&2
    fail "$1: Soong's analysis of Android.bp failed"
    return 1
  fi
}

check_license_metadata
lay_out_tree

vendor_log_file=/data/vendor/velmora/velmora_log.txt
other_log_file=/data/vendor/velmora/other_log.txt
modules=(libquorin libquorin_unit_tests libquorin_response_fuzzer)
# A 32-bit vendor library for ARM, and nothing else: no core (system) variant, no 64-bit one.
# Without a VNDK, vendor modules are built in the core variant, which lands on /vendor all the same.
vndk_arm='^android_vendor\.30_arm_armv7-a-neon_cortex-a9'
core_arm='^android_arm_armv7-a-neon_cortex-a9'
kinds=(_shared '' _fuzzer)

# expect_modules DEVICE PREFIX: the three modules' one variant each, of that prefix.
expect_modules() {
  local i
  for i in "${!modules[@]}"; do
    expect_variants "$1" "$2${kinds[$i]}\$" "${modules[$i]}"
  done
}

if analyse_or_fail arm64_arm arm64+arm vndk todays '{}'; then
  expect_modules arm64_arm "$vndk_arm"
  expect_log_file_options arm64_arm "-DQUORIN_LOG_FILE=\"$vendor_log_file\""
  expect_platform arm64_arm liboncrpc oncrpc_include
fi

if analyse_or_fail own_log_file arm64+arm vndk todays \
  "{\"quorin\": {\"log_file\": \"$other_log_file\"}}"; then
  expect_log_file_options own_log_file \
    "-DQUORIN_LOG_FILE=\"$vendor_log_file\" -UQUORIN_LOG_FILE -DQUORIN_LOG_FILE=\"$other_log_file\""
fi

if analyse_or_fail arm_only arm vndk todays '{}'; then
  expect_modules arm_only "$vndk_arm"
fi

if analyse_or_fail no_vndk arm64+arm none todays '{}'; then
  expect_modules no_vndk "$core_arm"
fi

# compile_multilib "32" on a device without 32-bit ARM: the modules are there, with no variant to
# build, so `m libquorin` builds nothing.
if analyse_or_fail arm64_only arm64 vndk todays '{}'; then
  for module in "${modules[@]}"; do
    [ -z "$(variants arm64_only "$module")" ] || fail "arm64_only: $module has a variant"
  done
fi

if analyse_or_fail renamed arm64+arm vndk renamed '{"quorin": {"oncrpc_library": "libvelmora_rpc"}}'; then
  expect_modules renamed "$vndk_arm"
  expect_platform renamed libvelmora_rpc oncrpc_include
fi
analyse renamed_unset arm64+arm vndk renamed '{}' || true
expect_error renamed_unset '"libquorin[a-z_]*" depends on undefined module "liboncrpc"'

if analyse_or_fail split_headers arm64+arm vndk split_headers \
  '{"quorin": {"oncrpc_headers": "liboncrpc_headers"}}'; then
  expect_modules split_headers "$vndk_arm"
  expect_platform split_headers liboncrpc oncrpc_headers
fi

if analyse_or_fail allow_warnings arm64+arm vndk todays '{"quorin": {"allow_warnings": "true"}}'; then
  grep -qE ' -Werror .*-Wno-error' <<<"$(library_cflags allow_warnings)" ||
    fail "allow_warnings: libquorin's -Werror is not followed by -Wno-error"
fi
if grep -q -- '-Wno-error' <<<"$(library_cflags arm64_arm)"; then
  fail "arm64_arm: libquorin compiles with -Wno-error without allow_warnings"
fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "Soong analysed Android.bp as each device of the table needs it"
