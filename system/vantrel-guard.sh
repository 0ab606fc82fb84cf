#!/bin/sh
# vantrel-guard: the root guard of the guarded tier. Every few seconds it makes sure the protected
# user's daemon unit (the root-owned one in /etc/systemd/user) is unmasked, enabled, not overridden
# from the home, running, and neither it nor the user's service manager stopped or held by a
# debugger; about once a minute it refreshes root's copies from a newer
# signed build in the recorded source folder. It puts an application update the user asked for in
# place of a root-owned application folder, once root's own copy of it verifies, and when an
# administrator has deleted the application it removes everything the product installed and stops
# for good. It is started by vantrel-guard.service with the user id of the protected user as its only
# argument; its lines go to standard error (the guard's log).
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH
# The commands it runs as the protected user start where that user may be: a folder of root's left
# as the working folder would make them fail (find, for one, ends in an error when it cannot go back
# to where it started).
cd / || exit 1

TARGET_UID=${1:-}
UNIT=vantrel-daemon.service
SYSTEM_USER_UNIT=/etc/systemd/user/$UNIT
SECONDS_BETWEEN_PASSES=3
REFRESH_EVERY_PASSES=20
SECONDS_A_RESTART_MAY_TAKE=20
GUARDED_DIR=/usr/lib/vantrel/guarded
PINNED_TEAM_FILE=$GUARDED_DIR/team
SOURCE_APP_FILE=$GUARDED_DIR/source-app
VERIFY_COPY=/usr/libexec/vantrel/vantrel-verify-copy
# Root's own client of the user's service manager (its private socket).
MANAGER_CALL=/usr/libexec/vantrel/vantrel-manager-call
# Where `make install` put the application folder: PREFIX/lib/vantrel by its record, the default
# prefix's without one.
MAKE_INSTALL_RECORD=/etc/vantrel/install
DEFAULT_PREFIX=/usr/local
# An application moved elsewhere is looked for this deep below / and for at most this long.
DEPTH_OF_THE_SEARCH_FOR_A_MOVED_APP=5
SECONDS_THE_SEARCH_MAY_TAKE=20
VERSION_FILE=vantrel.version
GUARD_UNIT=vantrel-guard.service
PRIVILEGED_UNIT=vantrel-privileged.service
LOCATION_AGENT_UNIT=vantrel-location-agent.service
SYSTEM_UNIT_DIR=/etc/systemd/system
SYSTEM_STATE_DIR=/var/lib/vantrel
SYSTEM_LOG_DIR=/var/log/vantrel
POLKIT_RULE=/etc/polkit-1/rules.d/50-vantrel.rules
LOCAL_PROXY_RESOLVER=127.0.0.1
NATIVE_MESSAGING_MANIFEST=com.vantrel.bridge.json
SECONDS_THE_APP_MAY_BE_MISSING=20
APP_UPDATE_DIR_IN_HOME=.local/share/vantrel/update
STAGED_APP_UPDATE='staged-app'
APP_UPDATE_REQUEST=request
VERIFIED_APP_UPDATE=$GUARDED_DIR/.app-update
APP_EXECUTABLE=vantrel
# The application folder the guard took from the user to root, handed back when the tier goes.
APP_TAKEN_RECORD=$SYSTEM_STATE_DIR/app-taken-from-user
# What the product keeps in the home, relative to it, one a line.
WHAT_VANTREL_KEEPS_IN_HOME='.local/share/vantrel
.config/vantrel
.config/vantrel_daemon
.cache/vantrel
.local/state/vantrel
.local/share/com.vantrel.vantrelui
.cache/com.vantrel.vantrelui
.config/com.vantrel.vantrelui
.config/autostart/vantrel.desktop
.config/systemd/user/vantrel-daemon.service'
# What never belongs in the user's service manager: the loader's variables and our own settings
# (`systemctl --user set-environment` could plant them for the daemon), by name or by prefix.
PLANTED_PREFIXES='LD_ VANTREL_'
PLANTED_NAMES='GCONV_PATH GLIBC_TUNABLES'
# What the daemon's unit drops whatever the manager holds (its UnsetEnvironment=, the same list): a
# daemon found running with one of these, or with a HOME or XDG_RUNTIME_DIR other than the account's
# (the unit sets those two), started around the unit and is restarted.
DAEMON_DROPS='@VANTREL_DAEMON_DROPS@'
# The user's service manager answers within this, or counts as silent; a start or a restart waits
# for the daemon's readiness, and a reload for every unit, so those have longer.
SECONDS_THE_MANAGER_MAY_TAKE=5
SECONDS_A_START_MAY_TAKE=20
# Anything else run as the user (a move, a removal, a test in the home); a copy of a file takes longer.
SECONDS_A_USER_CALL_MAY_TAKE=5
SECONDS_A_COPY_MAY_TAKE=60
ALREADY_REFUSED=
APP_MISSING_SINCE=
APP_GONE_NOTED=
MANAGER_UNREACHABLE_NOTED=
# The user's service manager (its process id) once seen as the daemon's parent or looked up.
MANAGER_PID=

log() {
  printf '%s vantrel-guard: %s\n' "$(date '+%Y-%m-%dT%H:%M:%S%z')" "$*" >&2
}

case $TARGET_UID in
  '' | *[!0-9]*)
    log "usage: vantrel-guard <uid>"
    exit 2
    ;;
esac

# The protected user's name, group and home, from the account database once for the guard's life.
entry=$(getent passwd "$TARGET_UID" 2>/dev/null) || entry=
IFS=: read -r TARGET_NAME _ _ TARGET_GID _ SUBJECT_HOME _ <<EOF
$entry
EOF
case $SUBJECT_HOME in /?*) ;; *) SUBJECT_HOME= ;; esac
case $TARGET_GID in '' | *[!0-9]*) TARGET_NAME= ;; esac
if [ -z "$TARGET_NAME" ]; then
  log "no user has the id $TARGET_UID"
  exit 1
fi
RUNTIME_DIR=/run/user/$TARGET_UID
# Root's own folder for what the guard keeps while it runs (the answers of the user's calls).
GUARD_RUN_DIR=/run/vantrel-guard
MANAGER_ANSWER=$GUARD_RUN_DIR/answer
if [ -e "$GUARD_RUN_DIR" ] || [ -L "$GUARD_RUN_DIR" ]; then
  rm -rf -- "$GUARD_RUN_DIR"
