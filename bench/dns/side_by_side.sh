#!/usr/bin/env bash
# The root helper's DNS proxy side by side with dnsmasq and an unbound forwarder, as a user meets
# them: in a private network namespace, dnsperf against each device with the same block list, all
# three forwarding to one local authoritative unbound that also resolves every blocked name (so an
# NXDOMAIN can only come from the device's own block). The helper gets its policy over mutual TLS
# and a Ping every 10 s, as from the daemon.
#
#   bash bench/dns/side_by_side.sh [build-dir]
#
# Settings (environment): DURATION (s per run, 10), CLIENTS (50), THREADS (4), OUTSTANDING (queries
# in flight, dnsperf's -q, 100), NAMES (100000),
# PUSHES (20), BIG_NAMES (1000000; 0 skips the large push), GROWTH (names per push of the growth
# table, "10000 100000 1000000"; empty skips it), MIXES ("blocked forwarded mixed20"),
# DEVICES ("proxy dnsmasq unbound floor"), LATENCY (0 skips the latency runs), BURST (queries in
# flight of the burst runs, 2000; 0 skips them), BURST_DEVICES (proxy), BURST_BLOCKED_PERCENT (20), HELPER (another helper binary, for before/after runs), LATENCY_QPS (offered load of the latency runs; default: half
# of dnsmasq's measured rate per mix), FORWARDER_THREADS (unbound forwarder threads, 1).
#
# The device "floor" is bench_dns_floor_echo, a server that only sends each datagram back: the cost
# of one UDP hop done the proxy's way. A forwarded query costs the proxy two hops, so its CPU time per
# forwarded query is judged against twice the floor's.
#
# Prints qps, loss, average and p99 latency per device and mix (each with the 1-minute load average
# at the end of its run, and the device's CPU time and thread wake-ups per answered query), the ratios against dnsmasq and the unbound forwarder, and the helper's
# push times, resident memory and threads (after start, after the pushes and under load). Never
# fails on a figure. Needs root (network and mount namespaces); skips with a reason otherwise. The
# helper's state folder and the resolver file are private to the run (see private_state).
set -uo pipefail

build="$(cd "${1:-build}" 2>/dev/null && pwd)" || { echo "skipped: no build directory ${1:-build}"; exit 0; }
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the DNS side-by-side benchmark needs root (it runs in a private network namespace)"
  exit 0
fi
for tool in dnsperf dnsmasq unbound ip unshare; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/setup-deps installs it)"
    exit 0
  fi
done
helper="${HELPER:-$build/bin/vantrel-privileged-server}"
client="$build/bench/dns/bench_dns_policy_client"
floor="$build/bench/dns/bench_dns_floor_echo"
burst="$build/bench/dns/bench_dns_burst"
for f in "$helper" "$client"; do
  [ -x "$f" ] || { echo "skipped: $f is not built"; exit 0; }
done

if [ "${VANTREL_DNS_BENCH_INSIDE:-}" != 1 ]; then
  if ! unshare --net --mount true 2>/dev/null; then
    echo "skipped: network and mount namespaces are not available here"
    exit 0
  fi
  exec unshare --net --mount env VANTREL_DNS_BENCH_INSIDE=1 bash "$0" "$build"
fi

# --- inside the private namespace -------------------------------------------------------------
DURATION="${DURATION:-10}"
CLIENTS="${CLIENTS:-50}"
THREADS="${THREADS:-4}"
OUTSTANDING="${OUTSTANDING:-100}"
NAMES="${NAMES:-100000}"
PUSHES="${PUSHES:-20}"
BIG_NAMES="${BIG_NAMES:-1000000}"
MIXES="${MIXES:-blocked forwarded mixed20}"
DEVICES="${DEVICES:-proxy dnsmasq unbound floor}"
[ -x "$floor" ] || DEVICES="${DEVICES//floor/}"
FORWARDER_THREADS="${FORWARDER_THREADS:-1}"

