#!/usr/bin/env bash
# device/sepolicy compiled as a device build compiles it: between the head and the tail of a
# stand-in of the platform's policy (platform_sepolicy/), through m4 and checkpolicy, with the
# device's own line that makes a domain a client of the library. A vendor HAL as client compiles;
# a core domain as client, and a log folder labelled as the platform's data, are refused by the
# platform's neverallow rules.
#
# Usage: sepolicy_check.sh CHECKPOLICY M4 REPOSITORY STANDIN_FOLDER WORK_FOLDER
set -euo pipefail

checkpolicy=$1
m4=$2
repository=$3
standin=$4
work=$5

for tool in "$checkpolicy" "$m4"; do
  if [ -z "$tool" ] || [ "${tool%-NOTFOUND}" != "$tool" ]; then
    echo "checkpolicy or m4 not found: install Debian's checkpolicy and m4" >&2
    exit 1
  fi
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"

# compile NAME DEVICE_LINES: the policy with the device's lines; checkpolicy's messages in
# $work/NAME.log.
compile() {
  {
    cat "$standin/head.conf" "$repository"/device/sepolicy/*.te
    printf '%s\n' "$2"
    cat "$standin/tail.conf"
  } | "$m4" >"$work/$1.conf"
  "$checkpolicy" -M -c 30 -o "$work/$1.policy" "$work/$1.conf" >"$work/$1.log" 2>&1
}

expect_compiles() {
  compile "$1" "$2" || {
    cat "$work/$1.log" >&2
    fail "$1: the policy does not compile"
  }
}

# expect_refused NAME DEVICE_LINES ERE...: checkpolicy refuses the policy, and for each ERE a
# violated neverallow matches it.
expect_refused() {
  local name=$1 lines=$2 pattern
  shift 2
  if compile "$name" "$lines"; then
    fail "$name: the policy compiles"
    return
  fi
  for pattern in "$@"; do
    grep -E "neverallow .* violated by allow $pattern" "$work/$name.log" >/dev/null || {
      cat "$work/$name.log" >&2
      fail "$name: no neverallow violated by allow $pattern"
    }
  done
}

expect_compiles vendor_hal_client 'typeattribute hal_drm_default quorin_client;'
expect_refused core_domain_client 'typeattribute mediaserver quorin_client;' \
  'mediaserver quorin_log_data_file:file' 'mediaserver quorin_log_data_file:dir' \
  'mediaserver vendor_quorin_whitelist_prop:file'
# What a log folder outside /data/vendor (the library's host path, /data/velmora) would be on a
# device: the platform's data, which vendor processes may not write.
expect_refused log_as_platform_data 'typeattribute hal_drm_default quorin_client;
typeattribute quorin_log_data_file core_data_file_type;' 'hal_drm_default quorin_log_data_file:file'

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "device/sepolicy compiles for a vendor HAL as client and is refused for a core domain"
