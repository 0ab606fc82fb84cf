#!/usr/bin/env bash
# How many lines the terminal of `make run` shows under use: scripts/run-main as `make run` starts it
# (as root: the root helper, the daemon, and the window when it is built), on a private X display,
# with a profile that blocks a program; for DURATION seconds (default 600) the program is launched
# every 10 s and the focus moves between two windows every 5 s. Then Ctrl-C, as at a terminal.
#
#   bash bench/ui/terminal_lines.sh [DURATION] [BUILD]     (BUILD: the build tree, default build)
#
# Prints the lines the run showed after its start (every launch and focus change comes after it), how
# many of them say a launch was ended, and the others in full; then the launches and how many were
# ended. The goal: at most one line per ended launch, and fewer than 20 others.
#
# Everything runs in private PID, mount and network namespaces: the helper's filter rules and DNS
# proxy, the daemon's process scan and the resolver file stay inside, and nothing else on the machine
# can be ended. Needs root, Xvfb, openbox and xdotool; says so and exits 0 without them.
set -euo pipefail
duration="${1:-600}"
build="${2:-build}"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$source_dir"

if [ -z "${VANTREL_TERMINAL_LINES_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "terminal_lines: needs root (the root helper, private namespaces); not measured"
    exit 0
  fi
  for tool in Xvfb openbox xdotool unshare nft ip setsid; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "terminal_lines: $tool is not installed (scripts/setup-deps); not measured"
      exit 0
    fi
  done
  for bin in bin/vantrel-daemon-server bin/vantrel-privileged-server bin/vantrel_test_blocked_program \
    bin/vantrel_test_x11_window bench/ui_terminal_lines_profile; do
    if [ ! -x "$build/$bin" ]; then
      echo "terminal_lines: $build/$bin is not built (cmake --build $build --target ui_terminal_lines_profile)"
      exit 1
    fi
  done
  exec unshare --pid --fork --mount-proc --mount --net \
    env VANTREL_TERMINAL_LINES_INSIDE=1 bash "$0" "$duration" "$build"
fi

# Inside the namespaces.
mount --make-rprivate /
ip link set lo up
build="$(realpath "$build")"
scratch="$(mktemp -d /tmp/vantrel-terminal-lines-XXXXXX)"
chmod 755 "$scratch"
# The resolver file the helper may take over is a copy of this namespace's own.
cp /etc/resolv.conf "$scratch/resolv.conf" 2>/dev/null || : >"$scratch/resolv.conf"
mount --bind "$scratch/resolv.conf" /etc/resolv.conf

children=()
run_pgid=""
cleanup() {
  [ -n "$run_pgid" ] && kill -KILL -- "-$run_pgid" 2>/dev/null || true
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The display: Xvfb on a number of its own choosing, openbox to hand out the focus.
Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -extension GLX >"$scratch/display" 2>/dev/null &
children+=($!)
for _ in $(seq 1 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$scratch/display")"
openbox --sm-disable >/dev/null 2>&1 &
children+=($!)
sleep 1

# Two windows to move the focus between; each keeps running while its input stays open.
window() {
  sleep infinity | "$build/bin/vantrel_test_x11_window" "$1" "$1" >"$scratch/$1.id" &
  children+=($!)
}
window "Notes"
window "Mail"
for _ in $(seq 1 100); do [ -s "$scratch/Notes.id" ] && [ -s "$scratch/Mail.id" ] && break; sleep 0.1; done
windows=("$(head -n1 "$scratch/Notes.id")" "$(head -n1 "$scratch/Mail.id")")

# The blocked program: an installed application of this user's own.
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME/.local/share/applications" "$XDG_RUNTIME_DIR" "$scratch/apps"
chmod 700 "$XDG_RUNTIME_DIR"
program="$scratch/apps/focus-thief"
cp "$build/bin/vantrel_test_blocked_program" "$program"
app_id="org.example.FocusThief"
printf '[Desktop Entry]\nType=Application\nName=Focus Thief\nExec=%s\n' "$program" \
  >"$HOME/.local/share/applications/$app_id.desktop"
export XDG_DATA_DIRS="$scratch/no-system-entries"
export VANTREL_DAEMON_INSTANCE_DIR="$scratch/instance"
export VANTREL_DNS_UPSTREAM="127.0.0.1:5399"  # nothing there: no name leaves
export VANTREL_OTEL=0 VANTREL_ERROR_REPORTS=0
unset VANTREL_DAEMON_SOCK VANTREL_MTLS_DIR VANTREL_DEV_LOG_DIR VANTREL_PRIVILEGED_GRPC_ADDR \
  VANTREL_DNS_BIND_ADDR VANTREL_LOG VANTREL_CONSOLE WAYLAND_DISPLAY

# `make run`'s script in a process group of its own, as a shell runs a foreground job.
terminal="$scratch/terminal.txt"
setsid bash scripts/run-main "$build" </dev/null >"$terminal" 2>&1 &
run_pid=$!
run_pgid=$run_pid
if ! "$build/bench/ui_terminal_lines_profile" "$XDG_RUNTIME_DIR/vantrel/daemon.sock" "$app_id"; then
  echo "terminal_lines: the profile could not be made; the run said:"
  cat "$terminal"
  exit 1
fi
# The start is what the run showed until the profile was on and the first launch.
sleep 2
start_lines=$(wc -l <"$terminal")

launches=0
ended=0
moved=0
pending=""
focus=0
ticks=$((duration / 5))
for ((tick = 0; tick < ticks; tick++)); do
  xdotool windowactivate "${windows[$focus]}" >/dev/null 2>&1 || true
  [ "$(xdotool getactivewindow 2>/dev/null || true)" = "${windows[$focus]}" ] && moved=$((moved + 1))
  focus=$((1 - focus))
  if ((tick % 2 == 0)); then
    "$program" &
    pending=$!
    launches=$((launches + 1))
  fi
  sleep 5
  if [ -n "$pending" ]; then
    if kill -0 "$pending" 2>/dev/null; then
      kill -KILL "$pending" 2>/dev/null || true
      wait "$pending" 2>/dev/null || true
    else
      # Ended by the blocker's signal within the 5 s.
      status=0
      wait "$pending" 2>/dev/null || status=$?
      ((status > 128)) && ended=$((ended + 1))
    fi
    pending=""
  fi
done

# Ctrl-C, as a terminal sends it to its foreground job.
kill -INT -- "-$run_pgid" 2>/dev/null || true
for _ in $(seq 1 300); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
run_pgid=""

during="$scratch/during.txt"
# The lines between the start and Ctrl-C: the stop's own lines are left out by stopping the count at
# the first of them.
tail -n "+$((start_lines + 1))" "$terminal" | sed '/shutdown signal received/,$d' >"$during"
end_lines=$(grep -c 'daemon: ended ' "$during" || true)
others=$(grep -vc 'daemon: ended ' "$during" || true)
echo "terminal_lines: ${duration} s, $(uptime | sed 's/.*load average/load average/')"
echo "  start: $start_lines lines"
sed 's/^/    | /' < <(head -n "$start_lines" "$terminal")
echo "  launches: $launches, ended: $ended; focus moves: $ticks, seen done by the display: $moved"
echo "  after the start: $((end_lines + others)) lines: $end_lines of ended launches, $others others"
grep -m1 'daemon: ended ' "$during" | sed 's/^/    | (the first) /' || true
grep -v 'daemon: ended ' "$during" | sed 's/^/    | /' || true
echo "  goal: ended-launch lines <= ended launches ($end_lines <= $ended), others < 20 ($others)"