work="$(mktemp -d /tmp/vantrel-dns-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  # The private mounts go with the namespace; detach them first so the scratch folder can go too.
  umount -l /etc /var/lib 2>/dev/null
  umount -l "$work/layers" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The helper keeps its state under /var/lib/vantrel and hands resolvers back through
# /etc/resolv.conf: inside this mount namespace both folders are overlays whose upper layers lie on a
# tmpfs of their own, the resolver file is a private one, and systemd-resolved's runtime folder is
# hidden, so nothing the helper writes reaches the machine or outlives the run.
private_state() {
  mount --make-rprivate / || return 1
  mkdir -p "$work/layers" && mount -t tmpfs -o mode=0755 tmpfs "$work/layers" || return 1
  local d
  for d in etc var/lib; do
    mkdir -p "$work/layers/$d/upper" "$work/layers/$d/work" || return 1
    mount -t overlay overlay \
      -o "lowerdir=/$d,upperdir=$work/layers/$d/upper,workdir=$work/layers/$d/work" "/$d" || return 1
  done
  if [ -d /run/systemd ]; then mount -t tmpfs -o mode=0755 tmpfs /run/systemd || return 1; fi
  rm -f /etc/resolv.conf && printf 'nameserver 127.0.0.1\n' >/etc/resolv.conf
}
if ! private_state 2>"$work/mounts.err"; then
  echo "skipped: no private /etc and /var/lib here ($(head -1 "$work/mounts.err"))"
  exit 0
fi
ip link set lo up

UPSTREAM_PORT=5300 PROXY_PORT=53 DNSMASQ_PORT=5301 UNBOUND_PORT=5302 FLOOR_PORT=5303 GRPC_ADDR=127.0.0.1:50153
declare -A PORT=([proxy]=$PROXY_PORT [dnsmasq]=$DNSMASQ_PORT [unbound]=$UNBOUND_PORT [floor]=$FLOOR_PORT)

# Names: the block list, and the query files of each mix (names in random order).
awk -v n="$NAMES" 'BEGIN { for (i = 0; i < n; i++) printf "blk%d.bench\n", i }' >"$work/blocked.names"
awk -v n="$NAMES" -v seed=7 'BEGIN { srand(seed)
  for (i = 0; i < 200000; i++) {
    b = "blk" int(rand() * n) ".bench A"; f = "fwd" int(rand() * 1000000) ".bench A"
    print b > "'"$work"'/q.blocked"; print f > "'"$work"'/q.forwarded"
    print ((i % 5 == 0) ? b : f) > "'"$work"'/q.mixed20"
  } }'

# The authoritative upstream: every name under "bench." has an address.
cat >"$work/auth.conf" <<EOF
server:
  interface: 127.0.0.1@$UPSTREAM_PORT
  port: $UPSTREAM_PORT
  num-threads: 4
  so-reuseport: yes
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: "$work/auth.pid"
  use-syslog: no
  logfile: "$work/auth.log"
  verbosity: 0
  do-not-query-localhost: no
  module-config: "iterator"
  local-zone: "bench." redirect
  local-data: "bench. 300 IN A 192.0.2.1"
  access-control: 127.0.0.0/8 allow
  outgoing-range: 4096
  num-queries-per-thread: 4096
EOF
unbound -d -c "$work/auth.conf" >"$work/auth.out" 2>&1 &
pids+=($!)

# dnsmasq: no cache, the same names as address=/name/ (NXDOMAIN for the name and its subdomains).
awk '{ printf "address=/%s/\n", $0 }' "$work/blocked.names" >"$work/dnsmasq.blocked.conf"
dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll --cache-size=0 \
  --listen-address=127.0.0.1 --bind-interfaces --port=$DNSMASQ_PORT --user=root \
  --server=127.0.0.1#$UPSTREAM_PORT --conf-file="$work/dnsmasq.blocked.conf" \
  --pid-file="$work/dnsmasq.pid" --dns-forward-max=4096 >"$work/dnsmasq.out" 2>&1 &
