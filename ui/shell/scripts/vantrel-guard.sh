#!/bin/sh
# vantrel-guard: the root guard of the guarded tier. Every few seconds it makes sure the protected
# user's daemon unit (the root-owned one in /etc/systemd/user) is unmasked, enabled, not overridden
# from the home, running, and not frozen; about once a minute it refreshes root's copies from a newer
# signed build in the recorded source folder. It is started by vantrel-guard.service with the user id
# of the protected user as its only argument; its lines go to standard error (the journal).
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH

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
VERSION_FILE=vantrel.version
ALREADY_REFUSED=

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

first_line() {
  line=
  [ -f "$1" ] && [ ! -L "$1" ] && IFS= read -r line <"$1"
  printf '%s' "$line"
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
    as_user systemctl --user show -p MainPID --value -- "$2" 2>/dev/null
  else
    systemctl show -p MainPID --value -- "$2" 2>/dev/null
  fi
}

# Restarts the unit; success once a new process id has been seen three times in a row.
restart_service() {
  old=$(main_pid "$1" "$2")
  if [ "$1" = user ]; then
    as_user systemctl --user restart -- "$2" >/dev/null 2>&1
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
  rm -rf -- "$GUARDED_DIR/.refresh-staged-$1" "$previous"
}

# Copies the candidate into a root-only folder, checks that copy (never the candidate, which its
# owner can still change), and swaps it in; a copy that does not stay running is swapped back.
install_verified_copy() {
  exe=$1 app=$2 team=$3 scope=$4 unit=$5
  installed=$GUARDED_DIR/$exe
  staged=$GUARDED_DIR/.refresh-staged-$exe
  previous=$GUARDED_DIR/.refresh-previous-$exe
  rm -rf -- "$staged"
  if ! mkdir -m 700 -- "$staged" || ! timeout 60 cp -- "$app/$exe" "$staged/$exe" 2>/dev/null; then
    rm -rf -- "$staged"
    log "could not copy $app/$exe"
    return 1
  fi
  for name in vantrel.manifest vantrel.manifest.sig "$VERSION_FILE"; do
    [ -f "$app/$name" ] && timeout 60 cp -- "$app/$name" "$staged/$name" 2>/dev/null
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

refresh_helper() {
  exe=$1 scope=$2 unit=$3
  finish_interrupted_swap "$exe"
  [ -f "$GUARDED_DIR/$exe" ] || return 0
  team=$(pinned_team)
  [ -n "$team" ] || return 0
  app=$(first_line "$SOURCE_APP_FILE")
  [ -n "$app" ] && [ -f "$app/$exe" ] || return 0
  candidate_version=$(first_line "$app/$VERSION_FILE")
  decision=$(refresh_decision "$(first_line "$GUARDED_DIR/$exe.version")" "$candidate_version")
  [ "$decision" = current ] && return 0
  if [ "$decision" = refresh ]; then
    key="$exe $(timeout 60 cat -- "$app/$exe" "$app/vantrel.manifest" "$app/vantrel.manifest.sig" \
      "$app/$VERSION_FILE" 2>/dev/null | cksum)"
  else
    key="$exe $decision $candidate_version"
  fi
  case $ALREADY_REFUSED in *"|$key|"*) return 0 ;; esac
  if [ "$decision" = refresh ]; then
    install_verified_copy "$exe" "$app" "$team" "$scope" "$unit" &&
      log "refreshed $exe from $app to $candidate_version"
  else
    log "left $exe alone: the build in $app is $decision"
  fi
  ALREADY_REFUSED="$ALREADY_REFUSED|$key|"
}

refresh_installed_helpers() {
  [ -f "$SYSTEM_USER_UNIT" ] && refresh_helper vantrel-daemon-server user "$UNIT"
  [ -f /etc/systemd/system/vantrel-privileged.service ] &&
    refresh_helper vantrel-privileged-server system vantrel-privileged.service
  return 0
}

passes=0
while :; do
  keep_executor_loaded
  [ $((passes % REFRESH_EVERY_PASSES)) -eq 0 ] && refresh_installed_helpers
  passes=$((passes + 1))
  sleep "$SECONDS_BETWEEN_PASSES"
done
