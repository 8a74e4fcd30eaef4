#!/usr/bin/env bash
# Runs OBS Studio with its WebSocket server, headless, for the tests and the
# benchmarks: its own Xvfb display, Mesa's software GL, and settings in a
# folder of its own (nothing of the user's is read or written).
#   scripts/obs-headless.sh FOLDER PORT PASSWORD
# Prints "ready" once the WebSocket server accepts connections on
# 127.0.0.1:PORT, then runs until OBS quits or this script is sent TERM or
# INT, which quits OBS and the display. An empty PASSWORD turns
# authentication off.
set -euo pipefail
if (($# != 3)); then
  echo "usage: $0 FOLDER PORT PASSWORD" >&2
  exit 2
fi
folder=$1 port=$2 password=$3
mkdir -p "$folder/home" "$folder/config/obs-studio"

auth=true
[[ -z $password ]] && auth=false
# obs-websocket 5.1 reads global.ini; FirstLoad=false keeps it from making up
# a password of its own on the first start.
cat >"$folder/config/obs-studio/global.ini" <<EOF
[General]
FirstRun=true
[BasicWindow]
SysTrayEnabled=false
[OBSWebSocket]
FirstLoad=false
ServerEnabled=true
ServerPort=$port
AlertsEnabled=false
AuthRequired=$auth
ServerPassword=$password
EOF

xvfb_pid= obs_pid=
stop() {
  [[ -n $obs_pid ]] && kill -TERM "$obs_pid" 2>/dev/null && wait "$obs_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  return 0
}
trap 'stop; exit 0' TERM INT
trap stop EXIT

# The display number comes back on a pipe, so parallel runs never collide.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x720x24 -nolisten tcp >"$folder/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 10 -u "$display_fd" display || {
  echo "Xvfb did not start" >&2
  exit 1
}
exec {display_fd}<&-
# For a test that quits OBS the way a user does, through its window.
echo ":$display" >"$folder/display"

HOME=$folder/home XDG_CONFIG_HOME=$folder/config DISPLAY=:$display LIBGL_ALWAYS_SOFTWARE=1 \
  QT_QPA_PLATFORM=xcb obs --disable-shutdown-check --disable-updater --multi \
  >"$folder/obs.log" 2>&1 &
obs_pid=$!

for _ in $(seq 1 300); do
  if ! kill -0 "$obs_pid" 2>/dev/null; then
    echo "OBS Studio quit while starting (see $folder/obs.log)" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo ready
    wait "$obs_pid" || true
    obs_pid=
    exit 0
  fi
  sleep 0.1
done
echo "OBS Studio's WebSocket server did not answer on port $port" >&2
exit 1