pids+=($!)

# The unbound forwarder: nothing cached, the same names as always_nxdomain zones.
{
  cat <<EOF
server:
  interface: 127.0.0.1@$UNBOUND_PORT
  port: $UNBOUND_PORT
  num-threads: $FORWARDER_THREADS
  so-reuseport: yes
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: "$work/fwd.pid"
  use-syslog: no
  logfile: "$work/fwd.log"
  verbosity: 0
  do-not-query-localhost: no
  module-config: "iterator"
  cache-max-ttl: 0
  cache-max-negative-ttl: 0
  msg-cache-size: 0
  rrset-cache-size: 0
  access-control: 127.0.0.0/8 allow
  outgoing-range: 4096
  num-queries-per-thread: 4096
EOF
  awk '{ printf "  local-zone: \"%s.\" always_nxdomain\n", $0 }' "$work/blocked.names"
  cat <<EOF
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@$UPSTREAM_PORT
EOF
} >"$work/fwd.conf"
unbound -d -c "$work/fwd.conf" >"$work/fwd.out" 2>&1 &
pids+=($!)

# The floor: one hop, with as many workers as the proxy has.
floor_pid=
if [[ " $DEVICES " == *" floor "* ]]; then
  "$floor" $FLOOR_PORT "$(nproc | awk '{ print ($1 < 4) ? $1 : 4 }')" >"$work/floor.out" 2>&1 &
  floor_pid=$!
  pids+=($floor_pid)
fi

# The helper, with its policy pushed over mutual TLS and the heartbeat kept up.
VANTREL_MTLS_DIR="$work/mtls" VANTREL_PRIVILEGED_GRPC_ADDR=$GRPC_ADDR \
  VANTREL_DNS_BIND_ADDR=127.0.0.1:$PROXY_PORT VANTREL_DNS_UPSTREAM=127.0.0.1:$UPSTREAM_PORT \
  VANTREL_LOG=warn "$helper" >"$work/helper.out" 2>&1 &