fi
if ! mkdir -m 700 -- "$GUARD_RUN_DIR"; then
  log "could not create $GUARD_RUN_DIR"
  exit 1
fi

# Runs a command as the protected user (its ids and groups), in reach of that user's service manager,
# for at most $1 seconds. Anything the guard does in the user's home goes through here, so a link
# planted there never leads root anywhere. setpriv changes the ids and runs the command in the same
# process, with no login session: a session opened and closed every pass would cost most of the pass
# and fill the system's log with two lines every few seconds. The time limit is root's (timeout runs
# as root, around setpriv): the user may stop or hold what runs as them, never the timeout, which
# ends it (status 124, or 137 once killed). Output a caller reads goes to a file, not a pipe: nothing
# of the user's can hold up the guard by keeping a pipe open.
as_user_within() {
  limit=$1
  shift
  HOME=$SUBJECT_HOME USER=$TARGET_NAME LOGNAME=$TARGET_NAME XDG_RUNTIME_DIR=$RUNTIME_DIR \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$RUNTIME_DIR/bus \
    timeout -k 1 "$limit" setpriv --reuid="$TARGET_UID" --regid="$TARGET_GID" --init-groups -- "$@" </dev/null
}

as_user() {
  as_user_within "$SECONDS_A_USER_CALL_MAY_TAKE" "$@"
}

# A call of the user's service manager by the user's own systemctl (the manager's own client refuses
# to talk to it as another user), that gives up after $1 seconds, status 124 or 137 then: a manager
# that does not answer, or a systemctl the user stopped or holds, never holds up the guard past
# root's time limit. Its answer goes through a file of root's and is then written out by root, so
# that a process of the user's that kept systemctl's output open cannot hold up whatever reads it.
manager_call_within() {
  limit=$1
  shift
  as_user_within "$limit" systemctl --user "$@" >"$MANAGER_ANSWER"
  called=$?
  cat -- "$MANAGER_ANSWER" 2>/dev/null
  return "$called"
}

user_systemctl() {
  manager_call_within "$SECONDS_THE_MANAGER_MAY_TAKE" "$@"
}

# The same for what waits longer: a start or a restart (the daemon's readiness), a reload. The
# watchdog hears from the guard after each.
user_systemctl_slow() {
  manager_call_within "$SECONDS_A_START_MAY_TAKE" "$@"
  slow_status=$?
  still_here
  return "$slow_status"
}

# Tells systemd the guard is still making its passes (its unit's watchdog restarts a guard that stops
# telling it). systemd-notify, run as root by the guard itself, sends in the name of the process that
# ran it (the guard); the unit takes the message from any of its processes, all of them root's. It
# waits on systemd alone.
still_here() {
  [ -n "${NOTIFY_SOCKET:-}" ] || return 0
  systemd-notify WATCHDOG=1 >/dev/null 2>&1
  return 0
}

# Reads the output of `systemctl show` into variables, with the shell's own builtins only: a pass
# with nothing to do costs one call of systemctl and nothing more.
read_state() {
  file_state='' active='' sub_state='' main_pid='' fragment='' drop_ins=''
  while IFS='=' read -r key value; do
    case $key in
      UnitFileState) file_state=$value ;;
      ActiveState) active=$value ;;
      SubState) sub_state=$value ;;
      MainPID) main_pid=$value ;;
      FragmentPath) fragment=$value ;;
      DropInPaths) drop_ins=$value ;;
    esac
  done <<EOF
$1
EOF
}

# Asks the user's service manager as root, straight through the manager's private socket, which the
# manager serves itself: no process of the user's stands between, so none the user stops or holds
# keeps the answer from coming. The client talks only to the manager the system manager names (the
# main process of user@UID.service), and refuses a socket anyone else serves. It waits $1 seconds at
# most (root's time limit around it too); status 124 when the manager did not answer, 125 when it
# cannot be asked this way (no client installed, no manager running, the socket refused): the caller
# asks by the user's own systemctl then.
root_manager_call() {
  limit=$1
  shift
  [ -x "$MANAGER_CALL" ] || return 125
  named=$(timeout -k 1 5 systemctl show -p MainPID --value -- "user@$TARGET_UID.service" 2>/dev/null) ||
    return 125
  is_users_manager "$named" || return 125
  MANAGER_PID=$named
  timeout -k 1 $((limit + 2)) "$MANAGER_CALL" "$TARGET_UID" "$named" "$limit" "$@" 2>/dev/null
  case $? in
    0) return 0 ;;
    1) return 1 ;;
    4 | 124 | 137) return 124 ;;
    *) return 125 ;;
  esac
}

unit_state() {
  root_manager_call "$SECONDS_THE_MANAGER_MAY_TAKE" show "$UNIT"
  asked=$?
  [ "$asked" = 125 ] || return "$asked"
  user_systemctl show -p LoadState -p UnitFileState -p ActiveState -p SubState -p MainPID \
    -p FragmentPath -p DropInPaths -- "$UNIT" 2>/dev/null
}

# Starts or restarts ($1) the daemon's unit and waits for its readiness: as root through the
# manager's private socket, else by the user's systemctl. The watchdog hears from the guard after.
unit_job() {
  root_manager_call "$SECONDS_A_START_MAY_TAKE" "$1" "$UNIT" >/dev/null
  job=$?
  still_here
  [ "$job" = 125 ] || return "$job"
  user_systemctl_slow "$1" -- "$UNIT" >/dev/null 2>&1
}

# The program the root-owned unit runs, into program: what the daemon's main process must be.
read_unit_program() {
  program=
  while IFS= read -r line; do
    case $line in
      ExecStart=*)
        program=${line#ExecStart=}
        program=${program%% *}
        return 0
        ;;
    esac
  done <"$SYSTEM_USER_UNIT"
}

# One field of /proc/PID/status (its first word) into field, with builtins only (no subshell).
proc_status() {
  field=
  [ -r "/proc/$1/status" ] || return 1
  while read -r key value _; do
    if [ "$key" = "$2:" ]; then
      field=$value
      return 0
    fi
  done <"/proc/$1/status"
  return 1
}

# Whether the process is traced: its status names a tracer, whose id goes into tracer.
traced_by() {
  tracer=
  proc_status "$1" TracerPid || return 1
  case $field in '' | 0 | 1 | *[!0-9]*) return 1 ;; esac
  tracer=$field
}

