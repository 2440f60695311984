#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A rollout at scale on one machine, with real parts: the project's Ceph
# gateway as the origin holding a tree pushed by `korvane-publish push`, nginx
# as the edge cache (the reference configuration of docs/cdn.md) in its own
# network namespace with TLS on both sides, and N players, each a network
# namespace on one bridge running the installer into its own folder. While the
# players install, the next build is published and pushed; faults and
# misconfigurations are run on request. The report says how every install
# ended and what the edge and the origin did.
#
#   rollout-sim.sh [options]
#     --build-dir DIR        the build with KorvaneInstaller and korvane-publish
#                            (default build/ci; its testing/ca and testing/keys)
#     --players N            player namespaces (default 20)
#     --launcher-kib K       size of each build's launcher (random, so zstd
#                            cannot shrink it; default 1024)
#     --rollout-seconds S    how long players keep installing (default 30)
#     --push-at S            publish and push the next build S s into it (default 5)
#     --think-ms MS          pause between one player's installs (default 200)
#     --head-cache-control T push's --short-cache-control (default: push's own)
#     --origin-stop-at S     stop the gateway S s into the rollout ...
#     --origin-stop-for S    ... for S s (default 10)
#     --edge-restart-at S    restart nginx S s into the rollout
#     --delay MS+JITTER      delay each direction of every player link
#                            (vde_switch + wirefilter)
#     --loss PCT             drop PCT% of the packets between players and the edge
#     --edge-config NAME     reference (default), head-60s, cache-errors,
#                            lock-head, no-lock-blobs
#     --report DIR           where the report goes (default build/rollout-sim/<time>)
#     --check                exit non-zero unless every goal holds (for tests)
#     --keep                 keep the work folder (logs, caches) for a look
#
# Everything runs in namespaces of its own (network, mount, PID): the bridge,
# the hosts' addresses (198.18.0.0/16, the benchmarking range) and every
# process exist only there, and when the script ends, however it ends (also on
# Ctrl-C), all of it is stopped and removed. Needs root (or a user namespace
# that allows the same), nginx, vde2 and nftables (scripts/install-deps.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

# --- options ---
build_dir=$top/build/ci
players=20
launcher_kib=1024
rollout_s=30
push_at=5
think_ms=200
head_cc=
origin_stop_at=
origin_stop_for=10
edge_restart_at=
delay=
loss=
edge_config=reference
report=
check=0
keep=0
usage() { sed -n '/^#   rollout-sim.sh \[options\]/,/^# Everything/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit "${1:-2}"; }
orig_args=("$@")
while (($#)); do
  case $1 in
    --build-dir) build_dir=$(cd "${2:?}" && pwd); shift ;;
    --players) players=${2:?}; shift ;;
    --launcher-kib) launcher_kib=${2:?}; shift ;;
    --rollout-seconds) rollout_s=${2:?}; shift ;;
    --push-at) push_at=${2:?}; shift ;;
    --think-ms) think_ms=${2:?}; shift ;;
    --head-cache-control) head_cc=${2:?}; shift ;;
    --origin-stop-at) origin_stop_at=${2:?}; shift ;;
    --origin-stop-for) origin_stop_for=${2:?}; shift ;;
    --edge-restart-at) edge_restart_at=${2:?}; shift ;;
    --delay) delay=${2:?}; shift ;;
    --loss) loss=${2:?}; shift ;;
    --edge-config) edge_config=${2:?}; shift ;;
    --report) report=${2:?}; shift ;;
    --check) check=1 ;;
    --keep) keep=1 ;;
    --player) break ;;
    -h|--help) usage 0 ;;
    *) echo "rollout-sim.sh: unknown option $1" >&2; usage ;;
  esac
  shift
done
int() { [[ $2 =~ ^[0-9]+$ ]] || { echo "rollout-sim.sh: $1 must be a whole number, got '$2'" >&2; exit 2; }; }
int --players "$players"; int --launcher-kib "$launcher_kib"; int --rollout-seconds "$rollout_s"
int --push-at "$push_at"; int --think-ms "$think_ms"; int --origin-stop-for "$origin_stop_for"
[[ -z $origin_stop_at ]] || int --origin-stop-at "$origin_stop_at"
[[ -z $edge_restart_at ]] || int --edge-restart-at "$edge_restart_at"
[[ -z $loss ]] || int --loss "$loss"
[[ -z $delay || $delay =~ ^[0-9]+(\+[0-9]+)?$ ]] || { echo "rollout-sim.sh: --delay must be MS or MS+JITTER" >&2; exit 2; }
((players >= 1 && players <= 250)) || { echo "rollout-sim.sh: --players must be 1..250" >&2; exit 2; }
case $edge_config in reference|head-60s|cache-errors|lock-head|no-lock-blobs) ;;
  *) echo "rollout-sim.sh: unknown --edge-config $edge_config" >&2; exit 2 ;; esac

