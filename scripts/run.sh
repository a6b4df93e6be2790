#!/usr/bin/env bash
# The whole system on one machine, on built-in development settings: the five
# programs, a virtual CAN bus (vcan0; inside User-Mode Linux when this kernel has
# no SocketCAN), a mosquitto broker on loopback, a pseudo-terminal as the SBUS
# serial port, and the simulated vehicle (controllers on the bus, a transmitter
# running a stick programme, an RTK driver, the autonomous and remote sources on
# command). Shows the bus, the MQTT messages (with the faults active now) and the
# arbiter's source once a second and stops everything on Ctrl-C or SIGTERM.
#
#   scripts/run.sh            build what is missing, then run until stopped
#   scripts/run.sh sim [--in RUN] 'COMMAND'...
#                             live commands for the simulated vehicle, in order
#   scripts/run.sh exec [--in RUN] CMD [ARG...]
#                             run CMD where the system runs (inside the guest when
#                             it runs in User-Mode Linux), streaming its output;
#                             RUN is the run folder it printed (default: the newest)
#   KORVANE_RUN_NO_BUILD=1    use the existing install/ as it is
#   KORVANE_RUN_UML=1         use User-Mode Linux even where vcan0 would work here
#   KORVANE_RUN_INSTALL=DIR   the colcon install base to run (default install/)
#
# Live commands for the simulated vehicle: `run.sh sim` drops them into the
# run's to-sim folder, whose files are fed to the simulator in name order and
# removed, e.g.
#   scripts/run.sh sim 'fault 1001 2' 'sbus lost'
# (a folder rather than the simulator's FIFO, so that it works across the
# User-Mode Linux boundary too; see tools/vehicle_sim/README.md for the language).
# A live 'sbus ...' holds the stick programme until 'script resume'; 'auto ...'
# and 'remote ...' lines go to the source player.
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
  mkdir -p "$logs" "$run/prefix" "$run/pub_gps" "$run/to-sim" "$run/exec"

  local progs=() p
  for p in "${packages[@]}"; do
    progs+=("$(find_program "$p")") || { echo "run.sh: program of package $p not installed" >&2; return 1; }
  done
  local sim rtk sources
  sim="$(find_program vehicle_sim)" && rtk="$(find_program vehicle_sim rtk_sim)" &&
    sources="$(find_program vehicle_sim source_sim)" ||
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
  # Its once-a-second line on the arbiter's source belongs on the screen.
  (cd "$run" && exec "$sources" --control "$run/sources.ctl" 2>&1 |
    exec awk -v logfile="$logs/source_sim.log" '{ print > logfile } /^\[arbiter\]/ { print; fflush() }') &
  pids+=($!)
  names+=(source_sim)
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
  [ -n "${UML_NOTE:-}" ] && fast="/dev/shm"
  local buslog="$fast/candump.log" mqttlog="$fast/mqtt.log"
  (exec candump -ta vcan0 | exec awk -v logfile="$buslog" "$bus_view") &
  pids+=($!)
  names+=(bus-view)
  (exec mosquitto_sub -h 127.0.0.1 -p "$port" -F '@s.@N %t %p' -t "vehicle/$vid/#" |
    exec awk -v logfile="$mqttlog" "$mqtt_view") &
  pids+=($!)
  names+=(mqtt-view)

  # Commands to watch with, as they work from the user's shell: inside a guest
  # they go through this script's exec, which runs them in here.
  local via="" sub="mosquitto_sub -h 127.0.0.1 -p $port -v -t 'vehicle/$vid/#'"
  local say="$root/scripts/run.sh sim --in $run "
  if [ -n "${UML_NOTE:-}" ]; then
    via="$root/scripts/run.sh exec --in $run "
  fi
  # From here `run.sh exec` and `run.sh sim` find the run; their requests wait
  # in the folders until the loop below takes them.
  if [ -n "${UML_NOTE:-}" ]; then echo uml; else echo native; fi >"$run/mode"
  : >"$run/ready"
  cat <<EOF