# A process stopped by a signal (state T) or held by a tracer (state t, or a tracer in its status)
# goes on again: the tracer is ended (the guard is root; its end lets go of every process it held)
# and the process is resumed. $2 says what the process is, for the log. Success when it was held.
# While the user's service manager is held it reaps nothing and restarts nothing, and a daemon held
# at its start never gets to enforce anything.
free_held_process() {
  held_pid=$1
  proc_status "$held_pid" State || return 1
  held_state=$field
  if traced_by "$held_pid" && [ "$tracer" != "$$" ]; then
    held_by=$tracer
    tracer_exe=$(readlink -- "/proc/$held_by/exe" 2>/dev/null) || tracer_exe=
    kill -KILL "$held_by" 2>/dev/null
    # The tracer's end detaches what it traced; a moment for the kernel to let go (at most 1 s).
    waited=0
    while traced_by "$held_pid" && [ "$waited" -lt 20 ]; do
      sleep 0.05
      waited=$((waited + 1))
    done
    kill -CONT "$held_pid" 2>/dev/null
    log "ended $held_by (${tracer_exe:-gone}), which traced the $2, and resumed it"
    return 0
  fi
  case $held_state in
    T* | t*)
      kill -CONT "$held_pid" 2>/dev/null
      log "resumed the stopped $2"
      return 0
      ;;
  esac
  return 1
}

# Whether the process is the protected user's service manager: systemd, run by that user.
is_users_manager() {
  case $1 in '' | 0 | 1 | *[!0-9]*) return 1 ;; esac
  proc_status "$1" Uid && [ "$field" = "$TARGET_UID" ] || return 1
  comm=
  read -r comm <"/proc/$1/comm" 2>/dev/null
  [ "$comm" = systemd ]
}

# Whether the user's service manager is meant to run without a login (the user lingers).
user_lingers() {
  [ -f "/var/lib/systemd/linger/$TARGET_NAME" ]
}

# The user's manager stopped with a signal (kill -STOP) or held by a tracer goes on again: while it
# is held it reaps nothing and restarts nothing, so a daemon killed meanwhile would stay down. The
# manager is the one last seen (the daemon's parent, or looked up when it did not answer). Success
# when it was held.
free_a_held_manager() {
  [ -n "$MANAGER_PID" ] || return 1
  if ! is_users_manager "$MANAGER_PID"; then
    MANAGER_PID=
    return 1
  fi
  free_held_process "$MANAGER_PID" "service manager of user $TARGET_UID ($MANAGER_PID)"
}

# The user's service manager could not be asked ($1: the call's status, 124 when it did not answer
# in time). A stopped or traced one is set going again; one that runs is only slow and is asked again
# the next pass (it runs the user's whole session: it is never ended); one that ended (`systemctl
# --user exit`, for one) is started again while the user lingers or is logged in. The guard says so
# once and tries again every pass. Success: ask the manager again now.
manager_unreachable() {
  MANAGER_PID=$(timeout -k 1 10 systemctl show -p MainPID --value -- "user@$TARGET_UID.service" 2>/dev/null)
  if is_users_manager "$MANAGER_PID"; then
    free_a_held_manager && return 0
    [ -n "$MANAGER_UNREACHABLE_NOTED" ] ||
      log "the service manager of user $TARGET_UID ($MANAGER_PID) did not answer within $SECONDS_THE_MANAGER_MAY_TAKE s; asking it again every pass"
    MANAGER_UNREACHABLE_NOTED=1
    return 1
  fi
  if user_lingers || [ -d "$RUNTIME_DIR" ]; then
    if timeout -k 1 30 systemctl start -- "user@$TARGET_UID.service" >/dev/null 2>&1; then
      log "started the service manager of user $TARGET_UID, which had ended"
      MANAGER_UNREACHABLE_NOTED=
      return 0
    fi
  else
    # Not logged in and not lingering: the manager starts the daemon itself at the next login.
    return 1
  fi
  [ -n "$MANAGER_UNREACHABLE_NOTED" ] ||
    log "could not reach the service manager of user $TARGET_UID; trying again every pass"
  MANAGER_UNREACHABLE_NOTED=1
  return 1
}

# Whether the name is one the user's service manager must not hold.
planted_name() {
  for prefix in $PLANTED_PREFIXES; do
    case $1 in "$prefix"*) return 0 ;; esac
  done
  for planted_one in $PLANTED_NAMES; do
    [ "$1" = "$planted_one" ] && return 0
  done
  return 1
}

# Whether the daemon must not have started with the assignment (name=value).
bends_the_daemon() {
  name=${1%%=*}
  case $name in
    HOME)
      [ "${1#*=}" != "$SUBJECT_HOME" ]
      return
      ;;
    XDG_RUNTIME_DIR)
      [ "${1#*=}" != "$RUNTIME_DIR" ]
      return
      ;;
  esac
  planted_name "$name" && return 0
  for dropped in $DAEMON_DROPS; do
    [ "$name" = "$dropped" ] && return 0
  done
  return 1
}

# Variables planted in the user's service manager go (a HOME other than the account's is put back),
# and a daemon that started with one, or with anything its unit drops, is restarted without it.
# Success when the daemon was restarted.
keep_the_environment_clean() {
  planted='' home_moved=''
  env_now=$(root_manager_call "$SECONDS_THE_MANAGER_MAY_TAKE" environment)
  case $? in
    0) ;;
    125) env_now=$(user_systemctl show-environment 2>/dev/null) || env_now= ;;
    *) env_now= ;;
  esac
  # One variable a line: the manager prints a value with a control character quoted as $'...', a
  # newline as \n. A value with a newline is no one's real setting and only muddles what reads the
  # environment line by line: it goes too.
  newline='\n'
  while IFS= read -r assignment; do
    name=${assignment%%=*}
    case $name in '' | *[!A-Za-z0-9_]*) continue ;; esac
    value=${assignment#*=}
    if [ "$name" = HOME ]; then
      [ "$value" != "$SUBJECT_HOME" ] && home_moved=1
    elif planted_name "$name"; then
      planted="$planted $name"
    else
      case $value in "\$'"*"$newline"*) planted="$planted $name" ;; esac
    fi
  done <<EOF
