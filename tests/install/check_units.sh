#!/usr/bin/env bash
# Checks quorind's installed systemd units: systemd-analyze verify has nothing to say about either
# pair, and each service starts the installed quorind. What they do under a real systemd is
# tests/systemd's.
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

# Every remark of verify (an unknown key, a missing program or page) fails the check. verify
# looks for the program at its installed path: copies of the units name the staged one.
verify() {
  local mode=$1 folder=$2 report copies=$scratch/${1#--}
  mkdir -p "$copies"
  cp "$folder/quorind.socket" "$copies"
  sed "s|^ExecStart=$quorind|ExecStart=$root$quorind|" "$folder/quorind.service" >"$copies/quorind.service"
  if [[ -n $man ]]; then
    report=$(XDG_RUNTIME_DIR=$scratch MANPATH=$root$man systemd-analyze "$mode" verify \
      "$copies/quorind.socket" "$copies/quorind.service" 2>&1) || true
  else
    report=$(XDG_RUNTIME_DIR=$scratch systemd-analyze "$mode" verify --man=no \
      "$copies/quorind.socket" "$copies/quorind.service" 2>&1) || true
  fi
  [[ -z $report ]] || fail "systemd-analyze $mode verify $folder: $report"
}
verify --user "$user_units"
verify --system "$system_units"

# Each service starts the installed quorind itself (no shell in between, so that the journal, the
# socket and the readiness notice meet quorind).
for unit in "$user_units/quorind.service" "$system_units/quorind.service"; do
  line=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ $line == "$quorind" || $line == "$quorind "* ]] || fail "$unit starts '$line', not $quorind"
done