[run] running: ${names[*]}
[run] broker 127.0.0.1:$port, CAN bus vcan0, SBUS port $run/sbus${UML_NOTE:-}
[run] MQTT messages (status, position, faults):
[run]   $via$sub
[run] the CAN bus:
[run]   ${via}candump -ta vcan0
[run] the bus as shown, since the start:
[run]   ${via}tail -f $buslog
[run] program logs (mc, ctrl_arbiter, radio_ctrl, mqtt_report, pub_gps, vehicle_sim, rtk_sim, source_sim):
[run]   tail -f $logs/ctrl_arbiter.log
[run] drive or break the vehicle (a live sbus line holds the stick programme until 'script resume'):
[run]   $say'fault 1001 2'
[run]   $say'sbus steer=1392 throttle=1192 gear=1792'
[run]   $say'script resume'
[run]   $say'sbus lost'
[run]   $say'auto on rpm=800'
[run]   $say'clear all'
[run] stop with Ctrl-C
EOF

  # Commands asked for by `run.sh exec` from outside: working folder and argv
  # in a .cmd file, output to .out, exit status to .status; a .stop file
  # interrupts the command; the asking side removes the files. In a loaded
  # guest every process started costs seconds, so this loop starts none of
  # its own.
  declare -A jobs=() stop_at=() taken=()
  exec_jobs() {
    local f id argv pid
    for f in "$run"/exec/*.cmd; do
      id="${f##*/}"
      id="${id%.cmd}"
      [ -f "$f" ] && [ -z "${taken[$id]:-}" ] || continue
      taken[$id]=1
      mapfile -d '' -t argv <"$f"
      (cd "${argv[0]}" 2>/dev/null || cd "$run"; exec "${argv[@]:1}") </dev/null >"$run/exec/$id.out" 2>&1 &
      jobs[$id]=$!
    done
    for id in "${!jobs[@]}"; do
      pid="${jobs[$id]}"
      if [ -e "$run/exec/$id.stop" ] && [ -z "${stop_at[$id]:-}" ]; then
        kill -INT -- "-$pid" 2>/dev/null
        stop_at[$id]=$SECONDS
      elif [ -n "${stop_at[$id]:-}" ] && [ $((SECONDS - stop_at[$id])) -ge 3 ]; then
        kill -KILL -- "-$pid" 2>/dev/null
      fi
      kill -0 "$pid" 2>/dev/null && continue
      wait "$pid"
      echo "$?" >"$run/exec/$id.status"
      unset "jobs[$id]" "stop_at[$id]"
    done
  }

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
  local tick
  mkfifo "$run/tick" && exec {tick}<>"$run/tick"
  while [ "$stopped" = 0 ] && [ ! -e "$run/stop" ]; do
    read -r -t 0.5 -u "$tick"
    for f in "$run"/to-sim/*; do
      [ -f "$f" ] && [ "${f%.new}" = "$f" ] || continue
      while IFS= read -r line || [ -n "$line" ]; do
        case "$line" in
          auto* | remote*) printf '%s\n' "$line" >"$run/sources.ctl" ;;
          *) printf '%s\n' "$line" >"$run/sim.ctl" ;;
        esac
      done <"$f"
      rm -f "$f"
    done
    exec_jobs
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
  rm -f "$run/ready"
  for i in "${!jobs[@]}"; do : >"$run/exec/$i.stop"; done
  for i in $(seq 10); do
    exec_jobs
    [ "${#jobs[@]}" = 0 ] && break
    read -r -t 0.5 -u "$tick"
  done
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
# message of each MQTT topic with the faults active now (mosquitto_sub -F
# '@s.@N %t %p' lines: "seconds.nanos topic payload"; the status and fault JSON
# span lines). The fault reporter re-sends every active fault each 0.5 s: one
# not re-sent for that period (and a quarter of it for delivery) is gone. The
# screen follows the messages' own arrival times.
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
  BEGIN { fault_period = 0.5; keep = fault_period * 1.5 }
  function field(text, key,   m) {
    if (!match(text, "\"" key "\": *(\"[^\"]*\"|-?[0-9]+)")) return ""
    m = substr(text, RSTART, RLENGTH); sub(/^"[^"]*": */, "", m); gsub(/"/, "", m)
    return m
  }
  function store(   code) {
    if (topic == "") return
    if (topic ~ /\/fault$/) {
      code = field(cur, "code")
      if (code == "") code = cur
      seen[code] = at
      what[code] = sprintf("%s %s (%s, level %s)", code, field(cur, "msg"), field(cur, "deviceName"), field(cur, "level"))
    } else {
      msg[topic] = topic " " cur
    }
    topic = ""
  }
  function show(now,   t, c, n, i, j, codes) {
    shown = int(now)
    printf "---- mqtt at %s\n", strftime("%T", shown)
    for (t in msg) print "[mqtt] " msg[t]
    n = 0
    for (c in seen) {
      if (now - seen[c] > keep) { delete seen[c]; delete what[c]; continue }
      codes[++n] = c
    }
    for (i = 2; i <= n; i++) for (j = i; j > 1 && codes[j - 1] + 0 > codes[j] + 0; j--) { t = codes[j]; codes[j] = codes[j - 1]; codes[j - 1] = t }
    if (n == 0) print "[mqtt] faults: no active faults"
    else { printf "[mqtt] faults: %d active\n", n; for (i = 1; i <= n; i++) print "[mqtt]   " what[codes[i]] }
    fflush()
  }
  { print > logfile }
  /^[0-9]+\.[0-9]+ [^ ]+/ {
    store()
    at = $1 + 0; topic = $2
    cur = $0; sub(/^[^ ]+ [^ ]+ ?/, "", cur)
    if (int(at) != shown) { if (shown != "") show(at); else shown = int(at) }
    next
  }
  topic == "" { next }
  { gsub(/^ +/, ""); if ($0 != "") cur = cur " " $0 }
  END { store(); show(at) }'

say_usage() {
  sed -n '2,/^set -uo/p' "$0" | sed -e '/^set -uo/d' -e 's/^# \{0,1\}//'
}