$env_now
EOF
  if [ -n "$planted" ]; then
    # shellcheck disable=SC2086
    user_systemctl unset-environment -- $planted >/dev/null 2>&1
    log "removed$planted from the service manager of user $TARGET_UID"
  fi
  if [ -n "$home_moved" ]; then
    user_systemctl set-environment -- "HOME=$SUBJECT_HOME" >/dev/null 2>&1
    log "put HOME back to $SUBJECT_HOME in the service manager of user $TARGET_UID"
  fi
  case $1 in '' | 0 | *[!0-9]*) return 1 ;; esac
  [ -r "/proc/$1/environ" ] || return 1
  # The process's environment is NUL-separated and a value may hold newlines: one variable a line,
  # its newlines turned into another control character, so no value reads as a variable of its own.
  started_with=$(tr '\n\000' '\001\n' <"/proc/$1/environ" 2>/dev/null)
  while IFS= read -r assignment; do
    case $assignment in *=*) ;; *) continue ;; esac
    if bends_the_daemon "$assignment"; then
      unit_job restart
      log "restarted $UNIT, which had started with ${assignment%%=*} set"
      return 0
    fi
  done <<EOF
$started_with
EOF
  return 1
}

# Whether the unit file systemd names is the root-owned unit: the same file (device and inode), by
# whatever path systemd reached it (Debian links /etc/xdg/systemd/user to /etc/systemd/user).
is_the_guarded_unit() {
  # shellcheck disable=SC3013
  [ "$1" -ef "$SYSTEM_USER_UNIT" ]
}

# Whether only root can change the file: a regular file owned by root and writable by nobody else, in
# a folder only root changes (an administrator's drop-in, wherever systemd found it).
only_root_changes_the_file() {
  [ -f "$1" ] && [ ! -L "$1" ] && only_root_changes "$1" && only_root_changes "${1%/*}"
}

# Whether the process runs the unit's program: its executable (/proc/PID/exe) is that very file
# (device and inode; a copy, a replaced file or the loader are not).
runs_the_guarded_daemon() {
  case $1 in '' | 0 | *[!0-9]*) return 1 ;; esac
  # -ef is not POSIX, but the shells this runs under (dash, bash, busybox) all have it as a builtin.
  # shellcheck disable=SC3013
  [ -n "$program" ] && [ "/proc/$1/exe" -ef "$program" ]
}

# The daemon's unit as the guarded tier wrote it: unmasked, enabled, read from the root-owned file
# alone, running, its main process the guarded daemon and not stopped. A stopped or silent user
# manager counts as down (it is resumed or restarted), so that the daemon it restarts comes back.
keep_executor_loaded() {
  [ -f "$SYSTEM_USER_UNIT" ] || return 0
  read_unit_program
  free_a_held_manager
  if [ ! -d "$RUNTIME_DIR" ]; then
    manager_unreachable 1 || return 0
  fi
  state=$(unit_state)
  asked=$?
  if [ "$asked" != 0 ]; then
    manager_unreachable "$asked" || return 0
    state=$(unit_state) || return 0
  fi
  MANAGER_UNREACHABLE_NOTED=
  read_state "$state"
  if proc_status "$main_pid" PPid; then
    daemon_parent=$field
    is_users_manager "$daemon_parent" && MANAGER_PID=$daemon_parent && free_a_held_manager
  fi
  restarted='' changed='' moved=''
  case $file_state in
    masked*)
      user_systemctl unmask -- "$UNIT" >/dev/null 2>&1
      log "unmasked $UNIT for user $TARGET_UID"
      changed=1
      ;;
  esac
  # A unit of the same name in the home, or a drop-in beside it, would replace or bend ours: the
  # user's own copies are moved aside by the user's own account, and the unit restarted from ours
  # (what runs now was started from theirs).
  if [ -n "$fragment" ] && [ "$fragment" != /dev/null ] && ! is_the_guarded_unit "$fragment"; then
    as_user mv -f -- "$fragment" "$fragment.vantrel-disabled" >/dev/null 2>&1
    log "moved aside $fragment, which replaced $UNIT"
    moved=1
  fi
  for drop_in in $drop_ins; do
    only_root_changes_the_file "$drop_in" && continue
    as_user mv -f -- "$drop_in" "$drop_in.vantrel-disabled" >/dev/null 2>&1
    log "moved aside $drop_in, which changed $UNIT"
    moved=1
  done
  # The user's files are put aside and the unit read again before the daemon's environment is
  # judged, so that a restart for a bent environment starts the daemon from our unit alone.
  if [ -n "$changed" ] || [ -n "$moved" ]; then
    user_systemctl_slow daemon-reload >/dev/null 2>&1
  fi
  keep_the_environment_clean "$main_pid" && restarted=1
  if [ -n "$moved" ] && [ -z "$restarted" ]; then
    unit_job restart
    log "restarted $UNIT from $SYSTEM_USER_UNIT"
    restarted=1
  fi
  if [ -n "$changed$restarted" ]; then
    state=$(unit_state) || return 0
    read_state "$state"
  fi
  case $file_state in
    enabled | enabled-runtime) ;;
    *)
      if user_systemctl enable -- "$UNIT" >/dev/null 2>&1; then
        log "re-enabled $UNIT for user $TARGET_UID"
      else
        log "could not enable $UNIT for user $TARGET_UID"
      fi
      ;;
  esac
  case $active in
    active | activating | reloading)
      if [ "$sub_state" = auto-restart ]; then
        # Between an end and the manager's restart delay: started at once.
        unit_job start
      elif runs_the_guarded_daemon "$main_pid"; then
        # Stopped, or held by a tracer (at its start, before it can make itself untraceable).
        free_held_process "$main_pid" "daemon $main_pid"
      else
        # What the unit runs may be held by a tracer before its start: let go, so a restart can end it.
        free_held_process "$main_pid" "process $main_pid of $UNIT"
        ran=$(readlink -- "/proc/$main_pid/exe" 2>/dev/null) || ran=
        unit_job restart
        log "restarted $UNIT, whose main process (${main_pid:-none} ${ran:-}) was not $program"
        if state=$(unit_state); then
          read_state "$state"
          runs_the_guarded_daemon "$main_pid" || log "$UNIT still does not run $program"
        fi
      fi
      ;;
    *)
      if unit_job start; then
        log "started $UNIT for user $TARGET_UID"
      else
        log "could not start $UNIT for user $TARGET_UID"
      fi
      ;;
  esac
}

