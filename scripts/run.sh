#!/usr/bin/env bash
# The whole system on one machine, on built-in development settings: the five
# programs, a virtual CAN bus (vcan0; inside User-Mode Linux when this kernel has
# no SocketCAN), a mosquitto broker on loopback, a pseudo-terminal as the SBUS
# serial port, and the simulated vehicle (controllers on the bus, a transmitter
# running a stick programme, an RTK driver). Shows the bus and the MQTT messages
# once a second and stops everything on Ctrl-C or SIGTERM.
#
#   scripts/run.sh            build what is missing, then run until stopped
#   KORVANE_RUN_NO_BUILD=1    use the existing install/ as it is
#   KORVANE_RUN_UML=1         use User-Mode Linux even where vcan0 would work here
#   KORVANE_RUN_INSTALL=DIR   the colcon install base to run (default install/)
#
# Live commands for the simulated vehicle: a file dropped into the folder it
# prints is fed to the simulator and removed, e.g.
#   echo 'fault 1001 2' > /tmp/korvane-run.XXXXXX/to-sim/1
# (a folder rather than the simulator's FIFO, so that it works across the
# User-Mode Linux boundary too; see tools/vehicle_sim/scripts/demo.sbus and
# `vehicle_sim --help` for the language).
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
export PATH="/usr/bin:$PATH"  # Debian's python3 carries the ROS tooling
packages=(mc ctrl_arbiter radio_ctrl mqtt_report pub_gps)
vid=DEV01

say() { printf '[run] %s\n' "$*"; }

# Prints the installed executable of a package: lib/<pkg>/<name> under a prefix.
find_program() {
  local pkg="$1" name="${2:-$1}" prefix
  local IFS=:
  for prefix in ${AMENT_PREFIX_PATH:-}; do
    if [ -x "$prefix/lib/$pkg/$name" ]; then
      printf '%s\n' "$prefix/lib/$pkg/$name"
      return 0
    fi
  done
  return 1
}

source_install() {
  local setup="${KORVANE_RUN_INSTALL:-$root/install}/setup.bash"
  if [ ! -f "$setup" ]; then
    echo "run.sh: $setup missing: build first (scripts/build.sh)" >&2
    return 1
  fi
  # setup.bash reads unset variables
  set +u
  # shellcheck disable=SC1090
  . "$setup"
  set -u
}