# The run that `sim` and `exec` talk to: `--in RUN`, else the newest one that
# is up. Sets `run`, and `run_args` to how many arguments `--in` took.
pick_run() {
  run_args=0
  if [ "${1:-}" = --in ]; then
    run="${2:-}"
    run_args=2
  else
    run="$(ls -1dt /tmp/korvane-run.*/ready 2>/dev/null | head -n 1)"
    run="${run%/ready}"
  fi
}

# Status 0 when `run` is up; else says so for subcommand $1 and returns 1.
run_is_up() {
  if [ -z "$run" ] || [ ! -e "$run/ready" ]; then
    echo "run.sh $1: no running system${run:+ in $run} (start scripts/run.sh first)" >&2
    return 1
  fi
}

# `run.sh sim`: each argument is one line for the simulated vehicle, dropped
# into the run's to-sim folder under a name of its own, whole.
run_sim() {
  local run="" run_args line n=0
  pick_run "$@"
  shift "$run_args" || true
  if [ $# -eq 0 ]; then
    echo "usage: run.sh sim [--in RUN] 'COMMAND'..." >&2
    return 2
  fi
  run_is_up sim || return 1
  local base
  base="$run/to-sim/$(date +%s%N)-$$"
  for line in "$@"; do
    n=$((n + 1))
    printf '%s\n' "$line" >"$base.new" && mv "$base.new" "$base-$n" || return 1
  done
}

# `run.sh exec`: the command runs where the system runs. Natively that is
# here; in a guest the request goes through the run folder, which both sides
# share, and the guest's main loop starts it and writes its output back.
run_exec() {
  local run="" run_args
  pick_run "$@"
  shift "$run_args" || true
  if [ $# -eq 0 ]; then
    echo "usage: run.sh exec [--in RUN] CMD [ARG...]" >&2
    return 2
  fi
  run_is_up exec || return 1
  if [ "$(cat "$run/mode" 2>/dev/null)" != uml ]; then
    exec "$@"
  fi
  local id="$(date +%s%N)-$$" size done=0 gone=0 offset=0 st
  local base="$run/exec/$id"
  printf '%s\0' "$PWD" "$@" >"$base.new" && mv "$base.new" "$base.cmd" || return 1
  trap 'touch "$base.stop"' INT TERM HUP
  while :; do
    [ -e "$base.status" ] && done=1
    if [ -f "$base.out" ]; then
      size=$(stat -c %s "$base.out")
      if [ "$size" -gt "$offset" ]; then
        tail -c +$((offset + 1)) "$base.out" | head -c $((size - offset))
        offset=$size
      fi
    fi
    [ "$done" = 1 ] && [ -s "$base.status" ] && break
    if [ ! -e "$run/ready" ]; then
      gone=$((gone + 1))
      if [ "$gone" -gt 50 ]; then
        echo "run.sh exec: the system stopped before the command ended" >&2
        rm -f "$base".*
        return 1
      fi
    fi
    sleep 0.2
  done
  st="$(cat "$base.status")"
  rm -f "$base".*
  return "$st"
}

# ---------------------------------------------------------------------------
# Outside: build, pick where to run, clean up.
# ---------------------------------------------------------------------------
case "${1:-}" in
  --inside)
    inside "$2"
    exit $?
    ;;
  --mqtt-view)  # the MQTT viewer alone, on a mosquitto_sub -F '@s.@N %t %p' stream on stdin
    exec awk -v logfile=/dev/null "$mqtt_view"
    ;;
  exec)
    shift
    run_exec "$@"
    exit $?
    ;;
  sim)
    shift
    run_sim "$@"
    exit $?
    ;;
  -h | --help)
    say_usage
    exit 0
    ;;
  "") ;;
  *)
    echo "run.sh: unknown argument '$1' (see run.sh --help)" >&2
    exit 2
    ;;
esac

if [ "${KORVANE_RUN_NO_BUILD:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    "$root/scripts/deps.sh" || exit 1
  fi
  # colcon's start and end lines, counted; the whole output in a file.
  total=$(find "$root/underlay" "$root/src" "$root/tools" -name package.xml | wc -l)
  mkdir -p "$root/log"
  buildlog="$root/log/run-build.txt"
  say "building $total packages (scripts/build.sh; its whole output in $buildlog)"
  (cd "$root" && scripts/build.sh) 2>&1 | tee "$buildlog" | awk -v total="$total" '
    /^Finished <<< / { n++; pkg = $3; $1 = $2 = $3 = ""; sub(/^ +/, ""); printf "[run] built %d/%d: %s %s\n", n, total, pkg, $0; fflush() }
    /^Failed +<<< / { printf "[run] failed: %s\n", $3; fflush() }'
  if [ "${PIPESTATUS[0]}" != 0 ]; then
    tail -n 40 "$buildlog" >&2
    echo "run.sh: build failed: see $buildlog and $root/log/latest_build" >&2
    exit 1
  fi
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
export UML_NOTE=" (inside User-Mode Linux: loopback and vcan0 are the guest's own; the commands below reach them from this machine)"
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