# Versions are dotted integers; "lt", "gt" or "eq", a missing field counting as 0.
dotted_integers() {
  case $1 in
    '' | .* | *. | *..* | *[!0-9.]*) return 1 ;;
  esac
  rest=$1
  while [ -n "$rest" ]; do
    field=${rest%%.*}
    [ ${#field} -le 18 ] || return 1
    case $rest in *.*) rest=${rest#*.} ;; *) rest= ;; esac
  done
  return 0
}

compare_dotted() {
  a=$1 b=$2
  while [ -n "$a" ] || [ -n "$b" ]; do
    x=${a%%.*} y=${b%%.*}
    x=${x:-0} y=${y:-0}
    # test(1) reads both as decimal numbers; fields have at most 18 digits.
    if [ "$x" -gt "$y" ]; then
      echo gt
      return
    fi
    if [ "$x" -lt "$y" ]; then
      echo lt
      return
    fi
    case $a in *.*) a=${a#*.} ;; *) a= ;; esac
    case $b in *.*) b=${b#*.} ;; *) b= ;; esac
  done
  echo eq
}

refresh_decision() {
  dotted_integers "$2" || {
    echo unreadable
    return
  }
  dotted_integers "$1" || {
    echo refresh
    return
  }
  case $(compare_dotted "$2" "$1") in
    gt) echo refresh ;;
    lt) echo downgrade ;;
    *) echo current ;;
  esac
}

# The first line of a regular file of root's or the protected user's, read without blocking (a pipe
# planted at the name gives nothing at once).
first_line() {
  line=
  if [ -f "$1" ] && [ ! -L "$1" ]; then
    line=$("$VERIFY_COPY" --read-regular "$1" 0 "$TARGET_UID" 2>/dev/null | head -n 1)
  fi
  printf '%s' "$line"
}

# The bytes of a regular file of root's or the protected user's to standard output, never blocking.
read_planted() {
  "$VERIFY_COPY" --read-regular "$1" 0 "$TARGET_UID" 2>/dev/null
}

pinned_team() {
  team=$(first_line "$PINNED_TEAM_FILE")
  case $team in
    '' | *[!A-Za-z0-9]*) ;;
    *) printf '%s' "$team" ;;
  esac
}

main_pid() {
  if [ "$1" = user ]; then
    user_systemctl show -p MainPID --value -- "$2" 2>/dev/null
  else
    systemctl show -p MainPID --value -- "$2" 2>/dev/null
  fi
}

# Restarts the unit; success once a new process id has been seen three times in a row.
restart_service() {
  old=$(main_pid "$1" "$2")
  if [ "$1" = user ]; then
    user_systemctl_slow restart -- "$2" >/dev/null 2>&1
  else
    systemctl restart -- "$2" >/dev/null 2>&1
  fi
  seen=0 tries=0
  while [ "$tries" -lt "$SECONDS_A_RESTART_MAY_TAKE" ]; do
    pid=$(main_pid "$1" "$2")
    case $pid in
      '' | 0 | *[!0-9]*) seen=0 ;;
      *) if [ "$pid" != "$old" ]; then seen=$((seen + 1)); else seen=0; fi ;;
    esac
    [ "$seen" -ge 3 ] && return 0
    tries=$((tries + 1))
    sleep 1
  done
  return 1
}

# A refresh that stopped between its two renames left the installed copy aside: it goes back.
finish_interrupted_swap() {
  installed=$GUARDED_DIR/$1
  previous=$GUARDED_DIR/.refresh-previous-$1
  if [ ! -e "$installed" ] && [ -f "$previous" ]; then
    mv -f -- "$previous" "$installed" && log "put back the $1 an interrupted refresh had moved aside"
  fi
  staged=$GUARDED_DIR/.refresh-staged-$1
  if [ -e "$staged" ] || [ -L "$staged" ] || [ -e "$previous" ] || [ -L "$previous" ]; then
    rm -rf -- "$staged" "$previous"
  fi
}

# Copies the candidate into a root-only folder, checks that copy (never the candidate, which its
# owner can still change), and swaps it in; a copy that does not stay running is swapped back.
install_verified_copy() {
  exe=$1 app=$2 team=$3 scope=$4 unit=$5
  installed=$GUARDED_DIR/$exe
  staged=$GUARDED_DIR/.refresh-staged-$exe
  previous=$GUARDED_DIR/.refresh-previous-$exe
  rm -rf -- "$staged"
  if ! mkdir -m 700 -- "$staged" || ! read_planted "$app/$exe" >"$staged/$exe"; then
    rm -rf -- "$staged"
    log "could not copy $app/$exe"
    return 1
  fi
  for name in vantrel.manifest vantrel.manifest.sig "$VERSION_FILE"; do
    [ -f "$app/$name" ] && read_planted "$app/$name" >"$staged/$name"
  done
  if ! chown -R root:root -- "$staged" || ! chmod -R go-w -- "$staged"; then
    rm -rf -- "$staged"
    log "could not take ownership of the copy of $app/$exe"
    return 1
  fi
  if ! "$VERIFY_COPY" "$team" "$staged" "$exe" >/dev/null 2>&1; then
    rm -rf -- "$staged"
    log "refused $app/$exe: it is not signed by the key this computer's protection was installed from"
    return 1
  fi
  if [ "$(refresh_decision "$(first_line "$installed.version")" "$(first_line "$staged/$VERSION_FILE")")" != refresh ] ||
    [ ! -f "$staged/$exe" ]; then
    rm -rf -- "$staged"
    log "refused $app/$exe: the verified copy is not a newer build"
    return 1
  fi
  chmod 755 -- "$staged/$exe"
  rm -f -- "$previous"
  if ! mv -f -- "$installed" "$previous"; then
    rm -rf -- "$staged"
    return 1
  fi
  if ! mv -f -- "$staged/$exe" "$installed"; then
    mv -f -- "$previous" "$installed"
    rm -rf -- "$staged"
    return 1
  fi
  [ -f "$installed.version" ] && cp -- "$installed.version" "$staged/.previous-version"
  cp -- "$staged/$VERSION_FILE" "$installed.version"
  if restart_service "$scope" "$unit"; then
    rm -rf -- "$previous" "$staged"
    return 0
  fi
  log "the refreshed $exe did not stay running; the previous build is back"
  mv -f -- "$installed" "$staged/$exe"
  mv -f -- "$previous" "$installed"
  if [ -f "$staged/.previous-version" ]; then
    cp -- "$staged/.previous-version" "$installed.version"
  else
    rm -f -- "$installed.version"
  fi
  rm -rf -- "$staged"
  restart_service "$scope" "$unit"
  return 1
}

