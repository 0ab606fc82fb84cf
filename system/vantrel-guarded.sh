#!/bin/sh
# vantrel-guarded: installs and removes the root-owned parts of the guarded tier. It is installed
# root-owned at /usr/libexec/vantrel/vantrel-guarded and run by the application through pkexec (the
# polkit action com.vantrel.guarded names this path), with the mode and its arguments. It prints
# "installed" or "removed", or "vantrel-guarded: " and one reason on standard error with status 1.
#
# What it installs is checked after it is copied and owned by root: the copy's signed manifest must
# verify with the key named by the "team" argument (vantrel-verify-copy knows the keys). New copies
# are swapped in so that a failure leaves the previous state running, and the guard is running again
# whenever the script gives up.
set -u
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH
umask 022

UNIT=vantrel-daemon.service
PRIVILEGED_UNIT=vantrel-privileged.service
GUARD_UNIT=vantrel-guard.service
DAEMON_EXE=vantrel-daemon-server
PRIVILEGED_EXE=vantrel-privileged-server
VANTREL_ROOT_DIR=/usr/lib/vantrel
GUARDED_DIR=$VANTREL_ROOT_DIR/guarded
GUARDED_DAEMON=$GUARDED_DIR/$DAEMON_EXE
GUARDED_AGENT_UNIT=/etc/systemd/user/$UNIT
PRIVILEGED_BIN=$GUARDED_DIR/$PRIVILEGED_EXE
PRIVILEGED_UNIT_FILE=/etc/systemd/system/$PRIVILEGED_UNIT
GUARD_SCRIPT=$GUARDED_DIR/vantrel-guard.sh
GUARD_UNIT_FILE=/etc/systemd/system/$GUARD_UNIT
PINNED_TEAM_FILE=$GUARDED_DIR/team
SOURCE_APP_FILE=$GUARDED_DIR/source-app
STAGED_GUARDED=$GUARDED_DIR/.staged-daemon
STAGED_PRIVILEGED=$GUARDED_DIR/.staged-privileged
PREVIOUS_PRIVILEGED=$GUARDED_DIR/.previous-privileged-server
SYSTEM_STATE_DIR=/var/lib/vantrel
MTLS_DIR=$SYSTEM_STATE_DIR/mtls
USER_DATA_RECORD=$SYSTEM_STATE_DIR/user-data-folders
SYSTEM_LOG_DIR=/var/log/vantrel
POLKIT_RULE=/etc/polkit-1/rules.d/50-vantrel.rules
LIBEXEC_DIR=/usr/libexec/vantrel
VERIFY_COPY=$LIBEXEC_DIR/vantrel-verify-copy
GUARD_SOURCE=$LIBEXEC_DIR/vantrel-guard.sh
LOCK_FILE=/run/vantrel-guarded.lock
MAKE_INSTALL_RECORD=/etc/vantrel/install
PRIVILEGED_GRPC_ADDR=127.0.0.1:50053
LOCAL_PROXY_RESOLVER=127.0.0.1
RESOLVER_ACTION=org.freedesktop.resolve1.set-dns-servers

fail() {
  printf 'vantrel-guarded: %s\n' "$1" >&2
  resume_guard
  exit 1
}

resume_guard() {
  if [ -f "$GUARD_UNIT_FILE" ] && ! systemctl is-active --quiet -- "$GUARD_UNIT" 2>/dev/null; then
    systemctl start -- "$GUARD_UNIT" >/dev/null 2>&1
  fi
}

# Gives up (status 1) when the system unit is still active after the given number of quarter
# seconds (40 by default).
wait_until_gone() {
  tries=0
  limit=${2:-40}
  while systemctl is-active --quiet -- "$1" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -ge "$limit" ] && return 1
    sleep 0.25
  done
  return 0
}

stop_guard() {
  systemctl stop -- "$GUARD_UNIT" >/dev/null 2>&1
  wait_until_gone "$GUARD_UNIT"
}

numeric() {
  case $1 in
    '' | *[!0-9]*) return 1 ;;
  esac
  return 0
}

