#!/usr/bin/env bash
# Builds the release binary, its GTK plugin and the benchmark programs, starts
# every peer (an upstream echo server, nginx as a WebSocket reverse proxy, the
# program itself, a private desktop for tray mode, a headless OBS Studio), runs
# every comparison in one go and writes docs/benchmarks.md and
# docs/benchmarks.png. Every process it starts is stopped when it ends, also on
# failure. All traffic stays on loopback.
#   bench/run.sh            (about 10 minutes on 2 cores)
# Environment: KELVANE_BENCH_QUICK=1 runs every comparison with small counts
# (a check of the script, not a measurement); KELVANE_BENCH_PREBUILT=DIR uses
# the binaries already built in the build folder DIR (configured with
# -DKELVANE_BUILD_BENCH=ON) instead of building;
# KELVANE_BENCH_ONLY=disk (or obs, or flood) runs only the step "changes on
# disk" (or "real OBS Studio", or the flood of stale writes) and prints its result lines instead of writing the
# report; KELVANE_BENCH_PROGRAM=FILE measures that build of the program
# instead (a comparison with another version).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

log() { printf '[bench %4ds] %s\n' "$SECONDS" "$*" >&2; }

# ---- What the run needs (apt-get only for what is missing). ----
# Before anything else: the network namespace below has no route to a
# package mirror, and `ip`, which decides whether to enter it, may be missing.
# The build with the benchmark programs (simdjson is theirs: the program's own
# build does not need it, see scripts/install-deps.sh --run).
build_packages=(cmake ninja-build g++ pkg-config libboost1.81-dev libssl-dev libgtest-dev
  libsimdjson-dev libayatana-appindicator3-dev)
packages=("${build_packages[@]}" openssl python3 gnuplot-nox procps iproute2 util-linux
  xvfb dbus-daemon dbus-bin libglib2.0-bin xfce4-panel obs-studio obs-plugins libgl1-mesa-dri)
# A single step needs the build, and of the peers what is already there.
[[ -n ${KELVANE_BENCH_ONLY:-} ]] && packages=("${build_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ -z ${KELVANE_BENCH_ONLY:-} ]] && ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]] &&
  missing+=(nginx-light)
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# The program always listens on 127.0.0.1:4456. As root, run in a private
# network namespace, so that a copy the user has running is not disturbed
# and nothing but loopback is reachable.
only_loopback() { [[ -z $(ip -o link show 2>/dev/null | grep -v ': lo:') ]]; }
if [[ $(id -u) -eq 0 && -z ${KELVANE_BENCH_NS:-} ]] && ! only_loopback; then
  export KELVANE_BENCH_NS=1
  exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
[[ $(id -u) -eq 0 ]] && ip link set lo up 2>/dev/null || true

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# ---- Build. ----
build=${KELVANE_BENCH_PREBUILT:-$here/build/release}
if [[ -z ${KELVANE_BENCH_PREBUILT:-} ]]; then
  log "building the release binary and the benchmark programs"
  cmake --preset release -DKELVANE_BUILD_BENCH=ON >/dev/null
  case ${KELVANE_BENCH_ONLY:-} in
    disk) targets=(bench_folder bench_disk) ;;
    obs) targets=(bench_obs) ;;
    flood) targets=(bench_panels) ;;
    *) targets=(kelvane_gtk_plugin bench_upstream bench_relay bench_panels bench_folder bench_json
      bench_disk bench_obs) ;;
  esac
  cmake --build build/release --target kelvane-overlay-connector "${targets[@]}"
fi
bin=${KELVANE_BENCH_PROGRAM:-$build/kelvane-overlay-connector}
b=$build/bench

# ---- Scratch space on the same disk as the build, removed at the end. ----
work=$(mktemp -d "$here/build/bench-run.XXXXXX")
res=$work/results.txt
pids=()
nginx_pid=
cleanup() {
  set +e
  if [[ -n $nginx_pid ]]; then
    kill -QUIT "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
  log "everything stopped, scratch files removed"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

quick=${KELVANE_BENCH_QUICK:-}
if [[ -n $quick ]]; then
  rounds=2 bulk=$((64 << 20)) rtt=1000 setups=10 setup_rounds=5 sessions=20 session_bytes=$((1 << 20))
  json_rounds=2 json_mib=4 scan_rounds=3 writes=20 hellos=2 panels=20 fan_rounds=3 starts=2
  disk_rounds=5 idle_seconds=5 obs_rounds=3 obs_per_round=20 obs_warmup=50 flood_saves=10
else
  rounds=5 bulk=$((1 << 30)) rtt=5000 setups=20 setup_rounds=50 sessions=100 session_bytes=$((10 << 20))
  json_rounds=15 json_mib=32 scan_rounds=15 writes=300 hellos=5 panels=100 fan_rounds=20 starts=10
  disk_rounds=100 idle_seconds=60 obs_rounds=100 obs_per_round=100 obs_warmup=500 flood_saves=100
fi

# Waits until something answers on 127.0.0.1:$1 (at most 10 s).
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}

