#!/usr/bin/env bash
# Runs inside the container that container_test.sh boots, as quorin-checks.service once systemd is
# up: installs the project's packages and checks, under this real systemd, what the users of
# quorind's units rely on. Each check prints "ok: WHAT" or "FAILED: WHAT" (with what it saw), the
# last line the counts; everything goes to /quorin-out/checks.log as well.
set -uo pipefail
exec 3>>/quorin-out/checks.log
passed=0
failed=0
shared=unix:/run/quorind/quorind.sock
alice=12345
bob=12346

say() {
  echo "$*"
  echo "$*" >&3
}

# check WHAT COMMAND...: runs the command, output kept for a failure.
check() {
  local what=$1 output
  shift
  if output=$("$@" 2>&1); then
    passed=$((passed + 1))
    say "ok: $what"
    # A check that could only read systemd's figure says so.
    grep '^(' <<<"$output" | while IFS= read -r line; do say "  $line"; done
  else
    failed=$((failed + 1))
    say "FAILED: $what"
    [[ -z $output ]] || say "$output"
  fi
}

as_user() {
  local uid=$1
  shift
  setpriv --reuid "$uid" --regid "$uid" --clear-groups \
    env HOME="/home/u$uid" XDG_RUNTIME_DIR="/run/user/$uid" timeout 30 "$@"
}

property() { systemctl show --property="$2" --value "$1"; }
user_property() { as_user "$1" systemctl --user show --property="$3" --value "$2"; }
equals() { [[ $1 == "$2" ]] || { echo "'$1', not '$2'"; return 1; }; }

