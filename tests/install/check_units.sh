#!/usr/bin/env bash
# Checks quorind's installed systemd units: systemd-analyze verify has nothing to say about either
# pair, each service starts the installed quorind, and passes --config only when quorind.conf is
# in the config folder (%E), keeping its other arguments.
#   check_units.sh <root> <user unit folder> <system unit folder> <quorind> [<man folder>]
# The folders and quorind are paths as installed, found under root; with a man folder verify also
# looks up quorind(8) there.
set -euo pipefail
root=$1
user_units=$root$2
system_units=$root$3
quorind=$4
man=${5:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "$*"
  exit 1
}

[[ -x $root$quorind ]] || fail "the units start $quorind, which is not installed"

# Every remark of verify (an unknown key, a missing program or page) fails the check.
verify() {
  local mode=$1 folder=$2 report
  if [[ -n $man ]]; then
    report=$(XDG_RUNTIME_DIR=$scratch MANPATH=$root$man systemd-analyze "$mode" verify \
      "$folder/quorind.socket" "$folder/quorind.service" 2>&1) || true
  else
    report=$(XDG_RUNTIME_DIR=$scratch systemd-analyze "$mode" verify --man=no \
      "$folder/quorind.socket" "$folder/quorind.service" 2>&1) || true
  fi
  [[ -z $report ]] || fail "systemd-analyze $mode verify $folder: $report"
}
verify --user "$user_units"
verify --system "$system_units"

# ExecStart run by a shell as systemd would run it, with a stand-in for quorind that prints its
# arguments, and scratch folders for the config (%E) and state (%S) roots.
printf '#!/bin/sh\necho "$*"\n' >"$scratch/quorind"
chmod +x "$scratch/quorind"
exec_start() {
  local line
  line=$(sed -n 's/^ExecStart=//p' "$1")
  [[ $line == *"\"$quorind\""* ]] || fail "$1 does not start $quorind"
  line=${line//\$\$/\$}
  line=${line//%E/$scratch/config}
  line=${line//%S/$scratch/state}
  line=${line//\"$quorind\"/\"$scratch/quorind\"}
  eval "$line"
}

config=$scratch/config/quorind/quorind.conf
# unit | quorind.conf present | quorind's arguments
cases=(
  "$user_units/quorind.service|no|"
  "$user_units/quorind.service|yes|--config $config"
  "$system_units/quorind.service|no|--state $scratch/state/quorind"
  "$system_units/quorind.service|yes|--config $config --state $scratch/state/quorind"
)
for case in "${cases[@]}"; do
  IFS='|' read -r unit present expected <<<"$case"
  rm -rf "$scratch/config"
  if [[ $present == yes ]]; then
    mkdir -p "$(dirname "$config")"
    : >"$config"
  fi
  arguments=$(exec_start "$unit")
  [[ $arguments == "$expected" ]] ||
    fail "$unit with quorind.conf present: $present: quorind got '$arguments', not '$expected'"
done
