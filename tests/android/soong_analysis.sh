#!/usr/bin/env bash
# Soong's own analysis of Android.bp, as a device tree runs it: soong_build, built from Debian's
# Soong and Blueprint sources with the cc module types, reads the repository's Android.bp beside
# stand-ins of the platform's modules, for a 32-bit ARM device with a VNDK. Fails when a module
# does not analyse (a misspelt property, a file that is not there), when a module reaches the
# host's stand-ins of the platform (platform/oncrpc and platform/cutils/include are not in the
# analysed tree), and when the modules do not come out as the device needs them.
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

fixed_log_file=/data/velmora/velmora_log.txt
device_log_file=/data/vendor/velmora/velmora_log.txt

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The tree that Soong reads: the repository under vendor/quorin without its build folders and
# without the host platform, of which only the property store's source stays (the unit tests'
# module compiles it), and the stand-in modules.
lay_out_tree() {
  local tree=$work/tree entry name
  rm -rf "$work"
  mkdir -p "$tree/vendor/quorin/platform/cutils" "$tree/standins/include"
  for entry in "$repository"/*; do
    name=$(basename "$entry")
    [ "$name" = build ] || [ "$name" = platform ] || ln -s "$entry" "$tree/vendor/quorin/$name"
  done
  ln -s "$repository/platform/cutils/src" "$tree/vendor/quorin/platform/cutils/src"
  cp "$standins" "$tree/standins/Android.bp"
  printf '%s\n' vendor/quorin/Android.bp standins/Android.bp >"$tree/modules.list"
}

# Analyses the tree into $work/out-NAME/build.ninja for a 32-bit ARM vendor build; VENDOR_VARS
# is the JSON object of the device's Soong config variables.
analyse() {
  local name=$1 vendor_vars=$2 out=$work/out-$1
  mkdir -p "$out/bin"
  # soong_build must lie inside the folder it writes.
  cp "$soong_build" "$out/bin/soong_build"
  cat >"$out/soong.variables" <<EOF
{
  "Platform_sdk_version": 30,
  "Platform_sdk_codename": "REL",
  "Platform_sdk_final": true,
  "Platform_version_active_codenames": [],
  "Platform_vndk_version": "30",
  "DeviceVndkVersion": "current",
  "HostArch": "x86_64",
  "HostSecondaryArch": "x86",
  "DeviceName": "quorin_arm",
  "DeviceArch": "arm64",
  "DeviceArchVariant": "armv8-a",
  "DeviceCpuVariant": "generic",
  "DeviceAbi": ["arm64-v8a"],
  "DeviceSecondaryArch": "arm",
  "DeviceSecondaryArchVariant": "armv7-a-neon",
  "DeviceSecondaryCpuVariant": "cortex-a9",
  "DeviceSecondaryAbi": ["armeabi-v7a", "armeabi"],
  "VendorVars": $vendor_vars
}
EOF
  if ! (cd "$work/tree" &&
    "$out/bin/soong_build" -b "$out" -l modules.list -o "$out/build.ninja" Android.bp) \
    >"$out/soong.log" 2>&1; then
    cat "$out/soong.log" >&2
    fail "Soong's analysis of Android.bp failed ($name configuration)"
    return 1
  fi
}

# The variants that the analysis made of module, one a line.
variants() {
  awk -v module="$2" '$1 == "#" && $2 == "Module:" { name = $3 }
    $1 == "#" && $2 == "Variant:" && name == module { print $3 }' "$work/out-$1/build.ninja"
}

# Fails unless module has exactly one variant and it matches the extended regular expression.
expect_one_variant() {
  local found
  found=$(variants "$1" "$2")
  if [ "$(printf '%s' "$found" | grep -c '')" -ne 1 ] || ! grep -Eq "$3" <<<"$found"; then
    fail "$2: variants '${found//$'\n'/ }', expected one matching $3"
  fi
}

# The -D and -U options for QUORIN_LOG_FILE with which module's variant compiles, in order.
log_file_options() {
  grep -E "^m\.$2_$3\.cflags = " "$work/out-$1/build.ninja" |
    grep -oE -- "-[DU]QUORIN_LOG_FILE(=\\\\?\"[^\"\\\\]*\\\\?\")?" | tr -d "\\\\'" || true
}

expect_log_file_options() {
  local found
  found=$(log_file_options "$1" libquorin "$2" | paste -sd ' ')
  [ "$found" = "$3" ] || fail "libquorin ($1 configuration) defines '$found', expected '$3'"
}

lay_out_tree
analyse fixed '{}' || exit 1
analyse device "{\"quorin\": {\"log_file\": \"$device_log_file\"}}" || exit 1

# A 32-bit vendor library for ARM, and nothing else: no core (system) variant, no 64-bit one.
arm_vendor='^android_vendor\.[^_]+_arm_armv7-a-neon_[^_]+'
expect_one_variant fixed libquorin "${arm_vendor}_shared$"
expect_one_variant fixed libquorin_unit_tests "${arm_vendor}$"
expect_one_variant fixed libquorin_response_fuzzer "${arm_vendor}_fuzzer$"

# The fixed path unless the device names a file of its own, which then is the last definition.
library_variant=$(variants fixed libquorin)
expect_log_file_options fixed "$library_variant" "-DQUORIN_LOG_FILE=\"$fixed_log_file\""
expect_log_file_options device "$library_variant" \
  "-DQUORIN_LOG_FILE=\"$fixed_log_file\" -UQUORIN_LOG_FILE -DQUORIN_LOG_FILE=\"$device_log_file\""

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "Soong analysed every module of Android.bp for a 32-bit ARM vendor build"