prog_pid=
start_program() { # folder
  "$bin" --no-tray --folder "$1" 2>>"$work/program.log" &
  prog_pid=$!
  pids+=("$prog_pid")
  wait_port 4456
}
stop_program() {
  kill "$prog_pid"
  wait "$prog_pid" 2>/dev/null || true
}

rss_of() { # pids...: summed VmRSS in bytes
  local total=0 kb
  for p in "$@"; do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")
    total=$((total + kb * 1024))
  done
  echo "$total"
}

# nginx as a WebSocket reverse proxy on nginx_port, /obs to 127.0.0.1:$1/;
# the usual set-up, buffers matched to the 64 KiB writes. Its folder is $2.
start_nginx() { # upstream_port folder
  local ngx=$2
  mkdir -p "$ngx/logs"
  nginx_port=$((20000 + RANDOM % 20000))
  cat >"$ngx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  map \$http_upgrade \$connection_upgrade { default upgrade; '' close; }
  server {
    listen 127.0.0.1:$nginx_port;
    location /obs {
      proxy_pass http://127.0.0.1:$1/;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
      proxy_set_header Host \$host;
      proxy_buffer_size 64k;
      proxy_buffers 8 64k;
      proxy_read_timeout 300s;
      proxy_send_timeout 300s;
    }
  }
}
EOF
  "$nginx_bin" -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/logs/error.log" &
  nginx_pid=$!
  wait_port "$nginx_port"
}
stop_nginx() {
  kill -QUIT "$nginx_pid"
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}

# ---- Changes on disk: a profile replaced by another program until all of
# 20 panels hold the notice, in 100 files and in 10,000; the program's CPU
# with one panel connected and nothing changing, with 10,000 and 100,000. ----
disk_step() {
  log "changes on disk: replaced profile to notice in 20 panels, idle CPU"
  local d
  for size in 100 10000 100000; do
    d=$work/disk-$size
    "$b/bench_folder" make-tree "$d/Kelvane Overlay Profiles" "$size" >/dev/null
    start_program "$d"
    if ((size < 100000)); then
      "$b/bench_disk" notice "disk$size" "$d/Kelvane Overlay Profiles" 20 "$disk_rounds" >>"$res"
    fi
    if ((size > 100)); then
      "$b/bench_disk" idle "disk$size" "$prog_pid" "$idle_seconds" >>"$res"
    fi
    stop_program
    rm -rf "$d"
  done
}

# ---- Real OBS Studio: GetVersion and GetStats round trips directly, through
# the program and through nginx, on one session per path, rounds alternating
# the paths. OBS renders in software on the same cores: its load is noise
# that every path shares. ----
obs_step() {
  log "real OBS Studio: requests direct, through the program, through nginx (rounds alternate the paths)"
  local dir=$work/obs-studio port=$((40000 + RANDOM % 20000)) password=kelvane-bench obs_script obs_pid
  mkdir -p "$dir" "$work/empty"
  "$here/scripts/obs-headless.sh" "$dir/run" "$port" "$password" >"$dir/out" 2>&1 &
  obs_script=$!
  pids+=("$obs_script")
  for _ in $(seq 600); do
    grep -q '^ready' "$dir/out" && break
    kill -0 "$obs_script" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready' "$dir/out" || { cat "$dir/out" >&2; echo "OBS Studio did not start" >&2; exit 1; }
  obs_pid=$(ps -o pid=,comm= --ppid "$obs_script" | awk '$2 == "obs" {print $1}')
  start_nginx "$port" "$work/nginx-obs"
  start_program "$work/empty"
  echo "obs.load_start $(cut -d' ' -f1-3 /proc/loadavg)" >>"$res"
  "$b/bench_obs" --path "direct=$port:/" --path "program=4456:/obs?host=127.0.0.1&port=$port" \
    --path "nginx=$nginx_port:/obs" --password "$password" --rounds "$obs_rounds" \
    --per-round "$obs_per_round" --warmup "$obs_warmup" ${obs_pid:+--obs-pid "$obs_pid"} >>"$res"
  echo "obs.load_end $(cut -d' ' -f1-3 /proc/loadavg)" >>"$res"
  stop_program
  stop_nginx
  kill -TERM "$obs_script"
  wait "$obs_script" 2>/dev/null || true
}

# ---- Saves of one panel while another floods stale writes at a 47 MiB
# profile (each answer a conflict carrying it). ----
flood_step() {
  log "saves while another panel floods stale writes at a 47 MiB profile"
  local d=$work/flood
  mkdir -p "$d/Kelvane Overlay Profiles"
  start_program "$d"
  "$b/bench_panels" flood flood "$d/Kelvane Overlay Profiles" "$flood_saves" >>"$res"
  stop_program
  rm -rf "$d"
}

case ${KELVANE_BENCH_ONLY:-} in
  disk | obs | flood)
    "${KELVANE_BENCH_ONLY}_step"
    cat "$res"
    exit 0
    ;;
esac

