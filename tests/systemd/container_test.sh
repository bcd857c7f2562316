#!/usr/bin/env bash
# Boots a Debian 12 container with systemd as PID 1 (systemd-nspawn), installs the .deb packages of
# ./quorin-dev package there and runs checks.sh inside: what users of the units rely on, under a
# real systemd. The root is made by mmdebstrap from the mirror that apt uses, once for each list
# of packages (root-packages and the packages' own dependencies), and kept in the cache folder;
# each run boots it read-only under a throw-away overlay. Needs root, systemd-nspawn and
# mmdebstrap: without them it says why and is skipped.
#   container_test.sh <package dir> <source dir> <cache dir>
set -euo pipefail
packages=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
mkdir -p "$3"
cache=$(cd "$3" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
deadline_seconds=110

skip() {
  echo "systemd container test skipped: $*"
  exit 0
}

[[ $(id -u) == 0 ]] || skip "it needs root (systemd-nspawn, mmdebstrap)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (Debian package systemd-container)"
command -v mmdebstrap >/dev/null || skip "no mmdebstrap (Debian package mmdebstrap)"
unshare --mount --pid --fork true 2>/dev/null || skip "this machine does not let root make namespaces"

debs=()
for package in libquorin1 libquorin-dev quorind quorin; do
  found=("$packages/$package"_*_*.deb)
  [[ ${#found[@]} == 1 && -f ${found[0]} ]] || { echo "not one $package package in $packages"; exit 1; }
  debs+=("${found[0]}")
done

# The Debian mirrors and suites of apt's own lists: the root comes from where apt installs.
mirrors() {
  # shellcheck disable=SC2016 # apt-get fills in the fields
  apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Identifier: Packages' 'Origin: Debian' | sort -u
}

# root-packages and what the project's packages depend on, but themselves: one name a line.
root_packages() {
  grep -v -e '^#' -e '^$' "$here/root-packages"
  for deb in "${debs[@]}"; do
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g'
  done | grep -v -e '^$' -e '^libquorin' -e '^[$]{'
}

list=$(root_packages | sort -u)
sources=$(mirrors)
[[ -n $sources ]] || skip "apt knows no Debian mirror"
key=$(printf '%s\n%s\n' "$list" "$sources" | sha256sum | cut -c1-16)
root=$cache/debian-root-$key
if [[ ! -x $root/usr/lib/systemd/systemd ]]; then
  echo "== systemd container: making the Debian root (once for this package list)"
  rm -rf "$root" "$root.part"
  # A mirror that stops answering fails the test rather than holding it up.
  # shellcheck disable=SC2016 # apt-get fills in the field
  timeout 300 mmdebstrap --quiet --variant=essential --include="$(echo "$list" | paste -sd,)" \
    "$(apt-get indextargets --format '$(CODENAME)' 'Identifier: Packages' 'Origin: Debian' | sort -u |
      head -n 1)" "$root.part" - <<<"$sources"
  mv "$root.part" "$root"
  # Roots of other package lists are left behind by older runs: only this one is kept.
  find "$cache" -mindepth 1 -maxdepth 1 -name 'debian-root-*' ! -name "debian-root-$key" \
    -exec rm -rf {} +
fi

scratch=$(mktemp -d)
container=
# shellcheck disable=SC2317 # runs from the EXIT trap
clean_up() {
  if [[ -n $container ]] && kill -0 "$container" 2>/dev/null; then
    kill -TERM "$container" 2>/dev/null || true
    for ((tenths = 0; tenths < 100; tenths++)); do
      kill -0 "$container" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$container" 2>/dev/null || true
    wait "$container" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap clean_up EXIT
mkdir -p "$scratch/debs" "$scratch/out"
cp "${debs[@]}" "$scratch/debs"

nspawn=(systemd-nspawn --quiet --boot --directory="$root" --volatile=overlay --private-network
  --machine="quorin-checks-$$" --console=read-only
  --bind-ro="$source_dir/tests:/quorin-tests" --bind-ro="$scratch/debs:/quorin-debs"
  --bind="$scratch/out:/quorin-out"
  --bind-ro="$here/quorin-checks.service:/etc/systemd/system/quorin-checks.service")
# Without a systemd on the host there is no machined to register with, nor a unit to make.
[[ -d /run/systemd/system ]] || nspawn+=(--register=no --keep-unit)

echo "== systemd container: booting it and running the checks"
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 "${nspawn[@]}" systemd.wants=quorin-checks.service \
  >"$scratch/console.log" 2>&1 </dev/null &
container=$!
for ((seconds = 0; seconds < deadline_seconds; seconds++)); do
  kill -0 "$container" 2>/dev/null || break
  sleep 1
done
if kill -0 "$container" 2>/dev/null; then
  cat "$scratch/console.log"
  echo "systemd container test: no result within ${deadline_seconds}s"
  exit 1
fi
wait "$container" || true
container=
if [[ ! -s $scratch/out/checks.log ]]; then
  cat "$scratch/console.log"
  echo "systemd container test: the checks did not run"
  exit 1
fi
cat "$scratch/out/checks.log"
grep -q '^systemd: [0-9]* passed, 0 failed$' "$scratch/out/checks.log"