# The application folder `make install` puts in place (it need not exist).
default_app() {
  prefix=
  if [ -f "$MAKE_INSTALL_RECORD" ] && [ ! -L "$MAKE_INSTALL_RECORD" ]; then
    while IFS= read -r line; do
      case $line in prefix=/*) prefix=${line#prefix=} ;; esac
    done <"$MAKE_INSTALL_RECORD"
  fi
  printf '%s/lib/vantrel' "${prefix:-$DEFAULT_PREFIX}"
}

# A newer signed build of the program in the recorded application folder, then in the default one,
# replaces root's copy: the first that is newer and checks out, each candidate tried (or reported)
# once per guard process until its contents or version change.
refresh_helper() {
  exe=$1 scope=$2 unit=$3
  finish_interrupted_swap "$exe"
  [ -f "$GUARDED_DIR/$exe" ] || return 0
  team=$(pinned_team)
  [ -n "$team" ] || return 0
  recorded=$(first_line "$SOURCE_APP_FILE")
  fallback=$(default_app)
  [ "$fallback" = "$recorded" ] && fallback=
  for app in "$recorded" "$fallback"; do
    if [ -z "$app" ] || [ ! -f "$app/$exe" ]; then
      continue
    fi
    candidate_version=$(first_line "$app/$VERSION_FILE")
    decision=$(refresh_decision "$(first_line "$GUARDED_DIR/$exe.version")" "$candidate_version")
    [ "$decision" = current ] && continue
    if [ "$decision" = refresh ]; then
      key="$exe $(for name in "$exe" vantrel.manifest vantrel.manifest.sig "$VERSION_FILE"; do
        read_planted "$app/$name"
      done | cksum)"
    else
      key="$exe $decision $candidate_version"
    fi
    case $ALREADY_REFUSED in *"|$key|"*) continue ;; esac
    ALREADY_REFUSED="$ALREADY_REFUSED|$key|"
    if [ "$decision" = refresh ]; then
      if install_verified_copy "$exe" "$app" "$team" "$scope" "$unit"; then
        log "refreshed $exe from $app to $candidate_version"
        return 0
      fi
    else
      log "left $exe alone: the build in $app is $decision"
    fi
  done
  return 0
}

refresh_installed_helpers() {
  [ -f "$SYSTEM_USER_UNIT" ] && refresh_helper vantrel-daemon-server user "$UNIT"
  [ -f /etc/systemd/system/vantrel-privileged.service ] &&
    refresh_helper vantrel-privileged-server system vantrel-privileged.service
  return 0
}

# The recorded application folder into app (empty without a record) and its folder into parent
# ("/" for a top-level one), with builtins only.
read_recorded_app() {
  app=
  if [ -f "$SOURCE_APP_FILE" ] && [ ! -L "$SOURCE_APP_FILE" ]; then
    IFS= read -r app <"$SOURCE_APP_FILE" || [ -n "$app" ]
  fi
  parent=${app%/*}
  parent=${parent:-/}
  return 0
}

# Whether only root can change the entries of the folder: owned by root, writable by nobody else.
only_root_changes() {
  owner_mode=$(stat -c '%u %a' -- "$1" 2>/dev/null) || return 1
  case $owner_mode in
    '0 '*) ;;
    *) return 1 ;;
  esac
  case $(printf '%04d' "${owner_mode#0 }") in
    ???[2367] | ??[2367]?) return 1 ;;
  esac
  return 0
}

# An application update stopped between its two renames left the application aside: it goes back.
finish_interrupted_app_update() {
  read_recorded_app
  [ -n "$app" ] || return 0
  previous=$parent/.vantrel-previous-guard
  incoming=$parent/.vantrel-update-guard
  if [ ! -e "$previous" ] && [ ! -L "$previous" ] && [ ! -e "$incoming" ] && [ ! -L "$incoming" ]; then
    return 0
  fi
  # Only in a folder no one but root changes; anything else there is not the guard's.
  only_root_changes "$parent" || return 0
  if [ ! -e "$app" ] && [ ! -L "$app" ] && [ -d "$previous" ] && [ ! -L "$previous" ]; then
    mv -f -- "$previous" "$app" && log "put back $app, which an interrupted update had moved aside"
  fi
  rm -rf -- "$previous" "$incoming"
}

# Copies the files of the staged folder into a root-only folder, each read by the user's own account
# (so a link planted there reaches only what the user may read anyway), then owned by root.
copy_offered_app() {
  mkdir -m 700 -- "$2" 2>/dev/null || return 1
  as_user_within "$SECONDS_A_COPY_MAY_TAKE" find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' \
    >"$GUARD_RUN_DIR/names" 2>/dev/null || return 1
  names=$(cat -- "$GUARD_RUN_DIR/names")
  [ -n "$names" ] || return 1
  while IFS= read -r name; do
    case $name in
      '' | . | .. | *[!A-Za-z0-9._-]*) return 1 ;;
    esac
    # Read by the user's own account, a regular file of theirs only, without blocking.
    as_user_within "$SECONDS_A_COPY_MAY_TAKE" "$VERIFY_COPY" --read-regular "$1/$name" >"$2/$name" 2>/dev/null ||
      return 1
    if as_user test -x "$1/$name"; then
      chmod 755 -- "$2/$name" || return 1
    else
      chmod 644 -- "$2/$name" || return 1
    fi
  done <<EOF
$names
EOF
  chown -R root:root -- "$2" && chmod 755 -- "$2"
}

# While the guarded tier is in place, the recorded application folder is root's, so the user cannot
# change what the guard refreshes root's copies from: a folder the user owns, in a folder only root
# changes, is copied (read by the user's account, regular files only), the copy owned by root and
# checked against the pinned key, and swapped in. The folder is recorded so the tier's removal can
# hand it back.
keep_app_owned_by_root() {
  [ -f "$GUARDED_DIR/vantrel-daemon-server" ] || return 0
  team=$(pinned_team)
  [ -n "$team" ] || return 0
  read_recorded_app
  [ -n "$app" ] && [ -d "$app" ] && [ ! -L "$app" ] || return 0
  [ "$(stat -c %u -- "$app" 2>/dev/null)" = "$TARGET_UID" ] || return 0
  # Root renaming in a folder the user may change could be led elsewhere; there, the user could
  # also move a root-owned folder away, so nothing is gained.
  only_root_changes "$parent" || return 0
  incoming=$parent/.vantrel-owner-incoming
  previous=$parent/.vantrel-owner-previous
  rm -rf -- "$incoming" "$previous"
  if ! copy_offered_app "$app" "$incoming" || ! chmod -R go-w -- "$incoming"; then
    rm -rf -- "$incoming"
    log "could not make $app deletable only with an administrator's password"
    return 0
  fi
  if ! "$VERIFY_COPY" "$team" "$incoming" vantrel-daemon-server >/dev/null 2>&1; then
    rm -rf -- "$incoming"
    log "left $app with its owner: it is not signed by the key this computer's protection was installed from"
    return 0
  fi
  if ! mv -f -- "$app" "$previous"; then
    rm -rf -- "$incoming"
    log "could not make $app deletable only with an administrator's password"
    return 0
  fi
  if ! mv -f -- "$incoming" "$app"; then
    mv -f -- "$previous" "$app"
    rm -rf -- "$incoming"
    log "could not make $app deletable only with an administrator's password"
    return 0
  fi
  rm -rf -- "$previous"
  printf '%s\t%s\n' "$TARGET_UID" "$app" >"$APP_TAKEN_RECORD"
  log "$app can only be deleted with an administrator's password again"
}

# The update the application asked for with its request file, put in place of the recorded
# application folder once root's copy of it verifies and is newer.
apply_requested_app_update() {
  home=$SUBJECT_HOME
  [ -n "$home" ] || return 0
  updates=$home/$APP_UPDATE_DIR_IN_HOME
  request=$updates/$APP_UPDATE_REQUEST
  [ -f "$request" ] || [ -L "$request" ] || return 0
  # The request is consumed whatever happens next.
  as_user rm -f -- "$request" >/dev/null 2>&1
  team=$(pinned_team)
  [ -n "$team" ] || return 0
  read_recorded_app
  [ -n "$app" ] && [ -d "$app" ] && [ ! -L "$app" ] || return 0
  # A folder the user may change is the user's to update (the application swaps it itself); root
  # renaming in it could be led elsewhere.
  if ! only_root_changes "$parent" || [ "$(stat -c %u -- "$app" 2>/dev/null)" != 0 ]; then
    log "left the app update to the user: $app is not root's"
    return 0
  fi
  offered=$updates/$STAGED_APP_UPDATE
  if ! as_user test -d "$offered" || as_user test -L "$offered"; then
    log "an app update was requested with no app staged"
    return 0
  fi
  incoming=$parent/.vantrel-update-guard
  previous=$parent/.vantrel-previous-guard
  rm -rf -- "$incoming" "$previous" "$VERIFIED_APP_UPDATE"
  if ! copy_offered_app "$offered" "$VERIFIED_APP_UPDATE"; then
    rm -rf -- "$VERIFIED_APP_UPDATE"
    log "could not take a copy of the staged app update"
    return 0
  fi
  if ! "$VERIFY_COPY" "$team" "$VERIFIED_APP_UPDATE" "$APP_EXECUTABLE" >/dev/null 2>&1; then
    rm -rf -- "$VERIFIED_APP_UPDATE"
    log "refused the app update: it is not signed by the key this computer's protection was installed from"
    return 0
  fi
  new_version=$(first_line "$VERIFIED_APP_UPDATE/$VERSION_FILE")
  if [ "$(refresh_decision "$(first_line "$app/$VERSION_FILE")" "$new_version")" != refresh ]; then
    rm -rf -- "$VERIFIED_APP_UPDATE"
    log "refused the app update: it is not a newer build than $app"
    return 0
  fi
  if ! cp -pR -- "$VERIFIED_APP_UPDATE" "$incoming" 2>/dev/null; then
    rm -rf -- "$VERIFIED_APP_UPDATE" "$incoming"
    log "could not copy the app update beside $app"
    return 0
  fi
  if ! mv -f -- "$app" "$previous"; then
    rm -rf -- "$VERIFIED_APP_UPDATE" "$incoming"
    return 0
  fi
  if ! mv -f -- "$incoming" "$app"; then
    mv -f -- "$previous" "$app"
    rm -rf -- "$VERIFIED_APP_UPDATE" "$incoming"
    log "could not move the app update into place; $app is unchanged"
    return 0
  fi
  rm -rf -- "$VERIFIED_APP_UPDATE" "$previous"
  as_user rm -rf -- "$offered" >/dev/null 2>&1
  log "updated $app to $new_version"
}

# An application folder an administrator moved elsewhere: the first folder, outside every trash and
# in a folder only root changes, that holds our version file and daemon and checks out against the
# pinned key (with no key pinned, whose daemon is root's). Looked for with find over the whole file
# system but the homes and the kernel's folders, at most a few levels down and for a bounded time.
find_moved_app() {
  team=$(pinned_team)
  timeout -k 1 "$SECONDS_THE_SEARCH_MAY_TAKE" find / -maxdepth "$DEPTH_OF_THE_SEARCH_FOR_A_MOVED_APP" \( -path /proc \
    -o -path /sys -o -path /dev -o -path /run -o -path /home -o -path "$GUARDED_DIR" -o -name Trash \
    -o -name .Trash -o -name '.Trash-*' -o -name .Trashes \) -prune -o -type f -name "$VERSION_FILE" -print \
    2>/dev/null | while IFS= read -r found; do
    candidate=${found%/*}
    above=${candidate%/*}
    if [ ! -d "$candidate" ] || [ -L "$candidate" ] || [ ! -f "$candidate/vantrel-daemon-server" ] ||
      ! only_root_changes "$candidate" || ! only_root_changes "${above:-/}"; then
      continue
    fi
    if [ -n "$team" ]; then
      "$VERIFY_COPY" "$team" "$candidate" vantrel-daemon-server >/dev/null 2>&1 || continue
    else
      [ "$(stat -c %u -- "$candidate/vantrel-daemon-server" 2>/dev/null)" = 0 ] || continue
    fi
    printf '%s\n' "$candidate"
    break
  done
}

# Whether the recorded application is still there: the recorded folder, else the default one, else
# a copy moved elsewhere, which becomes the recorded one. Without a record it never counts as
# missing; a look that cannot tell (its folder unreadable) counts as there.
app_is_installed() {
  read_recorded_app
  [ -n "$app" ] || return 0
  if [ -e "$app" ] || [ -L "$app" ]; then
    return 0
  fi
  [ -d "$(default_app)" ] && return 0
  [ -d "$parent" ] && [ -r "$parent" ] && [ -x "$parent" ] || return 0
  moved=$(find_moved_app)
  [ -n "$moved" ] || return 1
  if printf '%s\n' "$moved" >"$SOURCE_APP_FILE.staged" && mv -f -- "$SOURCE_APP_FILE.staged" "$SOURCE_APP_FILE"; then
    log "$app was moved to $moved; the protection follows it there"
  else
    rm -f -- "$SOURCE_APP_FILE.staged"
  fi
  read_recorded_app
  return 0
}

# True once the application has been gone for SECONDS_THE_APP_MAY_BE_MISSING from a folder only
# root changes: only an administrator can have deleted it. An application the user could delete
# without the password ends nothing; the administrator's removal still can.
app_was_deleted() {
  if app_is_installed; then
    APP_MISSING_SINCE='' APP_GONE_NOTED=''
    return 1
  fi
  if ! only_root_changes "$parent"; then
    [ -n "$APP_GONE_NOTED" ] ||
      log "$app is gone, but not by an administrator; the protection stays until it is removed with the administrator password"
    APP_GONE_NOTED=1 APP_MISSING_SINCE=''
    return 1
  fi
  now=$(date +%s)
  [ -n "$APP_MISSING_SINCE" ] || APP_MISSING_SINCE=$now
  [ $((now - APP_MISSING_SINCE)) -ge "$SECONDS_THE_APP_MAY_BE_MISSING" ]
}

# Hands the resolvers back: every link whose only server is the local proxy is reverted, the kill
# switch and DNS steering tables go and the cache is flushed. Failures are ignored.
hand_the_network_back() {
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

# The user's units and copies, removed by the user's own account.
remove_what_the_subject_had() {
  if [ -d "$RUNTIME_DIR" ]; then
    user_systemctl_slow stop -- "$UNIT" "$LOCATION_AGENT_UNIT" >/dev/null 2>&1
    user_systemctl_slow disable -- "$UNIT" "$LOCATION_AGENT_UNIT" >/dev/null 2>&1
  fi
  rm -f -- "$SYSTEM_USER_UNIT"
  home=$SUBJECT_HOME
  [ -n "$home" ] && [ -d "$home" ] || return 0
  units=$home/.config/systemd/user
  as_user rm -f -- "$units/$UNIT" "$units/$UNIT.vantrel-disabled" "$units/$LOCATION_AGENT_UNIT" >/dev/null 2>&1
  as_user rm -rf -- "$home/.local/lib/vantrel" "$home/.local/share/vantrel/bin" >/dev/null 2>&1
  for dir in "$home/.config" "$home/.mozilla" "$home/.local/share"; do
    [ -d "$dir" ] || continue
    as_user_within "$SECONDS_A_COPY_MAY_TAKE" find "$dir" -maxdepth 4 \( -path "*/NativeMessagingHosts/$NATIVE_MESSAGING_MANIFEST" -o \
      -path "*/native-messaging-hosts/$NATIVE_MESSAGING_MANIFEST" \) -type f -delete >/dev/null 2>&1
  done
  [ -d "$RUNTIME_DIR" ] && user_systemctl_slow daemon-reload >/dev/null 2>&1
  return 0
}