helper_pid=$!
pids+=($helper_pid)
# Threads of the helper (from /proc/<pid>/task), total and by name with trailing digits dropped.
threads_now() { ls "/proc/$helper_pid/task" 2>/dev/null | wc -l; }
threads_by_name() {
  for t in /proc/$helper_pid/task/*; do cat "$t/comm"; done 2>/dev/null | sed 's/[0-9]*$//' | sort | uniq -c |
    sort -rn | awk '{ printf "%s%s=%s", (NR > 1 ? " " : ""), $2, $1 }'
}
load_now() { cut -d' ' -f1 /proc/loadavg; }
sleep 1
threads_at_start=$(threads_now)
"$client" --mtls "$work/mtls" --addr $GRPC_ADDR --names "$work/blocked.names" --pushes "$PUSHES" \
  --pid "$helper_pid" >"$work/client.out" 2>&1 &
client_pid=$!
pids+=($client_pid)
for _ in $(seq 1 600); do
  grep -q '^ready' "$work/client.out" 2>/dev/null && break
  kill -0 $client_pid 2>/dev/null || break
  sleep 0.5
done
if ! grep -q '^ready' "$work/client.out"; then
  echo "the helper did not take the policy:"; cat "$work/client.out" "$work/helper.out" | tail -20
  exit 0
fi
sleep 1

# The process of each device, for its CPU time and wake-ups.
declare -A PID=([proxy]=$helper_pid [dnsmasq]="$(cat "$work/dnsmasq.pid" 2>/dev/null)" [unbound]="$(cat "$work/fwd.pid" 2>/dev/null)" [floor]="$floor_pid")
# "cpu_ticks wakeups" of a process: user+system clock ticks, and the voluntary context switches of
# all its threads (each one a sleep that needed a wake-up).
cost_now() {
  local p=$1 ticks switches
  ticks=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null)
  switches=$(cat /proc/$p/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }')
  echo "${ticks:-0} ${switches:-0}"
}
# Microseconds of CPU and wake-ups per answered query between two cost_now readings.
per_query() { # before after answered
  awk -v b="$1" -v a="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    if (n > 0) printf "%.1f %.2f", (y[1] - x[1]) * 1e6 / hz / n, (y[2] - x[2]) / n; else print "- -" }'
}

# One dnsperf run; prints "qps lost avg_ms p99_ms load cpu_us wakeups" (p99 only with a rate; load:
# the 1-minute load average at the end of the run; cpu_us and wakeups: the device's CPU time and
# wake-ups per answered query). A run against the proxy also counts the helper's threads half-way
# through, in $work/threads.<mix>.
perf_run() { # device mix [max_qps]
  local port=${PORT[$1]} file="$work/q.$2" out="$work/perf.$1.$2.${3:-max}"
  local before
  before=$(cost_now "${PID[$1]}")
  if [ "$1" = proxy ] && [ -z "${3:-}" ]; then
    (sleep "$(awk -v d="$DURATION" 'BEGIN { print d / 2 }')"; threads_now >"$work/threads.$2") &
  fi
  if [ -n "${3:-}" ]; then
    dnsperf -s 127.0.0.1 -p "$port" -d "$file" -c "$CLIENTS" -T "$THREADS" -q "$OUTSTANDING" -l "$DURATION" -Q "$3" -v \
      >"$out" 2>&1
  else
    dnsperf -s 127.0.0.1 -p "$port" -d "$file" -c "$CLIENTS" -T "$THREADS" -q "$OUTSTANDING" -l "$DURATION" >"$out" 2>&1
  fi
  local qps lost avg p99="-" sent
  qps=$(awk '/Queries per second:/ { printf "%.0f", $4 }' "$out")
  sent=$(awk '/Queries sent:/ { print $3 }' "$out")
  lost=$(awk '/Queries lost:/ { print $3 }' "$out")
  avg=$(awk '/Average Latency/ { printf "%.3f", $4 * 1000 }' "$out")
  if [ -n "${3:-}" ]; then
    p99=$(awk '$1 == ">" { print $NF }' "$out" | sort -g | awk '{ v[NR] = $1 } END {
      i = int(NR * 0.99); if (i < 1) i = 1
      if (NR) printf "%.3f", v[i] * 1000; else print "-" }')
  fi
  local answered=$(( ${sent:-0} - ${lost:-0} ))
  echo "${qps:-0} ${lost:-0}/${sent:-0} ${avg:--} $p99 $(load_now) $(per_query "$before" "$(cost_now "${PID[$1]}")" $answered)"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }

echo "DNS side by side: $CLIENTS clients, $THREADS threads, $OUTSTANDING in flight, ${DURATION}s per run, $NAMES blocked names"
echo "devices: proxy (vantrel-privileged-server), dnsmasq (--cache-size=0), unbound forwarder"
echo "(no cache, $FORWARDER_THREADS thread(s)); upstream: authoritative unbound, 4 threads"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo
printf "%-10s %-9s %10s %16s %9s %6s %8s %8s\n" mix device qps "lost/sent" "avg ms" load "cpu us/q" "wakes/q"
declare -A QPS CPU
for mix in $MIXES; do
  for dev in $DEVICES; do
    read -r qps lost avg _ load cpu wakes < <(perf_run "$dev" "$mix")
    QPS[$dev.$mix]=$qps CPU[$dev.$mix]=$cpu
    printf "%-10s %-9s %10s %16s %9s %6s %8s %8s\n" "$mix" "$dev" "$qps" "$lost" "$avg" "$load" "$cpu" "$wakes"
  done
  if [[ " $DEVICES " == *" proxy "* ]]; then
    printf "%-10s proxy vs dnsmasq %s, vs unbound forwarder %s\n" "$mix" \
      "$(ratio "${QPS[proxy.$mix]:-0}" "${QPS[dnsmasq.$mix]:-0}")" \
      "$(ratio "${QPS[proxy.$mix]:-0}" "${QPS[unbound.$mix]:-0}")"
  fi
done

declare -A P99 LOST
if [ "${LATENCY:-1}" != 0 ]; then
echo
echo "latency at one offered load per mix (half of dnsmasq's rate unless LATENCY_QPS is set):"
printf "%-10s %-9s %8s %10s %16s %9s %9s %6s %8s %8s\n" mix device offered qps "lost/sent" "avg ms" "p99 ms" load \
  "cpu us/q" "wakes/q"
for mix in $MIXES; do
  offered="${LATENCY_QPS:-$(awk -v q="${QPS[dnsmasq.$mix]:-20000}" 'BEGIN { printf "%d", q / 2 }')}"
  for dev in $DEVICES; do
    read -r qps lost avg p99 load cpu wakes < <(perf_run "$dev" "$mix" "$offered")
    P99[$dev.$mix]=$p99 LOST[$dev.$mix]=${lost%%/*}
    printf "%-10s %-9s %8s %10s %16s %9s %9s %6s %8s %8s\n" "$mix" "$dev" "$offered" "$qps" "$lost" "$avg" "$p99" \
      "$load" "$cpu" "$wakes"
  done
done
fi

# The burst: BURST queries in flight at once against each of BURST_DEVICES (the proxy alone unless
# told), a fifth of them blocked names, the rest forwarded ones; each kind's unanswered queries (no
# answer within 5 s) are counted apart, and a forwarded query refused at once (SERVFAIL) is an
# answer, not a loss.
declare -A BURST_UNANSWERED
BURST="${BURST:-2000}"
if [ "$BURST" -gt 0 ] && [ -x "$burst" ]; then
  echo
  echo "burst: $BURST queries in flight for ${DURATION}s, ${BURST_BLOCKED_PERCENT:-20}% blocked names, over $CLIENTS sockets;"
  echo "unanswered: no answer within 5 s (counted apart for blocked and forwarded names):"
  echo "(udp drops: datagrams the namespace's sockets dropped for a full receive buffer during the run)"
  printf "%-9s %10s %22s %22s %10s %9s %9s %9s %6s %8s\n" device qps "blocked unans/sent" "forwarded unans/sent" "fwd servf" \
    "fwd avg" "fwd p99" "udp drops" load "cpu us/q"
  # Receive-buffer drops of every UDP socket in this namespace (the Udp line of /proc/net/snmp).
  udp_drops() { awk '$1 == "Udp:" { if (!h) { for (i = 2; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1 } else print $c }' /proc/net/snmp; }
  for dev in ${BURST_DEVICES:-proxy}; do
    drops_before=$(udp_drops)
    before=$(cost_now "${PID[$dev]}")
    "$burst" --server "127.0.0.1:${PORT[$dev]}" --blocked "$work/q.blocked" --forwarded "$work/q.forwarded" \
      --in-flight "$BURST" --seconds "$DURATION" --blocked-percent "${BURST_BLOCKED_PERCENT:-20}" \
      --sockets "$CLIENTS" --threads "$THREADS" >"$work/burst.$dev" 2>&1
    # One figure of the client's output ("kind key=value ..."), 0 when it printed none.
    field() {
      awk -v k="$1" -v f="$2" '$1 == k { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == f) v = kv[2] } }
        END { print (v == "") ? 0 : v }' "$work/burst.$dev"
    }
    answered=$(( $(field blocked answered) + $(field forwarded answered) ))
    read -r cpu _ < <(per_query "$before" "$(cost_now "${PID[$dev]}")" "$answered")
    BURST_UNANSWERED[$dev]=$(( $(field blocked unanswered) + $(field forwarded unanswered) ))
    printf "%-9s %10s %22s %22s %10s %9s %9s %9s %6s %8s\n" "$dev" "$(field total qps)" \
      "$(field blocked unanswered)/$(field blocked sent)" "$(field forwarded unanswered)/$(field forwarded sent)" \
      "$(field forwarded servfail)" "$(field forwarded avg_ms)" "$(field forwarded p99_ms)" \
      "$(( $(udp_drops) - drops_before ))" "$(load_now)" "$cpu"
  done
  # Where the drops lie: the sockets still open, by local port, since each was opened.
  echo "udp drops by local port (open sockets, since opened): $(awk 'NR > 1 && $NF > 0 {
      split($2, a, ":"); d[a[2]] += $NF } END { for (p in d) print p, d[p] }' /proc/net/udp |
      while read -r hex n; do printf "%d=%d " "$((16#$hex))" "$n"; done)"
fi

echo
echo "helper: policy pushes of $NAMES names over mutual TLS (time, resident memory, threads):"
grep -E '^(policy|before|push)' "$work/client.out" | sed -n '1,2p;3p;$p'
grep -E '^push' "$work/client.out" | awk -F'[ =]' '{ t += $4; n++ } END { if (n) printf "pushes: %d, mean %.0f ms\n", n, t / n }'
kill -TERM $client_pid 2>/dev/null
wait $client_pid 2>/dev/null
grep -E '^(after|ping failed)' "$work/client.out"
echo "helper threads: after start $threads_at_start, after pushes $(grep -E '^push' "$work/client.out" | tail -1 | sed 's/.*threads=//')$(
  for mix in $MIXES; do [ -f "$work/threads.$mix" ] && printf ", under load (%s) %s" "$mix" "$(cat "$work/threads.$mix")"; done)"
echo "helper threads by name: $(threads_by_name)"
for dev in dnsmasq; do
  p=$(cat "$work/$dev.pid" 2>/dev/null)
  [ -n "$p" ] && echo "$dev: rss_kb=$(awk '/VmRSS/ { print $2 }' /proc/$p/status 2>/dev/null)"
done
for dev in fwd; do
  p=$(cat "$work/$dev.pid" 2>/dev/null)
  [ -n "$p" ] && echo "unbound forwarder: rss_kb=$(awk '/VmRSS/ { print $2 }' /proc/$p/status 2>/dev/null)"
done

if [ "$BIG_NAMES" -gt 0 ]; then
  echo
  awk -v n="$BIG_NAMES" 'BEGIN { for (i = 0; i < n; i++) printf "big%d.bench\n", i }' >"$work/big.names"
  "$client" --mtls "$work/mtls" --addr $GRPC_ADDR --names "$work/big.names" --pushes 1 --compound "$BIG_NAMES" \
    --pid "$helper_pid" --ping-seconds 1 >"$work/big.out" 2>&1 &
  big_pid=$!
  for _ in $(seq 1 600); do
    grep -qE '^(ready|push 1: failed)' "$work/big.out" 2>/dev/null && break
    kill -0 $big_pid 2>/dev/null || break
    sleep 0.5
  done
  kill -TERM $big_pid 2>/dev/null
  wait $big_pid 2>/dev/null
  echo "helper: one push of $BIG_NAMES names as one compound:"
  grep -E '^(policy|push)' "$work/big.out"
fi

# The growth table: one push of each size (compounds of 1000 names) against its time and the
# helper's resident memory after it.
GROWTH="${GROWTH:-10000 100000 1000000}"
if [ -n "$GROWTH" ]; then
  echo
  echo "growth: names pushed, push time, helper resident memory after the push (load beside each):"
  printf "%10s %10s %12s %6s\n" names "push ms" "rss kB" load
  for n in $GROWTH; do
    awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "grow%d.bench\n", i }' >"$work/grow.names"
    "$client" --mtls "$work/mtls" --addr $GRPC_ADDR --names "$work/grow.names" --pushes 1 \
      --pid "$helper_pid" --ping-seconds 1 >"$work/grow.out" 2>&1 &
    grow_pid=$!
    for _ in $(seq 1 600); do
      grep -qE '^(ready|push 1: failed)' "$work/grow.out" 2>/dev/null && break
      kill -0 $grow_pid 2>/dev/null || break
      sleep 0.5
    done
    kill -TERM $grow_pid 2>/dev/null
    wait $grow_pid 2>/dev/null
    grep -E '^push 1:' "$work/grow.out" | sed 's/.*ms=\([0-9]*\) rss_kb=\([0-9]*\).*/\1 \2/' |
      awk -v n="$n" -v l="$(load_now)" '{ printf "%10s %10s %12s %6s\n", n, $1, $2, l }'
  done
fi

# The goals, each judged from this run's figures.
if [[ " $DEVICES " == *" proxy "* ]]; then
  echo
  echo "goals (from this run):"
  at_least() { awk -v a="$1" -v b="$2" -v k="$3" 'BEGIN { print (b > 0 && a >= k * b) ? "met" : "missed" }'; }
  for mix in $MIXES; do
    case $mix in blocked) k=5 ;; forwarded) k=4 ;; *) continue ;; esac
    p=${QPS[proxy.$mix]:-0} d=${QPS[dnsmasq.$mix]:-0} u=${QPS[unbound.$mix]:-0}
    echo "  $mix: at least ${k}x dnsmasq $(at_least "$p" "$d" "$k") ($(ratio "$p" "$d")), at least the unbound forwarder $(at_least "$p" "$u" 1) ($(ratio "$p" "$u"))"
  done
  if [ -n "${CPU[floor.forwarded]:-}" ] && [ -n "${CPU[proxy.forwarded]:-}" ]; then
    awk -v p="${CPU[proxy.forwarded]}" -v f="${CPU[floor.forwarded]}" 'BEGIN {
      if (f + 0 > 0 && p != "-") printf "  forwarded: CPU per query at most 1.3x two floor hops %s (%.1f us against 2 x %.1f us: %.2fx)\n", (p / (2 * f) <= 1.3) ? "met" : "missed", p, f, p / (2 * f)
      else print "  forwarded: CPU per query against two floor hops: no figure" }'
  fi
  if [ -n "${CPU[floor.blocked]:-}" ] && [ -n "${CPU[proxy.blocked]:-}" ]; then
    awk -v p="${CPU[proxy.blocked]}" -v f="${CPU[floor.blocked]}" 'BEGIN {
      if (f + 0 > 0 && p != "-") printf "  blocked: CPU per query at most 1.15x one floor hop %s (%.1f us against %.1f us: %.2fx)\n", (p / f <= 1.15) ? "met" : "missed", p, f, p / f
      else print "  blocked: CPU per query against one floor hop: no figure" }'
  fi
  if [ -n "${BURST_UNANSWERED[proxy]:-}" ]; then
    echo "  burst: no query unanswered at $BURST in flight $([ "${BURST_UNANSWERED[proxy]}" -eq 0 ] && echo met || echo missed) (${BURST_UNANSWERED[proxy]} unanswered)"
  fi
  for mix in $MIXES; do
    pp=${P99[proxy.$mix]:--} dp=${P99[dnsmasq.$mix]:--}
    verdict=$(awk -v a="$pp" -v b="$dp" 'BEGIN { print (a != "-" && b != "-" && a + 0 <= b + 0) ? "met" : "missed" }')
    echo "  $mix: p99 at most dnsmasq's at the same offered load $verdict ($pp ms against $dp ms), lost ${LOST[proxy.$mix]:--}"
  done
  rss=$(grep -E '^push' "$work/client.out" | tail -1 | sed 's/.*rss_kb=\([0-9]*\).*/\1/')
  echo "  resident memory after $PUSHES pushes of $NAMES names: ${rss:--} kB ($(awk -v r="${rss:-0}" 'BEGIN { printf "%.1f MiB", r / 1024 }'); goal 40 MB)"
fi