# What the kernel shows of a process: a field of /proc/PID/status; the mount options, the file
# system options and the mounted folder of the top mount at a mount point.
status_field() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }
mount_field() {
  awk -v point="$2" -v field="$3" '$5 == point {
      for (i = 7; $i != "-"; i++) {}
      value = field == "options" ? $6 : field == "super" ? $(i + 3) : field == "root" ? $4 : $(i + 1)
    } END { print value }' "/proc/$1/mountinfo"
}
has_option() { [[ ,$(mount_field "$1" "$2" "$3"), == *",$4,"* ]] || { echo "$2: $3 $(mount_field "$1" "$2" "$3")"; return 1; }; }
own_namespace() { [[ $(readlink "/proc/$1/ns/$2") != "$(readlink "/proc/1/ns/$2")" ]]; }
# A limit of the process's cgroup, where the host gave the container that controller; the figure
# of the unit's manager ($manager: system, or the uid of the user's) otherwise, and it says so.
cgroup_limit() {
  local cgroup folder
  cgroup=$(sed -n 's/^0:://p' "/proc/$1/cgroup")
  folder=/sys/fs/cgroup$cgroup
  if [[ -e $folder/$2 ]]; then
    cat "$folder/$2"
  elif [[ $manager == system ]]; then
    echo "(no ${2%%.*} controller in this container: systemd's figure)" >&2
    systemctl show --property="$3" --value "${cgroup##*/}"
  else
    echo "(no ${2%%.*} controller in this container: systemd's figure)" >&2
    as_user "$manager" systemctl --user show --property="$3" --value "${cgroup##*/}"
  fi
}
# The service's own view of a path, through its root.
absent_for() { [[ ! -e /proc/$1/root$2 ]]; }
inaccessible_for() { [[ $(mount_field "$1" "$2" root) == */inaccessible/* ]]; }
# Every journal entry of the process carries the identifier, and there is one at least.
tags_of() { journalctl -b "_PID=$1" --output=verbose --output-fields=SYSLOG_IDENTIFIER | sed -n 's/^ *SYSLOG_IDENTIFIER=//p' | sort -u; }

# unit line | what shows that it holds, for the process $pid
sandbox_common=(
  "NoNewPrivileges=yes|equals \"\$(status_field \$pid NoNewPrivs)\" 1"
  "SystemCallFilter=@system-service|equals \"\$(status_field \$pid Seccomp)\" 2"
  "CapabilityBoundingSet=|equals \"\$(status_field \$pid CapBnd)\" 0000000000000000"
  "UMask=0077|equals \"\$(status_field \$pid Umask)\" 0077"
  "ProtectSystem=strict|has_option \$pid / options ro"
  "PrivateTmp=yes|[[ \$(mount_field \$pid /tmp root) == *systemd-private-*-quorind.service-* ]]"
  "PrivateDevices=yes|[[ -e /dev/console && ! -e /proc/\$pid/root/dev/console ]]"
  "PrivateIPC=yes|own_namespace \$pid ipc"
  "ProtectHostname=yes|own_namespace \$pid uts"
  "ProtectKernelTunables=yes|absent_for \$pid /proc/sys/kernel || has_option \$pid /proc/sys options ro"
  "ProtectControlGroups=yes|has_option \$pid /sys/fs/cgroup options ro"
  "LimitNOFILE=4096|grep -Eq '^Max open files +4096 +4096 ' /proc/\$pid/limits"
  "InaccessiblePaths=-/dev/shm|inaccessible_for \$pid /dev/shm"
  "TasksMax=256|equals \"\$(cgroup_limit \$pid pids.max TasksMax)\" 256"
  "MemoryMax=1G|equals \"\$(cgroup_limit \$pid memory.max MemoryMax)\" 1073741824"
)
sandbox_system=(
  "DynamicUser=yes|uid=\$(status_field \$pid Uid | cut -f1); ((uid >= 61184 && uid <= 65519))"
  "StateDirectory=quorind|has_option \$pid /var/lib/private/quorind options rw"
  "ProtectHome=yes|[[ -d /home/u$alice ]] && absent_for \$pid /home/u$alice"
  "ProtectKernelLogs=yes|absent_for \$pid /dev/kmsg && { absent_for \$pid /proc/kmsg || inaccessible_for \$pid /proc/kmsg; }"
  "ProtectProc=invisible|has_option \$pid /proc super hidepid=invisible"
  "ProcSubset=pid|has_option \$pid /proc super subset=pid"
)
sandbox_user=(
  "PrivateUsers=yes|own_namespace \$pid user && equals \"\$(awk '{print \$1, \$2, \$3}' /proc/\$pid/uid_map)\" '$alice $alice 1'"
  "ReadWritePaths=%h|has_option \$pid /home/u$alice options rw"
)

# check_sandbox UNIT MANAGER PID LINES...: each line's check, for that process.
check_sandbox() {
  local unit=$1 manager=$2 pid=$3 entry
  shift 3
  for entry in "$@"; do
    check "$unit: ${entry%%|*} applied" bash -c "$(declare -f status_field mount_field has_option \
      own_namespace cgroup_limit absent_for inaccessible_for equals as_user); pid=$pid manager=$manager; ${entry#*|}"
  done
}

# probe_sandbox LABEL MANAGER: runs sandbox_probe.sh in quorind's place, under its unit (a drop-in
# of its manager: system, or a user's uid), and as uid $alice outside it; each line is shown
# applied where the plain user may do what the unit forbids.
probe_sandbox() {
  local label=$1 manager=$2 outside inside line name
  local drop_in='[Service]\nType=oneshot\nExecStart=\nExecStart=/quorin-tests/systemd/sandbox_probe.sh %s\nStandardOutput=truncate:%s\n'
  outside=$(setpriv --reuid $alice --regid $alice --clear-groups /quorin-tests/systemd/sandbox_probe.sh /tmp)
  if [[ $manager == system ]]; then
    systemctl stop quorind.service
    mkdir -p /run/systemd/system/quorind.service.d
    # shellcheck disable=SC2059 # the format is the drop-in's
    printf "$drop_in" %S/quorind /run/quorind-probe.log >/run/systemd/system/quorind.service.d/probe.conf
    systemctl daemon-reload
    systemctl start quorind.service
    inside=$(cat /run/quorind-probe.log)
    rm -r /run/systemd/system/quorind.service.d /run/quorind-probe.log
    systemctl daemon-reload
  else
    as_user "$manager" systemctl --user stop quorind.service
    as_user "$manager" mkdir -p "/run/user/$manager/systemd/user/quorind.service.d"
    # shellcheck disable=SC2059 # the format is the drop-in's
    printf "$drop_in" %h %t/quorind-probe.log |
      as_user "$manager" tee "/run/user/$manager/systemd/user/quorind.service.d/probe.conf" >/dev/null
    as_user "$manager" systemctl --user daemon-reload
    as_user "$manager" systemctl --user start quorind.service
    inside=$(cat "/run/user/$manager/quorind-probe.log")
    rm -r "/run/user/$manager/systemd/user/quorind.service.d" "/run/user/$manager/quorind-probe.log"
    as_user "$manager" systemctl --user daemon-reload
  fi
  while read -r name line; do
    if [[ $line == allowed ]]; then
      check "$label: $name applied" equals "$(grep "^$name " <<<"$inside")" "$name refused"
    else
      say "  ($label: $name not shown: a plain user is refused it too here)"
    fi
  done <<<"$outside"
}

say "== installing the packages"
check "the packages install" dpkg -i /quorin-debs/libquorin1_*.deb /quorin-debs/libquorin-dev_*.deb \
  /quorin-debs/quorind_*.deb /quorin-debs/quorin_*.deb
systemctl daemon-reload
for uid in $alice $bob; do
  useradd --create-home --home-dir "/home/u$uid" --uid "$uid" --user-group "u$uid"
done
mkdir -p /etc/quorind
echo "allow-uid = $alice" >/etc/quorind/quorind.conf

say "== the shared pair: quorind.socket, /etc/quorind/quorind.conf"
check "quorind.socket starts" systemctl enable --now quorind.socket
check "quorind waits for its first client" equals "$(property quorind.service ActiveState)" inactive
check "root's quorin ping is answered" timeout 30 quorin --service "$shared" ping
check "the first connection started it" equals "$(property quorind.service TriggeredBy)" quorind.socket
check "it told systemd it is ready (Type=notify)" \
  equals "$(property quorind.service ActiveState)/$(property quorind.service SubState)" active/running
pid=$(property quorind.service MainPID)
check_sandbox "shared quorind.service" system "$pid" "${sandbox_common[@]}" "${sandbox_system[@]}"
check "its journal lines are tagged quorind" equals "$(tags_of "$pid")" quorind

ids=$(timeout 30 quorin --service "$shared" device-ids)
# shellcheck disable=SC2016 # the inner shell runs pkg-config
check "a user's program (#include <quorin/quorin_rpc.h>) builds with pkg-config" \
  sh -c 'cc -std=c99 -Wall -Werror /quorin-tests/install/consumer/consumer.c \
    $(pkg-config --cflags --libs quorin) -o /usr/local/bin/quorin-consumer'
check "it reaches the shared quorind as uid $alice" \
  as_user $alice env QUORIN_SERVICE="$shared" quorin-consumer --reach
check "uid $alice, allowed by quorind.conf, is served" as_user $alice quorin --service "$shared" ping
refusal=$(as_user $bob quorin --service "$shared" ping 2>&1)
check "uid $bob, not allowed, is told so" \
  grep -qF "quorind at $shared does not serve uid $bob (its --allow-uid)" <<<"$refusal"
[[ $refusal == *"uid $bob"* ]] || say "(uid $bob saw: $refusal)"
check "the journal names uid $bob" sh -c "journalctl -b -t quorind -o cat |
  grep -qF \"refused uid $bob: not root, quorind's own user or an --allow-uid\""

systemd-analyze log-level debug
systemctl stop quorind.service
systemd-analyze log-level info
check "it stops with status 0" \
  equals "$(property quorind.service Result)/$(property quorind.service ExecMainStatus)" success/0
check "it told systemd it is stopping" sh -c "journalctl -b _PID=1 -o cat |
  grep -qF 'quorind.service: Got notification message from PID $pid (STOPPING=1)'"
check "the socket stays" equals "$(property quorind.socket ActiveState)" active
check "the same identity after a restart" equals "$(timeout 30 quorin --service "$shared" device-ids)" "$ids"
[[ -n $ids ]] || check "device-ids answered" false
probe_sandbox "shared quorind.service" system
say "$(systemd-analyze security --no-pager quorind.service | tail -n 1)"

say "== the user pair, with linger"
loginctl enable-linger "u$alice"
for ((tenths = 0; tenths < 200; tenths++)); do
  [[ -S /run/user/$alice/quorind.sock ]] && break
  sleep 0.1
done
check "uid $alice's quorind.socket listens (enabled for every user)" test -S "/run/user/$alice/quorind.sock"
check "uid $alice's quorin ping, at the default address, is answered" as_user $alice quorin ping
check "her quorind told her systemd it is ready" equals \
  "$(user_property $alice quorind.service ActiveState)/$(user_property $alice quorind.service SubState)" \
  active/running
pid=$(user_property $alice quorind.service MainPID)
check_sandbox "uid $alice's quorind.service" $alice "$pid" "${sandbox_common[@]}" "${sandbox_user[@]}"
check "its journal lines are tagged quorind" equals "$(tags_of "$pid")" quorind
probe_sandbox "uid $alice's quorind.service" $alice
say "$(as_user $alice systemd-analyze --user security --no-pager quorind.service | tail -n 1)"

say "systemd: $passed passed, $failed failed"