# Ends the user's processes of our programs (by exact program path, as the user) and forgets the
# product's data in the home, as the user.
forget_the_subjects_data() {
  home=$SUBJECT_HOME
  [ -n "$home" ] && [ -d "$home" ] || return 0
  for proc in /proc/[0-9]*; do
    exe=$(readlink -- "$proc/exe" 2>/dev/null) || continue
    case $exe in
      "$home/.local/lib/vantrel/"* | "$home/.local/share/vantrel/bin/"*)
        as_user kill -TERM "${proc#/proc/}" >/dev/null 2>&1
        ;;
    esac
  done
  while IFS= read -r kept; do
    [ -n "$kept" ] && as_user rm -rf -- "$home/$kept" >/dev/null 2>&1
  done <<EOF
$WHAT_VANTREL_KEEPS_IN_HOME
EOF
  rm -rf -- "/tmp/vantrel-$TARGET_UID"
}

# Run once an administrator has deleted the application: everything goes, then the guard itself.
remove_everything_vantrel_installed() {
  log "Vantrel was deleted by an administrator; removing everything it installed"
  systemctl stop -- "$PRIVILEGED_UNIT" >/dev/null 2>&1
  systemctl disable -- "$PRIVILEGED_UNIT" >/dev/null 2>&1
  rm -f -- "$SYSTEM_UNIT_DIR/$PRIVILEGED_UNIT" "$POLKIT_RULE"
  hand_the_network_back
  remove_what_the_subject_had
  forget_the_subjects_data
  systemctl disable -- "$GUARD_UNIT" >/dev/null 2>&1
  rm -f -- "$SYSTEM_UNIT_DIR/$GUARD_UNIT"
  rm -rf -- "$GUARDED_DIR" "$SYSTEM_STATE_DIR"
  rmdir -- "${GUARDED_DIR%/*}" 2>/dev/null
  systemctl daemon-reload >/dev/null 2>&1
  log "removed; stopping the guard for good"
  rm -rf -- "$SYSTEM_LOG_DIR"
  # Its unit is gone and disabled; the stop keeps systemd from starting it again.
  systemctl stop --no-block -- "$GUARD_UNIT" >/dev/null 2>&1
  exit 0
}

passes=0
while :; do
  still_here
  finish_interrupted_app_update
  app_was_deleted && remove_everything_vantrel_installed
  apply_requested_app_update
  keep_executor_loaded
  if [ $((passes % REFRESH_EVERY_PASSES)) -eq 0 ]; then
    refresh_installed_helpers
    keep_app_owned_by_root
  fi
  passes=$((passes + 1))
  sleep "$SECONDS_BETWEEN_PASSES"
done
