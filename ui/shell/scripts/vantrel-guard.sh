#!/bin/sh
# vantrel-guard: the root guard of the guarded tier. Every few seconds it makes sure the protected
# user's daemon unit (the root-owned one in /etc/systemd/user) is unmasked, enabled, not overridden
# from the home, running, and not frozen. It is started by vantrel-guard.service with the user id of
# the protected user as its only argument; its lines go to standard error (the journal).
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH

TARGET_UID=${1:-}
UNIT=vantrel-daemon.service
SYSTEM_USER_UNIT=/etc/systemd/user/$UNIT
SECONDS_BETWEEN_PASSES=3

log() {
  printf '%s vantrel-guard: %s\n' "$(date '+%Y-%m-%dT%H:%M:%S%z')" "$*" >&2
}

case $TARGET_UID in
  '' | *[!0-9]*)
    log "usage: vantrel-guard <uid>"
    exit 2
    ;;
esac

TARGET_NAME=$(id -un -- "$TARGET_UID" 2>/dev/null) || TARGET_NAME=
if [ -z "$TARGET_NAME" ]; then
  log "no user has the id $TARGET_UID"
  exit 1
fi
RUNTIME_DIR=/run/user/$TARGET_UID

# Runs a command as the protected user, in reach of that user's service manager. Anything the guard
# does in the user's home goes through here, so a link planted there never leads root anywhere.
as_user() {
  runuser -u "$TARGET_NAME" -- env XDG_RUNTIME_DIR="$RUNTIME_DIR" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$RUNTIME_DIR/bus" "$@"
}

# Reads the output of `systemctl show` into variables, with the shell's own builtins only: a pass
# with nothing to do costs one call of systemctl and nothing more.
read_state() {
  file_state='' active='' main_pid='' fragment='' drop_ins=''
  while IFS='=' read -r key value; do
    case $key in
      UnitFileState) file_state=$value ;;
      ActiveState) active=$value ;;
      MainPID) main_pid=$value ;;
      FragmentPath) fragment=$value ;;
      DropInPaths) drop_ins=$value ;;
    esac
  done <<EOF
$1
EOF
}

# Whether the process is stopped (state T), from /proc with builtins only.
is_stopped() {
  [ -r "/proc/$1/status" ] || return 1
  while read -r key value; do
    if [ "$key" = State: ]; then
      case $value in T*) return 0 ;; esac
      return 1
    fi
  done <"/proc/$1/status"
  return 1
}

keep_executor_loaded() {
  [ -f "$SYSTEM_USER_UNIT" ] || return 0
  # Without a running user manager there is nothing to keep loaded; it starts the unit itself.
  [ -d "$RUNTIME_DIR" ] || return 0
  state=$(as_user systemctl --user show -p LoadState -p UnitFileState -p ActiveState -p MainPID \
    -p FragmentPath -p DropInPaths -- "$UNIT" 2>/dev/null) || return 0
  read_state "$state"
  changed=
  case $file_state in
    masked*)
      as_user systemctl --user unmask -- "$UNIT" >/dev/null 2>&1
      log "unmasked $UNIT for user $TARGET_UID"
      changed=1
      ;;
  esac
  # A unit of the same name in the home, or a drop-in beside it, would replace or bend ours: the
  # user's own copies are moved aside by the user's own account.
  if [ -n "$fragment" ] && [ "$fragment" != "$SYSTEM_USER_UNIT" ] && [ "$fragment" != /dev/null ]; then
    as_user mv -f -- "$fragment" "$fragment.vantrel-disabled" >/dev/null 2>&1
    log "moved aside $fragment, which replaced $UNIT"
    changed=1
  fi
  for drop_in in $drop_ins; do
    case $drop_in in
      /etc/*) ;;
      *)
        as_user mv -f -- "$drop_in" "$drop_in.vantrel-disabled" >/dev/null 2>&1
        log "moved aside $drop_in, which changed $UNIT"
        changed=1
        ;;
    esac
  done
  if [ -n "$changed" ]; then
    as_user systemctl --user daemon-reload >/dev/null 2>&1
    state=$(as_user systemctl --user show -p UnitFileState -p ActiveState -p MainPID -- "$UNIT" 2>/dev/null) || return 0
    read_state "$state"
  fi
  case $file_state in
    enabled | enabled-runtime) ;;
    *)
      if as_user systemctl --user enable -- "$UNIT" >/dev/null 2>&1; then
        log "re-enabled $UNIT for user $TARGET_UID"
      else
        log "could not enable $UNIT for user $TARGET_UID"
      fi
      ;;
  esac
  case $active in
    active | activating | reloading)
      case $main_pid in
        '' | 0 | *[!0-9]*) ;;
        *)
          if is_stopped "$main_pid"; then
            kill -CONT "$main_pid" 2>/dev/null
            log "resumed the stopped daemon $main_pid"
          fi
          ;;
      esac
      ;;
    *)
      if as_user systemctl --user start -- "$UNIT" >/dev/null 2>&1; then
        log "started $UNIT for user $TARGET_UID"
      else
        log "could not start $UNIT for user $TARGET_UID"
      fi
      ;;
  esac
}

while :; do
  keep_executor_loaded
  sleep "$SECONDS_BETWEEN_PASSES"
done