# ---------------------------------------------------------------------------
# Inside: the machine (or UML guest) that has vcan0. $1 is the run directory.
# ---------------------------------------------------------------------------
inside() {
  local run="$1"
  set -m  # every child in its own process group: Ctrl-C reaches only this script
  # A User-Mode Linux guest gets the environment from the host, sourced there:
  # the setup scripts' many small Python runs are slow in a guest.
  if [ "${KORVANE_RUN_SOURCED:-0}" != 1 ]; then
    source_install || return 1
  fi
  local logs="$run/logs"
  mkdir -p "$logs" "$run/prefix" "$run/pub_gps" "$run/to-sim"

  local progs=() p
  for p in "${packages[@]}"; do
    progs+=("$(find_program "$p")") || { echo "run.sh: program of package $p not installed" >&2; return 1; }
  done
  local sim rtk
  sim="$(find_program vehicle_sim)" && rtk="$(find_program vehicle_sim rtk_sim)" ||
    { echo "run.sh: vehicle_sim not installed" >&2; return 1; }

  ip link show vcan0 >/dev/null 2>&1 || { echo "run.sh: no vcan0 here" >&2; return 1; }
  ip link set lo up 2>/dev/null

  # The broker: 1883 unless something listens there already.
  local port
  for port in 1883 $(seq 18830 18900); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done

  # Development configuration, found by the programs through AMENT_PREFIX_PATH.
  local pkg
  for pkg in mc radio_ctrl mqtt_report; do
    mkdir -p "$run/prefix/share/$pkg/config" "$run/prefix/share/ament_index/resource_index/packages"
    : >"$run/prefix/share/ament_index/resource_index/packages/$pkg"
  done
  cat >"$run/prefix/share/mc/config/config.json" <<EOF
{ "can_dev": "vcan0" }
EOF
  cat >"$run/prefix/share/radio_ctrl/config/config.json" <<EOF
{
  "serial_port": "$run/sbus",
  "baudrate": 100000,
  "rmoctl_para": { "mcu_rpm_max": 3000, "eps_angle_max": 30.0 }
}
EOF
  cat >"$run/prefix/share/mqtt_report/config/config.json" <<EOF
{
  "vid": "$vid",
  "mqtt": {
    "ip": "127.0.0.1", "port": $port,
    "info_topic": "vehicle/{vid}/info", "fault_topic": "vehicle/{vid}/fault",
    "username": "", "password": ""
  }
}
EOF
  cat >"$run/pub_gps/config.json" <<EOF
{
  "mqtt": {
    "external_net_address": "127.0.0.1", "external_net_port": $port,
    "mqtt_user": "", "mqtt_password": "", "pub_gps_topic": "vehicle/$vid/gps"
  }
}
EOF
  cat >"$run/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
EOF
  [ "$(id -u)" -eq 0 ] && echo "user root" >>"$run/mosquitto.conf"
  export AMENT_PREFIX_PATH="$run/prefix:$AMENT_PREFIX_PATH"

  # A guest whose /dev has no devpts gets a private one for the SBUS pty.
  local pty_args=() mounted=""
  if [ ! -d /dev/pts ] || ! ls /dev/pts >/dev/null 2>&1; then
    mkdir -p "$run/pts"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$run/pts" ||
      { echo "run.sh: cannot mount a devpts for the SBUS pty" >&2; return 1; }
    mounted="$run/pts"
    pty_args=(--pty-dir "$run/pts")
  fi

  local pids=() names=()
  start() {  # start NAME CWD COMMAND...: output to logs/NAME.log
    local name="$1" cwd="$2"
    shift 2
    (cd "$cwd" && exec "$@") >"$logs/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  }

  stopped=0
  trap 'stopped=1' INT TERM HUP
  start mosquitto "$run" mosquitto -c "$run/mosquitto.conf"
  local i
  for i in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  start vehicle_sim "$run" "$sim" --can vcan0 --sbus-link "$run/sbus" "${pty_args[@]}" \
    --script "$(dirname "$sim")/../../share/vehicle_sim/demo.sbus" --control "$run/sim.ctl"
  for i in $(seq 50); do [ -e "$run/sbus" ] && break; sleep 0.1; done
  start rtk_sim "$run" "$rtk"
  start mc "$run" "${progs[0]}"
  start ctrl_arbiter "$run" "${progs[1]}"
  start radio_ctrl "$run" "${progs[2]}"
  start mqtt_report "$run" "${progs[3]}"
  start pub_gps "$run/pub_gps" "${progs[4]}"
  # The whole bus is a few hundred lines a second: inside User-Mode Linux that
  # goes to the guest's own memory, since every write to a shared file is a
  # round trip to this machine's kernel. One awk per stream keeps the log and
  # shows the latest once a second, without a process started per look.
  local fast="$logs"
  local fast_where=""
  if [ -n "${UML_NOTE:-}" ]; then
    fast="/dev/shm"
    fast_where="the guest's /dev/shm/"
  fi
  local buslog="$fast/candump.log" mqttlog="$fast/mqtt.log"
  (exec candump -ta vcan0 | exec awk -v logfile="$buslog" "$bus_view") &
  pids+=($!)
  names+=(bus-view)
  (exec mosquitto_sub -h 127.0.0.1 -p "$port" -v -t "vehicle/$vid/#" | exec awk -v logfile="$mqttlog" "$mqtt_view") &
  pids+=($!)
  names+=(mqtt-view)

  cat <<EOF
[run] running: ${names[*]}
[run] broker 127.0.0.1:$port, CAN bus vcan0, SBUS port $run/sbus
[run] where to look (program logs in $logs/, bus and MQTT streams in ${fast_where:-$fast/})${UML_NOTE:-}:
[run]   mosquitto_sub -h 127.0.0.1 -p $port -v -t 'vehicle/$vid/info' -t 'vehicle/$vid/gps' -t 'vehicle/$vid/fault'
[run]   candump -ta vcan0        ($buslog)
[run]   program logs             $logs/{mc,ctrl_arbiter,radio_ctrl,mqtt_report,pub_gps}.log
[run]   drive or break the vehicle: echo 'fault 1001 2' > $run/to-sim/1   (or 'sbus lost', 'clear all')
[run] stop with Ctrl-C
EOF
  reap() {  # reap FIRST SECONDS: waits for pids[FIRST..], kills what is left after SECONDS
    local first="$1" deadline=$((SECONDS + $2)) left j
    while :; do
      left=0
      for j in $(seq "$first" $((${#pids[@]} - 1))); do kill -0 "${pids[$j]}" 2>/dev/null && left=1; done
      { [ "$left" = 0 ] || [ "$SECONDS" -ge "$deadline" ]; } && break
      sleep 0.2
    done
    for j in $(seq "$first" $((${#pids[@]} - 1))); do
      if kill -0 "${pids[$j]}" 2>/dev/null; then
        say "${names[$j]} did not stop on SIGINT: killing it"
        kill -KILL -- "-${pids[$j]}" 2>/dev/null
      fi
      wait "${pids[$j]}" 2>/dev/null
    done
  }

  local dead=()
  local f line
  while [ "$stopped" = 0 ] && [ ! -e "$run/stop" ]; do
    sleep 1
    for f in "$run"/to-sim/*; do
      [ -f "$f" ] || continue
      while IFS= read -r line || [ -n "$line" ]; do printf '%s\n' "$line"; done <"$f" >"$run/sim.ctl"
      rm -f "$f"
    done
    for i in "${!pids[@]}"; do
      case " ${dead[*]} " in *" $i "*) continue ;; esac
      if ! kill -0 "${pids[$i]}" 2>/dev/null; then
        wait "${pids[$i]}"
        say "${names[$i]} ended with status $? (see $logs/${names[$i]}.log)"
        dead+=("$i")
      fi
    done
  done

  say "stopping"
  # Everything but the broker first (SIGINT: the ROS programs shut down on it),
  # so that the MQTT clients can still say goodbye; then the broker.
  for i in $(seq $((${#pids[@]} - 1)) -1 1); do
    kill -INT -- "-${pids[$i]}" 2>/dev/null
  done
  reap 1 10
  kill -INT -- "-${pids[0]}" 2>/dev/null
  reap 0 10
  [ -n "$mounted" ] && umount "$mounted"
  say "all stopped"
}

# Viewers, once a second: the last frame of the main identifiers on the bus
# (candump -ta lines: "(seconds.micros) vcan0 ID [n] bytes"), and the last
# message of each MQTT topic (mosquitto_sub -v: "topic payload"; the status
# and fault JSON span lines).
bus_view='
  { print > logfile; id = $3; last[id] = $0; sec = int(substr($1, 2)) }
  sec != shown {
    shown = sec
    n = split("0CF1051E 469 210 211 212 401 0CF11E05 1821E5F1", ids, " ")
    printf "---- bus at %s\n", strftime("%T", sec)
    for (k = 1; k <= n; k++) if (ids[k] in last) { s = last[ids[k]]; sub(/^ *\([^)]*\) +/, "", s); print "[bus]  " s }
    fflush()
  }'
mqtt_view='
  function flush_msg() { if (topic != "") { msg[topic] = cur; if (systime() != shown) show() } }
  function show(   t) { shown = systime(); for (t in msg) print "[mqtt] " msg[t]; fflush() }
  { print > logfile }
  /^vehicle\// { flush_msg(); topic = $1; cur = $0; next }
  topic == "" { next }
  { gsub(/^ +/, ""); if ($0 != "") cur = cur " " $0 }'

# ---------------------------------------------------------------------------
# Outside: build, pick where to run, clean up.
# ---------------------------------------------------------------------------
if [ "${1:-}" = --inside ]; then
  inside "$2"
  exit $?
fi

if [ "${KORVANE_RUN_NO_BUILD:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    "$root/scripts/deps.sh" || exit 1
  fi
  say "building (scripts/build.sh; output in $root/log/)"
  (cd "$root" && scripts/build.sh >/dev/null) || { echo "run.sh: build failed: see $root/log/latest_build" >&2; exit 1; }
fi

run="$(mktemp -d /tmp/korvane-run.XXXXXX)" || exit 1
chmod 755 "$run"
trap 'rm -rf "$run"' EXIT

native=0
if [ "${KORVANE_RUN_UML:-0}" != 1 ]; then
  if ip link show vcan0 >/dev/null 2>&1; then
    native=1
  elif [ "$(id -u)" -eq 0 ] && modprobe vcan 2>/dev/null && ip link add dev vcan0 type vcan 2>/dev/null; then
    # Made here, so removed again on the way out.
    trap 'ip link del vcan0 2>/dev/null; rm -rf "$run"' EXIT
    ip link set up vcan0 && native=1
  fi
fi

if [ "$native" = 1 ]; then
  inside "$run"
  exit $?
fi

say "this kernel has no SocketCAN: running everything inside User-Mode Linux"
source_install || exit 1
export KORVANE_RUN_SOURCED=1
# The guest runs in a session of its own so that Ctrl-C reaches only this shell,
# which asks the guest to stop its programs in order before it halts.
export UML_NOTE="; the commands below work inside the guest, whose loopback and vcan0 are its own, while $run is shared with this machine"
setsid "$root/tools/uml/uml-run" -t 86400 -m 1G -- "$root/scripts/run.sh" --inside "$run" &
uml=$!
trap 'touch "$run/stop"' INT TERM HUP
while kill -0 "$uml" 2>/dev/null && [ ! -e "$run/stop" ]; do
  wait "$uml" 2>/dev/null
done
if [ -e "$run/stop" ]; then
  for _ in $(seq 300); do kill -0 "$uml" 2>/dev/null || break; sleep 0.2; done
  if kill -0 "$uml" 2>/dev/null; then
    say "the guest did not stop in 60 s: ending it"
    kill -TERM "$uml" 2>/dev/null
  fi
fi
wait "$uml" 2>/dev/null
status=$?
[ -e "$run/stop" ] && status=0
exit "$status"