# ---- The machine. ----
{
  echo "machine.nproc $(nproc)"
  echo "machine.cpu $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "machine.kernel $(uname -r)"
  echo "machine.os $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "machine.mem $(awk '/^MemTotal:/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "machine.load_start $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "machine.fs $(findmnt -n -o FSTYPE -T "$work" 2>/dev/null || stat -f -c %T "$work")"
  echo "machine.compiler $(g++ --version | head -1)"
  echo "machine.nginx $("$nginx_bin" -v 2>&1 | sed 's/.*: //')"
  echo "machine.openssl $(openssl version)"
  echo "machine.simdjson $(dpkg-query -W -f='${Version}' libsimdjson-dev)"
  echo "machine.quick ${quick:-0}"
} >>"$res"

# ---- JSON validation and versions. ----
log "JSON validation and versions"
"$b/bench_json" "$json_rounds" "$json_mib" >>"$res"
speed=$(openssl speed -seconds 3 -bytes 50331648 -evp sha256 2>/dev/null | awk '/^sha256/ {print $2}')
echo "openssl.sha256_gbps $(awk -v k="${speed%k}" 'BEGIN {print k / 1e6}')" >>"$res"

# ---- Folder refresh, first scan, writes in process. ----
log "folder: the 10,000-file tree, refresh, first scan"
tree=$work/tree
"$b/bench_folder" make-tree "$tree/Kelvane Overlay Profiles" 10000 >>"$res"
"$b/bench_folder" scan "$tree/Kelvane Overlay Profiles" "$scan_rounds" >>"$res"
log "writes in process, with and without the flush"
"$b/bench_folder" writes "$work/writes" "$writes" >>"$res"
small=$work/small
"$b/bench_folder" make-tree "$small/Kelvane Overlay Profiles" 100 | sed 's/^tree\./small./' >>"$res"
mkdir -p "$work/empty"

# ---- Relay: direct, the program, nginx. ----
log "relay: starting the upstream, nginx and the program"
"$b/bench_upstream" 0 >"$work/upstream.out" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/upstream.out ]] && break; sleep 0.05; done
up_port=$(awk '/^ready/ {print $2}' "$work/upstream.out")
[[ -n $up_port ]] || { echo "the upstream did not start" >&2; exit 1; }
start_nginx "$up_port" "$work/nginx"
sleep 0.5
nginx_pids=("$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"))
echo "footprint.nginx_idle_rss_bytes $(rss_of "${nginx_pids[@]}")" >>"$res"
echo "machine.nginx_workers $((${#nginx_pids[@]} - 1))" >>"$res"

start_program "$small"
obs="/obs?host=127.0.0.1&port=$up_port"
log "relay: throughput, echo, round trips, set-up, 100 sessions (rounds alternate the paths)"
"$b/bench_relay" --path "direct=$up_port:/" --path "program=4456:$obs" \
  --path "nginx=$nginx_port:/obs" --cpu "program=$prog_pid" \
  --cpu "nginx=$(IFS=,; echo "${nginx_pids[*]}")" --rounds "$rounds" --bulk-bytes "$bulk" \
  --rtt-count "$rtt" --setup-count "$setups" --setup-rounds "$setup_rounds" --sessions "$sessions" \
  --session-bytes "$session_bytes" >>"$res"

stop_nginx

# ---- Writes and fan-out through the program (it always flushes). ----
log "writes and fan-out through the program (small folder)"
"$b/bench_panels" writes small "$writes" >>"$res"
"$b/bench_panels" fanout small "$panels" "$fan_rounds" >>"$res"
stop_program
flood_step

# ---- The 10,000-file tree through the program, and its memory. ----
log "the 10,000-file tree through the program"
start_program "$tree"
"$b/bench_panels" hello tree "$prog_pid" "$hellos" >>"$res"
"$b/bench_panels" writes tree "$writes" >>"$res"
stop_program

# ---- The same after one panel on an empty folder: the one-time costs of
# serving a panel, without any cache. ----
start_program "$work/empty"
"$b/bench_panels" hello empty "$prog_pid" 1 >>"$res"
stop_program

disk_step
obs_step

# ---- Start-up and idle memory. ----
log "start-up and idle memory"
"$b/bench_panels" startup "$starts" "$bin" --no-tray --folder "$work/empty" >>"$res"

# ---- Tray mode on a private desktop (every headless run above has ended:
# the port is free). ----
log "tray mode: start-up to icon, idle memory, Quit"
python3 "$here/bench/tray.py" "$starts" "$bin" >>"$res"

echo "machine.load_end $(cut -d' ' -f1-3 /proc/loadavg)" >>"$res"
echo "run.seconds $SECONDS" >>"$res"
log "writing docs/benchmarks.md and docs/benchmarks.png"
python3 "$here/bench/report.py" "$res" "$here/docs/benchmarks.md" "$work/plot"
gnuplot "$work/plot.gp"
cp "$work/plot.png" "$here/docs/benchmarks.png"
log "done in ${SECONDS}s"