installer=$build_dir/bin/KorvaneInstaller
publisher=$build_dir/bin/korvane-publish
ca_dir=$build_dir/testing/ca
rel_seed=$build_dir/testing/keys/rel-202612.seed.hex
root_launcher=$top/testing/fixtures/root-launcher/KorvaneLauncher.exe

# --- one player: a loop of installs into its own folder (run in its namespace) ---
#   rollout-sim.sh --player WORK ID
if [[ ${1:-} == --player ]]; then
  work=$2 id=$3
  dir=$work/players/$id
  mkdir -p "$dir/home" "$dir/log"
  mkdir -m 0700 -p "$dir/run"
  root_sha=$(cat "$work/root.sha")
  # A verdict on the folder: "ok BUILD", or "bad WHY" (BUILD 0: nothing installed yet).
  verdict() {
    local state=$dir/install/state.json b sha want
    [[ -f $state ]] || { echo "ok 0"; return; }
    b=$(sed -n 's/^ *"active_build": \([0-9]*\),*$/\1/p' "$state" | head -n1)
    sha=$(sed -n 's/^ *"active_sha256": "\([0-9a-f]*\)",*$/\1/p' "$state" | head -n1)
    [[ -n $b && -f $work/builds/$b.sha ]] || { echo "bad state.json names no published build ($b)"; return; }
    want=$(cat "$work/builds/$b.sha")
    [[ $sha == "$want" ]] || { echo "bad state.json's digest is not build $b's"; return; }
    [[ $(sha256sum <"$dir/install/launcher/$b/korvane-launcher.exe" | cut -c1-64) == "$want" ]] ||
      { echo "bad launcher/$b differs from build $b"; return; }
    [[ $(sha256sum <"$dir/install/KorvaneLauncher.exe" | cut -c1-64) == "$root_sha" ]] ||
      { echo "bad KorvaneLauncher.exe is not the pinned one"; return; }
    echo "ok $b"
  }
  for ((wait = 0; wait < 6000; wait++)); do [[ -e $work/go ]] && break; sleep 0.01; done
  seq=0
  for ((turn = 0; seq < 10000 && turn < 200000; turn++)); do
    phase=$(cat "$work/phase" 2>/dev/null || echo stop)
    [[ $phase == stop ]] && break
    # One install per wave; in the rollout, installs until it ends.
    if [[ $phase == wave-* ]]; then
      [[ -e $dir/done-$phase ]] && { sleep 0.02; continue; }
      : >"$dir/done-$phase"
    fi
    seq=$((seq + 1))
    before=$(verdict)
    t0=$EPOCHREALTIME
    rc=0
    HOME=$dir/home XDG_RUNTIME_DIR=$dir/run \
      "$INSTALLER" --target-dir "$dir/install" --no-shortcuts --no-launch >"$dir/log/$seq.out" 2>"$dir/log/$seq.err" || rc=$?
    t1=$EPOCHREALTIME
    after=$(verdict)
    msg=$(head -c 300 "$dir/log/$seq.err" | tr '\t\n' '  ')
    [[ $rc != 0 || -n $msg ]] || rm -f "$dir/log/$seq.out" "$dir/log/$seq.err"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$id" "$seq" "$phase" "$t0" "$t1" "$rc" "$before" "$after" "$msg" \
      >>"$dir/results.tsv"
    if [[ $phase == rollout ]]; then
      pause=$((RANDOM % (THINK_MS + 1)))
      sleep "$(printf '%d.%03d' $((pause / 1000)) $((pause % 1000)))"
    fi
  done
  exit 0
fi

