#!/bin/sh
# Tries what three seccomp lines of quorind's units forbid, as the process that runs it: prints
# "NAME allowed" or "NAME refused" for each. checks.sh runs it in quorind's place (the unit's
# sandbox) and as a plain user (what the same tries give without the lines).
#   sandbox_probe.sh <writable folder>
folder=$1
try() {
  name=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "$name allowed"; else echo "$name refused"; fi
}
try RestrictNamespaces=yes unshare --user true
try LockPersonality=yes setarch linux32 true
touch "$folder/probe" && try RestrictSUIDSGID=yes chmod u+s "$folder/probe"
rm -f "$folder/probe"