require_user_id() {
  numeric "$1" || fail "'$1' is not a user id"
  [ "$1" -ge 500 ] || fail "refusing to guard a system account"
}

require_team() {
  [ "$1" = - ] && return 0
  case $1 in
    '' | *[!A-Za-z0-9]*) fail "'$1' is not a signing team" ;;
  esac
}

# The path is written into a service description and a record: absolute, and free of what either
# cannot carry.
require_plist_safe_path() {
  case $1 in
    /*) ;;
    *) fail "$2 must be an absolute path" ;;
  esac
  case $1 in
    *[\<\>\&\"\\%]* | *[![:print:]]*) fail "$2 has a character a property list cannot carry" ;;
  esac
}

# The folder of a signed copy is its own application: the manifest covers every file in it.
app_holding() {
  printf '%s\n' "$1"
}

as_user() {
  user_name=$(id -un -- "$1" 2>/dev/null) || return 1
  uid=$1
  shift
  runuser -u "$user_name" -- env XDG_RUNTIME_DIR="/run/user/$uid" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" "$@"
}

# Whether the user's service manager runs (the user is logged in or lingers).
user_manager_runs() {
  [ -d "/run/user/$1" ] && as_user "$1" systemctl --user show-environment >/dev/null 2>&1
}

prepare_root_dir() {
  mkdir -p -- "$GUARDED_DIR" "$SYSTEM_LOG_DIR" "$SYSTEM_STATE_DIR" 2>/dev/null ||
    fail "could not create $GUARDED_DIR"
  # The folders of the units and the polkit rule, which a system without any yet may lack.
  mkdir -p -- "${GUARDED_AGENT_UNIT%/*}" "${GUARD_UNIT_FILE%/*}" "${POLKIT_RULE%/*}" 2>/dev/null ||
    fail "could not create the folders of the service descriptions"
  for dir in "$VANTREL_ROOT_DIR" "$GUARDED_DIR"; do
    if ! chown root:root -- "$dir" || ! chmod 755 -- "$dir"; then
      fail "could not take ownership of $GUARDED_DIR"
    fi
  done
}

discard_staged_helpers() {
  rm -rf -- "$STAGED_GUARDED" "$STAGED_PRIVILEGED"
  forget_an_install_that_left_nothing
}

# Copies the executable and the manifest pair into a root-owned staging folder, then checks the copy
# (never the source, which its owner could change after the check).
stage_helper() {
  exe=$1 source=$2 staged=$3 team=$4
  rm -rf -- "$staged"
  if ! mkdir -m 700 -- "$staged" 2>/dev/null || ! cp -- "$source/$exe" "$staged/$exe" 2>/dev/null; then
    discard_staged_helpers
    fail "could not copy the helper"
  fi
  # The version the guard compares a later build against.
  [ -f "$source/vantrel.version" ] && cp -- "$source/vantrel.version" "$staged/vantrel.version" 2>/dev/null
  if [ "$team" != - ]; then
    for name in vantrel.manifest vantrel.manifest.sig; do
      [ -f "$source/$name" ] && cp -- "$source/$name" "$staged/$name" 2>/dev/null
    done
  fi
  if ! chown -R root:root -- "$staged" || ! chmod -R go-w -- "$staged" || ! chmod 755 -- "$staged"; then
    discard_staged_helpers
    fail "could not take ownership of the helper"
  fi
  if [ "$team" != - ] && ! "$VERIFY_COPY" "$team" "$staged" "$exe" >/dev/null 2>&1; then
    discard_staged_helpers
    fail "the helper inside Vantrel is not signed by Vantrel's developer; nothing was changed"
  fi
  if [ ! -f "$staged/$exe" ] || [ -L "$staged/$exe" ] || ! chmod 755 -- "$staged/$exe"; then
    discard_staged_helpers
    fail "the copied helper has no executable"
  fi
}

# The application folder the guard took from the user (its uid, a tab, the path), handed back when
# the daemon's protection goes: copied beside itself, owned by the user, and swapped in. Only a
# root-owned folder in a folder only root changes; a folder the guard never took stays as it is (a
# `make install` keeps its root-owned folder). Never fails.
APP_TAKEN_RECORD=$SYSTEM_STATE_DIR/app-taken-from-user
hand_app_back() {
  [ -f "$APP_TAKEN_RECORD" ] || return 0
  IFS='	' read -r taken_uid taken_app <"$APP_TAKEN_RECORD" || [ -n "$taken_app" ] || return 0
  rm -f -- "$APP_TAKEN_RECORD"
  [ "$taken_uid" = "$1" ] && [ -d "$taken_app" ] && [ ! -L "$taken_app" ] || return 0
  [ "$(stat -c %u -- "$taken_app" 2>/dev/null)" = 0 ] || return 0
  parent=${taken_app%/*}
  parent=${parent:-/}
  owner_mode=$(stat -c '%u %a' -- "$parent" 2>/dev/null) || return 0
  case $owner_mode in '0 '*) ;; *) return 0 ;; esac
  case $(printf '%04d' "${owner_mode#0 }") in ???[2367] | ??[2367]?) return 0 ;; esac
  group=$(id -g -- "$1" 2>/dev/null) || return 0
  incoming=$parent/.vantrel-owner-incoming
  previous=$parent/.vantrel-owner-previous
  rm -rf -- "$incoming" "$previous"
  if ! cp -pR -- "$taken_app" "$incoming" 2>/dev/null || ! chown -R "$1:$group" -- "$incoming" ||
    ! chmod -R u+w,go-w -- "$incoming" || ! mv -f -- "$taken_app" "$previous"; then
    rm -rf -- "$incoming"
    return 0
  fi
  if ! mv -f -- "$incoming" "$taken_app"; then
    mv -f -- "$previous" "$taken_app"
    rm -rf -- "$incoming"
    return 0
  fi
  rm -rf -- "$previous"
  return 0
}

real_app_bundle() {
  [ -d "$1" ] && [ ! -L "$1" ]
}

require_app_signed_by_team() {
  real_app_bundle "$1" || return 0
  [ "$2" = - ] && return 0
  "$VERIFY_COPY" "$2" "$1" "$DAEMON_EXE" >/dev/null 2>&1 ||
    fail "Vantrel at $1 is not signed by Vantrel's developer; nothing was changed"
}

# The folder to delete must be ours: a real folder, owned by root or by the user, carrying the
# daemon in its manifest, and signed with the pinned key when one is pinned.
require_this_to_be_vantrel() {
  real_app_bundle "$1" || fail "$1 is not an app; nothing was removed"
  owner=$(stat -c %u -- "$1" 2>/dev/null) || owner=
  if [ "$owner" != 0 ] && [ "$owner" != "$2" ]; then
    fail "$1 is not Vantrel; nothing was removed"
  fi
  if [ ! -f "$1/vantrel.manifest" ] || [ -L "$1/vantrel.manifest" ] ||
    ! grep -q "^[0-9a-f]\{64\}  $DAEMON_EXE\$" "$1/vantrel.manifest"; then
    fail "$1 is not Vantrel; nothing was removed"
  fi
  pinned=
  [ -f "$PINNED_TEAM_FILE" ] && IFS= read -r pinned <"$PINNED_TEAM_FILE"
  [ -n "$pinned" ] && require_app_signed_by_team "$1" "$pinned"
  return 0
}

# Replaces a root-owned file with the text on standard input, through a staged file and a rename.
put_file() {
  target=$1 mode=$2
  staged="$target.vantrel-staged"
  rm -f -- "$staged"
  cat >"$staged" 2>/dev/null && chown root:root -- "$staged" && chmod "$mode" -- "$staged" &&
    mv -f -- "$staged" "$target" && return 0
  rm -f -- "$staged"
  return 1
}

record_pins() {
  if [ "$1" = - ]; then
    rm -f -- "$PINNED_TEAM_FILE"
  else
    printf '%s\n' "$1" | put_file "$PINNED_TEAM_FILE" 644 || fail "could not record the signing team"
  fi
  printf '%s\n' "$2" | put_file "$SOURCE_APP_FILE" 644 || fail "could not record where Vantrel is installed"
}

# The lock check before a removal reads each user's profiles where this record says they are, so a
# store moved out of sight cannot loosen it.
record_user_data_folder() {
  {
    if [ -f "$USER_DATA_RECORD" ]; then
      while IFS= read -r line; do
        case $line in
          "$1	"*) ;;
          *) printf '%s\n' "$line" ;;
        esac
      done <"$USER_DATA_RECORD"
    fi
    printf '%s\t%s\n' "$1" "$2"
  } | put_file "$USER_DATA_RECORD" 644 || fail "could not record where Vantrel keeps its data"
}

# The daemon's and the helper's lines go to the journal (journalctl --user -u vantrel-daemon, journalctl
# -u vantrel-privileged), where they write plain lines; the guard keeps its own file in SYSTEM_LOG_DIR.
guarded_agent_unit_text() {
  cat <<EOF
[Unit]
Description=Vantrel daemon
StartLimitIntervalSec=0

[Service]
Type=notify
NotifyAccess=main
ExecStart=$GUARDED_DAEMON
Restart=always
RestartSec=1
WatchdogSec=10
Environment=HOME=%h XDG_RUNTIME_DIR=%t
UnsetEnvironment=@VANTREL_UNSET_ENVIRONMENT@

[Install]
WantedBy=default.target
EOF
}

# The guard tells the watchdog after every pass (and after each slow call): a guard that stops doing
# its passes is killed and started again. Every process of its unit is root's, so the message is taken
# from any of them (systemd-notify sends it in the name of the process that ran it).
# The folder the guard keeps its answers in goes with the guard when it stops.
guard_unit_text() {
  cat <<EOF
[Unit]
Description=Vantrel guard
StartLimitIntervalSec=0

[Service]
ExecStart=/bin/sh $GUARD_SCRIPT $1
Restart=always
RestartSec=1
WatchdogSec=60
NotifyAccess=all
RuntimeDirectory=vantrel-guard
RuntimeDirectoryMode=0700
StandardError=append:$SYSTEM_LOG_DIR/vantrel-guard.log

[Install]
WantedBy=multi-user.target
EOF
}

privileged_unit_text() {
  cat <<EOF
[Unit]
Description=Vantrel domain blocker
StartLimitIntervalSec=0

[Service]
ExecStart=$PRIVILEGED_BIN
Environment=VANTREL_PRIVILEGED_GRPC_ADDR=$PRIVILEGED_GRPC_ADDR
Environment=VANTREL_INSTALL_USER=$1
Restart=always
RestartSec=200ms

[Install]
WantedBy=multi-user.target
EOF
}

polkit_rule_text() {
  cat <<EOF
// Written by vantrel-guarded: the protected user's daemon may point the resolver at its proxy.
polkit.addRule(function (action, subject) {
  if (action.id == "$RESOLVER_ACTION" && subject.user == "$1") {
    return polkit.Result.YES;
  }
});
EOF
}

# Whether the unit file systemd names is root's unit: the same file (device and inode), by whatever
# path systemd reached it (Debian links /etc/xdg/systemd/user to /etc/systemd/user).
is_the_guarded_unit() {
  # -ef is not POSIX, but the shells this runs under (dash, bash, busybox) all have it as a builtin.
  # shellcheck disable=SC3013
  [ -n "$1" ] && [ "$1" -ef "$GUARDED_AGENT_UNIT" ]
}

# Moves aside, as the user, a unit of the same name that would hide root's.
retire_the_users_own_unit() {
  state=$(as_user "$1" systemctl --user show -p FragmentPath -- "$UNIT" 2>/dev/null) || return 0
  fragment=${state#FragmentPath=}
  if [ -n "$fragment" ] && [ "$fragment" != /dev/null ] && ! is_the_guarded_unit "$fragment"; then
    as_user "$1" mv -f -- "$fragment" "$fragment.vantrel-disabled" >/dev/null 2>&1
  fi
}

# The installed copy's version (the copy's vantrel.version) beside it, or none.
keep_version_of() {
  if [ -f "$1/vantrel.version" ]; then
    cp -- "$1/vantrel.version" "$2.version"
  else
    rm -f -- "$2.version"
  fi
}

# The guard keeps the daemon running through the user's service manager, which then runs without a
# login too (lingering); a linger this script switched on is recorded and switched off with the tier.
linger_for() {
  name=$(id -un -- "$1" 2>/dev/null) || return 0
  [ -f "/var/lib/systemd/linger/$name" ] && return 0
  loginctl enable-linger -- "$name" >/dev/null 2>&1 && : >"$SYSTEM_STATE_DIR/lingering-for-$1"
  return 0
}

stop_lingering_for() {
  [ -f "$SYSTEM_STATE_DIR/lingering-for-$1" ] || return 0
  name=$(id -un -- "$1" 2>/dev/null) && loginctl disable-linger -- "$name" >/dev/null 2>&1
  rm -f -- "$SYSTEM_STATE_DIR/lingering-for-$1"
}

commit_guarded() {
  guarded_agent_unit_text "$2" | put_file "$GUARDED_AGENT_UNIT" 644 ||
    fail "could not write the service description"
  linger_for "$1"
  if user_manager_runs "$1"; then
    as_user "$1" systemctl --user stop -- "$UNIT" >/dev/null 2>&1
  fi
  rm -f -- "$GUARDED_DAEMON"
  mv -f -- "$STAGED_GUARDED/$DAEMON_EXE" "$GUARDED_DAEMON" 2>/dev/null || fail "could not put the helper in place"
  keep_version_of "$STAGED_GUARDED" "$GUARDED_DAEMON"
  rm -rf -- "$STAGED_GUARDED"
  if user_manager_runs "$1"; then
    retire_the_users_own_unit "$1"
    as_user "$1" systemctl --user daemon-reload >/dev/null 2>&1
    as_user "$1" systemctl --user unmask -- "$UNIT" >/dev/null 2>&1
    as_user "$1" systemctl --user enable -- "$UNIT" >/dev/null 2>&1
    as_user "$1" systemctl --user restart -- "$UNIT" >/dev/null 2>&1
  fi
}

commit_guard() {
  if ! cp -- "$GUARD_SOURCE" "$GUARD_SCRIPT.vantrel-staged" 2>/dev/null ||
    ! chown root:root -- "$GUARD_SCRIPT.vantrel-staged" || ! chmod 755 -- "$GUARD_SCRIPT.vantrel-staged" ||
    ! mv -f -- "$GUARD_SCRIPT.vantrel-staged" "$GUARD_SCRIPT"; then
    rm -f -- "$GUARD_SCRIPT.vantrel-staged"
    fail "could not write the guard"
  fi
  guard_unit_text "$1" | put_file "$GUARD_UNIT_FILE" 644 || fail "could not write the guard's service description"
  systemctl daemon-reload >/dev/null 2>&1
  systemctl enable -- "$GUARD_UNIT" >/dev/null 2>&1
  systemctl restart -- "$GUARD_UNIT" >/dev/null 2>&1 || fail "systemd refused to start the guard"
}

await_guarded_executor() {
  user_manager_runs "$1" || return 0
  polls=0
  while :; do
    state=$(as_user "$1" systemctl --user show -p FragmentPath -p ActiveState -- "$UNIT" 2>/dev/null) || state=
    fragment='' active=''
    while IFS='=' read -r key value; do
      case $key in
        FragmentPath) fragment=$value ;;
        ActiveState) active=$value ;;
      esac
    done <<EOF
$state
EOF
    [ "$active" = active ] && is_the_guarded_unit "$fragment" && return 0
    polls=$((polls + 1))
    [ "$polls" -ge 40 ] && fail "it was installed, but the blocker has not started"
    sleep 0.5
  done
}

install_user_name() {
  name=$(id -un -- "$1" 2>/dev/null) || fail "the user id $1 belongs to no account"
  case $name in
    '' | *[!A-Za-z0-9._-]*) fail "the user name '$name' cannot be written into a property list" ;;
  esac
  printf '%s\n' "$name"
}

# The helper keeps one process id for five samples in a row within 20 s.
privileged_stays_running() {
  samples=0 seen='' run=0
  while [ "$samples" -lt 40 ]; do
    pid=$(systemctl show -p MainPID --value -- "$PRIVILEGED_UNIT" 2>/dev/null) || pid=
    case $pid in '' | 0 | *[!0-9]*) pid= ;; esac
    if [ -n "$pid" ] && [ "$pid" = "$seen" ]; then
      run=$((run + 1))
    elif [ -n "$pid" ]; then
      seen=$pid run=1
    else
      seen='' run=0
    fi
    [ "$run" -ge 5 ] && return 0
    samples=$((samples + 1))
    sleep 0.5
  done
  return 1
}

start_privileged() {
  privileged_unit_text "$1" | put_file "$PRIVILEGED_UNIT_FILE" 644 || return 1
  polkit_rule_text "$1" | put_file "$POLKIT_RULE" 644 || return 1
  systemctl daemon-reload >/dev/null 2>&1
  systemctl enable -- "$PRIVILEGED_UNIT" >/dev/null 2>&1 || return 1
  systemctl restart -- "$PRIVILEGED_UNIT" >/dev/null 2>&1 || return 1
  privileged_stays_running
}

stop_privileged() {
  systemctl stop -- "$PRIVILEGED_UNIT" >/dev/null 2>&1
  wait_until_gone "$PRIVILEGED_UNIT" 120
}

# Hands the resolvers back: every link whose only server is the local proxy is reverted, the kill
# switch and DNS steering tables go and the cache is flushed. Failures are ignored.
release_network() {
  resolvectl dns 2>/dev/null | while IFS= read -r line; do
    case $line in
      Link\ *": $LOCAL_PROXY_RESOLVER")
        link=${line#*\(}
        link=${link%%\)*}
        [ -n "$link" ] && resolvectl revert "$link" >/dev/null 2>&1
        ;;
    esac
  done
  nft delete table inet vantrel >/dev/null 2>&1
  nft delete table inet vantrel_dns >/dev/null 2>&1
  resolvectl flush-caches >/dev/null 2>&1
  return 0
}

commit_privileged() {
  moved_aside=
  rm -f -- "$PREVIOUS_PRIVILEGED"
  if [ -f "$PRIVILEGED_BIN" ]; then
    stop_privileged
    mv -f -- "$PRIVILEGED_BIN" "$PREVIOUS_PRIVILEGED" 2>/dev/null ||
      fail "could not move the previous domain blocker aside"
    moved_aside=1
  fi
  mv -f -- "$STAGED_PRIVILEGED/$PRIVILEGED_EXE" "$PRIVILEGED_BIN" 2>/dev/null ||
    fail "could not put the domain blocker in place"
  if start_privileged "$1"; then
    keep_version_of "$STAGED_PRIVILEGED" "$PRIVILEGED_BIN"
    rm -rf -- "$STAGED_PRIVILEGED"
    rm -f -- "$PREVIOUS_PRIVILEGED"
    return 0
  fi
  rm -rf -- "$STAGED_PRIVILEGED"
  stop_privileged
  rm -f -- "$PRIVILEGED_BIN"
  if [ -n "$moved_aside" ]; then
    mv -f -- "$PREVIOUS_PRIVILEGED" "$PRIVILEGED_BIN"
    start_privileged "$1"
    fail "the new domain blocker would not start; the previous one is running again"
  fi
  systemctl disable -- "$PRIVILEGED_UNIT" >/dev/null 2>&1
  rm -f -- "$PRIVILEGED_UNIT_FILE" "$POLKIT_RULE"
  systemctl daemon-reload >/dev/null 2>&1
  release_network
  forget_an_install_that_left_nothing
  fail "systemd would not start the domain blocker; nothing was changed"
}

remove_privileged() {
  stop_privileged
  systemctl disable -- "$PRIVILEGED_UNIT" >/dev/null 2>&1
  rm -f -- "$PRIVILEGED_UNIT_FILE" "$POLKIT_RULE"
  systemctl daemon-reload >/dev/null 2>&1
  release_network
  rm -rf -- "$PRIVILEGED_BIN" "$PRIVILEGED_BIN.version" "$PREVIOUS_PRIVILEGED" "$STAGED_PRIVILEGED" "$MTLS_DIR"
}

remove_guarded() {
  if user_manager_runs "$1"; then
    as_user "$1" systemctl --user stop -- "$UNIT" >/dev/null 2>&1
    as_user "$1" systemctl --user disable -- "$UNIT" >/dev/null 2>&1
  fi
  rm -rf -- "$GUARDED_DAEMON" "$GUARDED_DAEMON.version" "$STAGED_GUARDED" "$GUARDED_AGENT_UNIT"
  if user_manager_runs "$1"; then
    as_user "$1" systemctl --user daemon-reload >/dev/null 2>&1
  fi
  stop_lingering_for "$1"
}

remove_root_dir_if_nothing_is_installed() {
  rm -rf -- "$GUARDED_DIR"
  rmdir -- "$VANTREL_ROOT_DIR" 2>/dev/null
  return 0
}

forget_an_install_that_left_nothing() {
  if [ ! -f "$GUARD_UNIT_FILE" ] && [ ! -f "$GUARDED_DAEMON" ] && [ ! -f "$PRIVILEGED_BIN" ]; then
    remove_root_dir_if_nothing_is_installed
  fi
}

remove_guard() {
  systemctl disable -- "$GUARD_UNIT" >/dev/null 2>&1
  rm -f -- "$GUARD_UNIT_FILE"
  systemctl daemon-reload >/dev/null 2>&1
}

keep_guard_only_for_what_is_left() {
  if [ -f "$GUARDED_DAEMON" ] || [ -f "$PRIVILEGED_BIN" ]; then
    systemctl start -- "$GUARD_UNIT" >/dev/null 2>&1 || fail "systemd refused to restart the guard"
  else
    remove_guard
    remove_root_dir_if_nothing_is_installed
  fi
}

require_helper_at() {
  if [ ! -f "$1/$2" ] || [ -L "$1/$2" ]; then
    fail "no helper at $1"
  fi
}

[ "$(id -u)" = 0 ] || fail "this has to run as root"

# One run at a time: two runs would swap the same copies.
exec 9>"$LOCK_FILE" || fail "could not take the installer's lock"
flock -w 600 9 || fail "another install is still running"

mode=${1:-}
[ $# -gt 0 ] && shift

case $mode in
  install)
    [ $# -eq 5 ] || fail "install takes 5 arguments"
    source=$1 user_id=$2 log_dir=$3 data_dir=$4 team=$5
    require_user_id "$user_id"
    require_team "$team"
    require_helper_at "$source" "$DAEMON_EXE"
    require_plist_safe_path "$log_dir" "the log directory"
    require_plist_safe_path "$data_dir" "the data directory"
    require_app_signed_by_team "$(app_holding "$source")" "$team"
    prepare_root_dir
    stage_helper "$DAEMON_EXE" "$source" "$STAGED_GUARDED" "$team"
    stop_guard
    record_pins "$team" "$(app_holding "$source")"
    record_user_data_folder "$user_id" "$data_dir"
    commit_guarded "$user_id" "$log_dir"
    commit_guard "$user_id"
    await_guarded_executor "$user_id"
    echo installed
    ;;
  install-dns)
    [ $# -eq 3 ] || fail "install-dns takes 3 arguments"
    source=$1 user_id=$2 team=$3
    require_user_id "$user_id"
    require_team "$team"
    require_helper_at "$source" "$PRIVILEGED_EXE"
    account=$(install_user_name "$user_id") || exit 1
    prepare_root_dir
    stage_helper "$PRIVILEGED_EXE" "$source" "$STAGED_PRIVILEGED" "$team"
    stop_guard
    record_pins "$team" "$(app_holding "$source")"
    commit_privileged "$account"
    commit_guard "$user_id"
    echo installed
    ;;
  install-all)
    [ $# -eq 6 ] || fail "install-all takes 6 arguments"
    source=$1 helper_source=$2 user_id=$3 log_dir=$4 data_dir=$5 team=$6
    require_user_id "$user_id"
    require_team "$team"
    require_helper_at "$source" "$DAEMON_EXE"
    require_helper_at "$helper_source" "$PRIVILEGED_EXE"
    require_plist_safe_path "$log_dir" "the log directory"
    require_plist_safe_path "$data_dir" "the data directory"
    account=$(install_user_name "$user_id") || exit 1
    require_app_signed_by_team "$(app_holding "$source")" "$team"
    prepare_root_dir
    stage_helper "$DAEMON_EXE" "$source" "$STAGED_GUARDED" "$team"
    stage_helper "$PRIVILEGED_EXE" "$helper_source" "$STAGED_PRIVILEGED" "$team"
    stop_guard
    record_pins "$team" "$(app_holding "$source")"
    record_user_data_folder "$user_id" "$data_dir"
    commit_guarded "$user_id" "$log_dir"
    commit_guard "$user_id"
    await_guarded_executor "$user_id"
    commit_privileged "$account"
    echo installed
    ;;
  uninstall)
    [ $# -eq 1 ] || fail "uninstall takes 1 argument"
    user_id=$1
    numeric "$user_id" || fail "'$user_id' is not a user id"
    stop_guard || fail "the guard would not stop; nothing was removed"
    remove_guarded "$user_id"
    keep_guard_only_for_what_is_left
    hand_app_back "$user_id"
    echo removed
    ;;
  uninstall-dns)
    [ $# -eq 0 ] || fail "uninstall-dns takes no arguments"
    stop_guard || fail "the guard would not stop; nothing was removed"
    remove_privileged
    keep_guard_only_for_what_is_left
    echo removed
    ;;
  uninstall-all)
    [ $# -eq 1 ] || fail "uninstall-all takes 1 argument"
    user_id=$1
    numeric "$user_id" || fail "'$user_id' is not a user id"
    stop_guard || fail "the guard would not stop; nothing was removed"
    remove_privileged
    remove_guarded "$user_id"
    keep_guard_only_for_what_is_left
    hand_app_back "$user_id"
    echo removed
    ;;
  uninstall-everything)
    [ $# -eq 2 ] || fail "uninstall-everything takes 2 arguments"
    user_id=$1 app=$2
    numeric "$user_id" || fail "'$user_id' is not a user id"
    require_this_to_be_vantrel "$app" "$user_id"
    # The folder `make install` put in place goes with everything that install made, through the
    # removal `sudo make uninstall` runs (refused while a profile is locked, as it is there).
    installed_prefix=
    [ -f "$MAKE_INSTALL_RECORD" ] && installed_prefix=$(sed -n 's/^prefix=//p' "$MAKE_INSTALL_RECORD")
    if [ -n "$installed_prefix" ] && [ "$app" = "$installed_prefix/lib/vantrel" ] &&
      [ -x "$LIBEXEC_DIR/vantrel-install-system" ]; then
      refusal=$("$LIBEXEC_DIR/vantrel-teardown-check" "uninstall Vantrel" 2>&1 >/dev/null) ||
        fail "${refusal:-the profile locks could not be checked; nothing was removed}"
      # The removal runs this script again for the guarded tier: the lock is not held across it.
      exec 9>&-
      exec "$LIBEXEC_DIR/vantrel-install-system" uninstall
    fi
    stop_guard || fail "the guard would not stop; nothing was removed"
    remove_privileged
    remove_guarded "$user_id"
    remove_guard
    remove_root_dir_if_nothing_is_installed
    rm -rf -- "$USER_DATA_RECORD" "$APP_TAKEN_RECORD"
    rm -rf -- "$app" 2>/dev/null
    [ ! -e "$app" ] || fail "Vantrel's protection was removed, but $app could not be deleted"
    rm -rf -- "$SYSTEM_LOG_DIR"
    echo removed
    ;;
  *)
    fail "unknown mode '$mode'"
    ;;
esac
exit 0