# --- into namespaces of our own ---
if [[ -z ${KORVANE_ROLLOUT_NS:-} ]]; then
  for tool in nginx vde_switch wirefilter nft ip radosgw unshare python3; do
    command -v "$tool" >/dev/null || { echo "rollout-sim.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
  for f in "$installer" "$publisher" "$ca_dir/ca.pem" "$ca_dir/ca.key" "$rel_seed"; do
    [[ -e $f ]] || { echo "rollout-sim.sh: $f is missing (build $build_dir first)" >&2; exit 1; }
  done
  [[ -n $report ]] || report=$top/build/rollout-sim/$(date -u +%Y%m%dT%H%M%S)
  mkdir -p "$report"
  report=$(cd "$report" && pwd)
  userns=()
  [[ $(id -u) == 0 ]] || userns=(--user --map-root-user)
  # PID namespace: when this script's inner copy ends, every process it left is killed.
  # unshare ignores INT and TERM while it waits; the inner copy must see them (Ctrl-C).
  exec unshare "${userns[@]}" --net --mount --pid --fork --mount-proc --kill-child -- \
    env --default-signal=INT,TERM,HUP KORVANE_ROLLOUT_NS=1 KORVANE_ROLLOUT_REPORT="$report" bash "$0" "${orig_args[@]}"
fi
report=$KORVANE_ROLLOUT_REPORT

log() { awk -v a="$EPOCHREALTIME" -v b="$t_start" -v m="$*" 'BEGIN { printf "[%6.1fs] %s\n", a - b, m }' | tee -a "$report/events.log"; }
t_start=$EPOCHREALTIME
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-rollout.XXXXXX")
: >"$report/events.log"

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  echo stop >"$work/phase" 2>/dev/null || true
  # Players, nginx, vde and the gateway: each namespace's processes, then the cluster.
  if [[ -d /run/netns ]]; then
    for ns in $(ip netns list 2>/dev/null | cut -d' ' -f1); do
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [[ -z $pids ]] || kill -9 $pids 2>/dev/null || true
    done
  fi
  [[ -f $work/s3/cluster ]] && bash "$top/testing/s3/stop.sh" "$work/s3" >/dev/null 2>&1
  for ns in $(ip netns list 2>/dev/null | cut -d' ' -f1); do ip netns del "$ns" 2>/dev/null || true; done
  # Everything else of this PID namespace (vde, wirefilter, sleep).
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    ((p != 1 && p != $$)) && kill -9 "$p" 2>/dev/null
  done
  if ((keep)); then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo "rollout-sim.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
trap 'log "interrupted"; exit 130' INT TERM HUP

mount --make-rprivate /
mkdir -p /run/netns
mount -t tmpfs -o mode=0755 rollout-netns /run/netns
ip link set lo up

# --- addresses, all inside this namespace ---
net=198.18
hub_ip=$net.0.1 edge_ip=$net.0.2 origin_ip=$net.0.3
player_ip() { echo "$net.$((1 + ($1 - 1) / 250)).$((1 + ($1 - 1) % 250))"; }
s3_port=8480 site_port=8453 edge_port=443
# The installer's compiled-in base URL: its port is sent to the edge.
dl_port=$(sed -n 's|^KORVANE_DL_BASE_URL:STRING=https://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$build_dir/CMakeCache.txt")
[[ -n $dl_port ]] || { echo "rollout-sim.sh: $build_dir's installer does not download from https://127.0.0.1:PORT" >&2; exit 1; }

ip link add br0 type bridge
ip link set br0 up
ip addr add "$hub_ip/16" dev br0
host_ns() {  # host_ns NAME IP: a namespace on the bridge
  ip netns add "$1"
  ip link add "v-$1" type veth peer name eth0 netns "$1"
  ip link set "v-$1" master br0 up
  ip -n "$1" addr add "$2/16" dev eth0
  ip -n "$1" link set eth0 up
  ip -n "$1" link set lo up
}
host_ns origin "$origin_ip"
host_ns edge "$edge_ip"

# --- PKI: the test CA of the build; a certificate for the origin's address ---
pki=$work/pki
mkdir -p "$pki"
cp "$ca_dir"/{ca.pem,ca.key,wronghost.pem,wronghost.key,untrusted.pem,untrusted.key} "$pki/"
cat >"$pki/origin.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:origin.korvane.test,IP:$origin_ip
EOF
openssl req -new -newkey rsa:2048 -nodes -keyout "$pki/server.key" -out "$pki/origin.csr" \
  -subj "/CN=origin.korvane.test" >/dev/null 2>&1
openssl x509 -req -in "$pki/origin.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -CAserial "$pki/ca.srl" -days 2 -sha256 -extfile "$pki/origin.ext" -out "$pki/server.pem" >/dev/null 2>&1

# --- the origin: the gateway in its namespace ---
log "starting the origin (Ceph RADOS Gateway) on $origin_ip"
ip netns exec origin env KORVANE_S3_ADDRESS="$origin_ip" TMPDIR="$work" \
  bash "$top/testing/s3/start.sh" "$work/s3" "$pki" "$s3_port" "$site_port" korvane release >"$work/s3.log" 2>&1 ||
  { cat "$work/s3.log" >&2; exit 1; }
cluster=$(cat "$work/s3/cluster")
rgw_pid() { cat "$cluster/run/client.rgw.pid" 2>/dev/null || true; }

# --- the edge: nginx with the reference configuration of docs/cdn.md ---
edge=$work/edge
mkdir -p "$edge/cache" "$edge/log" "$edge/tmp"
sed -n '/^<!-- begin edge.conf -->$/,/^<!-- end edge.conf -->$/p' "$top/docs/cdn.md" | sed '1,2d; $d' | sed '$d' \
  >"$edge/reference.conf"
grep -q proxy_cache_path "$edge/reference.conf" || { echo "rollout-sim.sh: no edge configuration in docs/cdn.md" >&2; exit 1; }
# The misconfigurations, each one change to the reference.
case $edge_config in
  reference) sed_conf=() ;;
  head-60s) sed_conf=(-e '/location = \/channels\/release.json {/a\        proxy_ignore_headers Cache-Control Expires;\n        proxy_cache_valid 200 60s;') ;;
  cache-errors) sed_conf=(-e '/^    proxy_cache korvane;/a\    proxy_cache_valid 403 404 10m;') ;;
  lock-head) sed_conf=(-e 's/proxy_cache_lock off;/proxy_cache_lock on;/') ;;
  no-lock-blobs) sed_conf=(-e 's/proxy_cache_lock on;/proxy_cache_lock off;/') ;;
esac
sed "${sed_conf[@]}" \
  -e "s|@CACHE_DIR@|$edge/cache|; s|@LOG_DIR@|$edge/log|; s|@LISTEN@|$edge_ip:$edge_port|" \
  -e "s|@CERT@|$ca_dir/server.pem|; s|@KEY@|$ca_dir/server.key|; s|@ORIGIN@|$origin_ip:$site_port|" \
  -e "s|@ORIGIN_NAME@|origin.korvane.test|; s|@ORIGIN_CA@|$pki/ca.pem|" "$edge/reference.conf" >"$edge/edge.conf"
cat >"$edge/nginx.conf" <<EOF
user root;
worker_processes 2;
pid $edge/nginx.pid;
error_log $edge/log/error.log warn;
events { worker_connections 4096; }
http {
    client_body_temp_path $edge/tmp/body;
    proxy_temp_path $edge/tmp/proxy;
    fastcgi_temp_path $edge/tmp/fastcgi;
    uwsgi_temp_path $edge/tmp/uwsgi;
    scgi_temp_path $edge/tmp/scgi;
    sendfile on;
    keepalive_timeout 30s;
    include $edge/edge.conf;
}
EOF
edge_start() {
  ip netns exec edge nginx -c "$edge/nginx.conf" -e "$edge/log/error.log"
  for ((i = 0; i < 100; i++)); do [[ -s $edge/nginx.pid ]] && return 0; sleep 0.05; done
  echo "rollout-sim.sh: nginx did not start" >&2; cat "$edge/log/error.log" >&2; exit 1
}
ip netns exec edge nginx -t -c "$edge/nginx.conf" -e "$edge/log/error.log" >"$work/nginx-t.log" 2>&1 ||
  { cat "$work/nginx-t.log" >&2; exit 1; }
edge_start
log "edge (nginx, --edge-config $edge_config) on $edge_ip:$edge_port"

# --- resource figures: CPU seconds and peak memory of each process, summed per host ---
# Sampled before a process is stopped and at the end; the figure of a process is its last sample.
snapshot() {
  local ns pid
  for ns in edge origin; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      [[ -r /proc/$pid/stat ]] || continue
      read -r -a st <"/proc/$pid/stat" 2>/dev/null || continue
      local comm=${st[1]} ticks=$((st[13] + st[14]))
      local hwm
      hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null || true)
      printf '%s\t%s\t%s\t%s\t%s\n' "$ns" "$pid" "$comm" "$ticks" "${hwm:-0}" >>"$work/resources.tsv"
    done
  done
}

# --- the players ---
log "making $players player namespaces"
edge_mac=$(ip -n edge link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
: >"$work/edge-neigh"
for ((i = 1; i <= players; i++)); do
  host_ns "p$i" "$(player_ip "$i")"
  mac=$(ip -n "p$i" link show eth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  echo "neigh replace $(player_ip "$i") lladdr $mac dev eth0 nud permanent" >>"$work/edge-neigh"
  # The installer's https://127.0.0.1:PORT goes to the edge; static ARP for the edge.
  ip netns exec "p$i" sh -c "
    sysctl -qw net.ipv4.conf.all.route_localnet=1
    ip neigh replace $edge_ip lladdr $edge_mac dev eth0 nud permanent
    nft -f - <<NFT
table ip korvane {
  chain out { type nat hook output priority -100; ip daddr 127.0.0.1 tcp dport $dl_port dnat to $edge_ip:$edge_port; }
  chain post { type nat hook postrouting priority 100; oifname \"eth0\" ip saddr 127.0.0.0/8 masquerade; }
}
NFT"
done
ip -n edge -batch "$work/edge-neigh"

if [[ -n $delay ]]; then
  # Each player's link through a hub and a wirefilter: player veth -> bridge dN
  # with tap aN -> vde_switch -> wirefilter (both directions delayed) -> tap bN -> br0.
  log "delaying every player link by $delay ms (vde_switch + wirefilter)"
  mkdir -p "$work/vde"
  for ((i = 1; i <= players; i++)); do
    ip link add "d$i" type bridge
    ip tuntap add dev "a$i" mode tap
    ip tuntap add dev "b$i" mode tap
    ip link set "v-p$i" nomaster
    ip link set "v-p$i" master "d$i"
    ip link set "a$i" master "d$i"
    ip link set "b$i" master br0
    for l in "d$i" "a$i" "b$i"; do ip link set "$l" up; done
    vde_switch --daemon --hub --tap "a$i" --sock "$work/vde/$i" </dev/null >"$work/vde/$i.switch.log" 2>&1
    for ((w = 0; w < 100; w++)); do [[ -S $work/vde/$i/ctl ]] && break; sleep 0.02; done
    setsid -f sh -c "sleep infinity | wirefilter -v $work/vde/$i:tap://b$i -d $delay" \
      </dev/null >"$work/vde/$i.wf.log" 2>&1
  done
fi
if [[ -n $loss ]]; then
  log "dropping $loss% of the packets between the players and the edge (nftables)"
  ip netns exec edge nft -f - <<NFT
table inet korvane_loss {
  chain in { type filter hook input priority 0; ip saddr != { $hub_ip, $origin_ip } numgen random mod 100 < $loss drop; }
  chain out { type filter hook output priority 0; ip daddr != { $hub_ip, $origin_ip } numgen random mod 100 < $loss drop; }
}
NFT
fi

# --- builds ---
mkdir -p "$work/builds" "$work/tree"
sha256sum <"$root_launcher" | cut -c1-64 >"$work/root.sha"
publish() {  # publish BUILD: a random launcher of --launcher-kib into the tree
  head -c $((launcher_kib * 1024)) /dev/urandom >"$work/builds/$1.exe"
  sha256sum <"$work/builds/$1.exe" | cut -c1-64 >"$work/builds/$1.sha"
  "$publisher" publish --tree "$work/tree" --root-launcher "$root_launcher" --launcher "$work/builds/$1.exe" \
    --build "$1" --release-seed "$rel_seed" >>"$work/publish.log" 2>&1
}
push() {
  local extra=()
  [[ -z $head_cc ]] || extra=(--short-cache-control "$head_cc")
  AWS_SHARED_CREDENTIALS_FILE=$work/s3/credentials AWS_PROFILE=korvane-test \
    "$publisher" push --tree "$work/tree" --to s3://korvane/release --endpoint "https://$origin_ip:$s3_port" \
    --ca-bundle "$pki/ca.pem" "${extra[@]}" >>"$work/push.log" 2>&1
}
publish 1
push || { cat "$work/push.log" >&2; exit 1; }
log "build 1 pushed to the origin"
curl_edge() {
  curl -sS -o /dev/null -w '%{http_code}' --cacert "$ca_dir/ca.pem" --connect-to "127.0.0.1:$edge_port:$edge_ip:$edge_port" \
    "https://127.0.0.1:$edge_port$1"
}
[[ $(curl_edge /channels/release.json) == 200 ]] || { echo "rollout-sim.sh: the edge does not serve the head" >&2; exit 1; }
curl -sS -D "$work/head-headers" -o /dev/null --cacert "$ca_dir/ca.pem" \
  --connect-to "127.0.0.1:$edge_port:$edge_ip:$edge_port" "https://127.0.0.1:$edge_port/channels/release.json"
head_cc_used=$(sed -n 's/^[Cc]ache-[Cc]ontrol: *//p' "$work/head-headers" | tr -d '\r')

# The round trip from player 1 to the edge (TCP connect time, median of 5),
# idle now and again under load during the rollout.
rtt() {
  local i t=()
  for ((i = 0; i < 5; i++)); do
    t+=("$(ip netns exec p1 curl -s -o /dev/null -w '%{time_connect}' --connect-timeout 5 --cacert "$ca_dir/ca.pem" \
      "https://127.0.0.1:$dl_port/channels/release.json" || true)")
  done
  printf '%s\n' "${t[@]}" | sort -n | sed -n 3p | awk '{ printf "%.1f ms", $1 * 1000 }'
}
rtt_idle=$(rtt)
log "round trip player 1 - edge, idle: $rtt_idle"

# --- the run ---
# Phases: wave-cold (every player once, at the same moment, on a cold edge),
# rollout (installs in a loop; the next build pushed, faults), wave-after
# (every player once more: all must succeed, with the new build).
echo wave-cold >"$work/phase"
for ((i = 1; i <= players; i++)); do
  ip netns exec "p$i" env INSTALLER="$installer" THINK_MS="$think_ms" \
    setsid bash "$0" --player "$work" "$i" </dev/null >"$work/player-$i.log" 2>&1 &
done
wave() {  # wave NAME: start it, wait until every player has finished it (bounded)
  echo "$1" >"$work/phase"
  local w n
  for ((w = 0; w < 6000; w++)); do
    n=$(cat "$work"/players/*/results.tsv 2>/dev/null | awk -F'\t' -v p="$1" '$3 == p' | wc -l || true)
    ((n >= players)) && break
    sleep 0.05
  done
}
sleep 0.5
t_wave=$EPOCHREALTIME
: >"$work/go"
wave wave-cold
echo "$t_wave $EPOCHREALTIME" >"$work/wave-cold.time"
log "cold wave done"
snapshot

echo rollout >"$work/phase"
t_roll=$EPOCHREALTIME
log "rollout: players install for ${rollout_s}s"
at() { awk -v a="$EPOCHREALTIME" -v b="$t_roll" 'BEGIN { printf "%.1f", a - b }'; }
events=()
events+=("$push_at push")
[[ -z $origin_stop_at ]] || events+=("$origin_stop_at origin-stop" "$((origin_stop_at + origin_stop_for)) origin-start")
[[ -z $edge_restart_at ]] || events+=("$edge_restart_at edge-restart")
events+=("$rollout_s end")
origin_wait() {
  local w
  for ((w = 0; w < 600; w++)); do
    curl -s -o /dev/null --cacert "$pki/ca.pem" "https://$origin_ip:$s3_port/" && return 0
    sleep 0.05
  done
  return 1
}
events+=("$((push_at > 2 ? push_at - 2 : 0)) rtt")
while read -r when what; do
  while awk -v a="$EPOCHREALTIME" -v b="$t_roll" -v w="$when" 'BEGIN { exit !(a - b < w) }'; do sleep 0.05; done
  case $what in
    push)
      publish 2
      if [[ $edge_config == cache-errors ]]; then
        # Someone asks for the next build before it is there (a probe, a player
        # whose head came from another edge): the origin's 403 reaches the edge.
        probe=$(curl_edge /manifests/launcher/release/2.json)
        log "probe of build 2's manifest before the push: HTTP $probe"
      fi
      t_push0=$EPOCHREALTIME
      push || { cat "$work/push.log" >&2; exit 1; }
      t_push=$EPOCHREALTIME
      echo "$t_push0 $t_push" >"$work/push.time"
      log "build 2 pushed ($(awk -v a="$t_push" -v b="$t_push0" 'BEGIN { printf "%.2f", a - b }') s)" ;;
    origin-stop)
      # Not before the edge can have fetched the new head (max-age plus a
      # second): an outage right after a push brings the old head back, by
      # design of stale-if-error, and that is not what this fault measures.
      if [[ -n ${t_push:-} ]]; then
        while awk -v a="$EPOCHREALTIME" -v b="$t_push" 'BEGIN { exit !(a - b < 3) }'; do sleep 0.05; done
      fi
      snapshot
      # As a crash or a pulled plug: at once, not after draining its requests.
      pid=$(rgw_pid)
      kill -9 "$pid" 2>/dev/null || true
      for ((w = 0; w < 200; w++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      echo "$EPOCHREALTIME" >"$work/origin-stop.time"
      log "origin stopped at $(at) s" ;;
    origin-start)
      ip netns exec origin radosgw -c "$cluster/ceph.conf" -n client.rgw >>"$cluster/rgw.out" 2>&1
      origin_wait || { echo "rollout-sim.sh: the gateway did not come back" >&2; exit 1; }
      echo "$EPOCHREALTIME" >>"$work/origin-stop.time"
      log "origin answering again at $(at) s" ;;
    edge-restart)
      snapshot
      ip netns exec edge nginx -c "$edge/nginx.conf" -e "$edge/log/error.log" -s stop
      for ((w = 0; w < 200; w++)); do [[ -e $edge/nginx.pid ]] || break; sleep 0.05; done
      edge_start
      log "edge restarted at $(at) s" ;;
    rtt)  # in the background: five round trips of a delayed link take seconds
      { rtt >"$work/rtt-loaded"; log "round trip player 1 - edge, under load: $(cat "$work/rtt-loaded")"; } & ;;
    end) ;;
  esac
done < <(printf '%s\n' "${events[@]}" | sort -n -s -k1,1)
t_end=$EPOCHREALTIME

# A poisoned entry (docs/cdn.md): the file named by md5 of its key under the
# cache folder (levels=1:2), deleted while nginx runs.
wipe() {
  local h
  h=$(printf %s "$1" | md5sum | cut -c1-32)
  if rm "$edge/cache/${h:31:1}/${h:29:2}/$h" 2>/dev/null; then log "wiped the edge's entry for $1"
  else log "the edge holds no entry for $1"; fi
}
case $edge_config in
  head-60s) wipe /channels/release.json ;;
  cache-errors) wipe /manifests/launcher/release/2.json ;;
esac

# Every player once more, after the faults: each must now install the new build.
wave wave-after
log "after-wave done"
snapshot
echo stop >"$work/phase"
for ((w = 0; w < 600; w++)); do
  [[ -z $(jobs -rp) ]] && break
  sleep 0.05
done
cp "$edge/log/access.log" "$report/edge-access.log"
cat "$work"/players/*/results.tsv >"$report/installs.tsv"
cp "$work/resources.tsv" "$report/resources.tsv"
cp "$edge/edge.conf" "$report/edge.conf"
for f in "$work"/players/*/log/*.err; do
  [[ -s $f ]] || continue
  echo "== ${f#"$work"/players/}"
  head -c 500 "$f"
done >"$report/installer-messages.txt" 2>/dev/null || true

# --- the report ---
head_cache_s=0
[[ $head_cc_used =~ max-age=([0-9]+) ]] && head_cache_s=${BASH_REMATCH[1]}
python3 "$here/rollout-report.py" --report "$report" --players "$players" --launcher-kib "$launcher_kib" \
  --edge-config "$edge_config" --head-cache-control "$head_cc_used" --head-cache-seconds "$head_cache_s" \
  --wave-cold "$(cat "$work/wave-cold.time")" --rollout "$t_roll $t_end" --push "$(cat "$work/push.time")" \
  --origin-stop "$(cat "$work/origin-stop.time" 2>/dev/null | tr '\n' ' ' || true)" \
  --faults "delay=${delay:-none} loss=${loss:-0}% origin-stop-at=${origin_stop_at:-none} edge-restart-at=${edge_restart_at:-none}" \
  --rtt "idle $rtt_idle, under load $(cat "$work/rtt-loaded" 2>/dev/null || echo ?)" --check "$check"
