#!/usr/bin/env bash
# Benchmarks the process list commands with many audio clients on a private PipeWire session:
# the wall time of `tavrin --list-processes`, and the CPU time that `tavrin --watch-processes`
# spends per minute of watching, at the fastest interval (100 ms) and the default (1000 ms).
#
#   bench/process_list.sh [BUILD_DIR] [CLIENTS] [WATCH_SECONDS]
#
# Defaults: build, 30 clients (two in three playing, the rest recording), 20 seconds per watch.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
clients="${2:-30}"
watch_seconds="${3:-20}"
tavrin="$build/tavrin"
[ -x "$tavrin" ] || { echo "no tavrin binary in $build (build it first)" >&2; exit 1; }

if [ -z "${TAVRIN_AUDIO_SESSION:-}" ]; then
  exec "$here/scripts/with-test-session" "$0" "$build" "$clients" "$watch_seconds"
fi

work="$(mktemp -d /tmp/tavrin-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

sox -n -r 48000 -c 2 "$work/tone.wav" synth 600 sine 440 vol 0.1
players=$(( (clients * 2 + 2) / 3 ))
for ((i = 0; i < clients; i++)); do
  if ((i < players)); then
    pw-play "$work/tone.wav" >/dev/null 2>&1 &
  else
    pw-record "$work/rec-$i.wav" >/dev/null 2>&1 &
  fi
  pids+=($!)
done

# Wait until every player is listed as playing.
for _ in $(seq 100); do
  playing=$("$tavrin" --list-processes 2>/dev/null | python3 -c '
import json, sys
print(sum(len(s["pids"]) for s in json.load(sys.stdin)["sources"] if s["isPlaying"]))')
  [ "$playing" -ge "$players" ] && break
  sleep 0.2
done
echo "audio clients: $clients ($players playing, listed playing: $playing)"

# Wall time of one list, over 30 runs.
python3 - "$tavrin" <<'PY'
import subprocess, sys, time, statistics
times = []
for _ in range(30):
    start = time.perf_counter()
    subprocess.run([sys.argv[1], "--list-processes"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    times.append((time.perf_counter() - start) * 1000)
times.sort()
print(f"--list-processes wall time: median {statistics.median(times):.1f} ms, "
      f"p90 {times[int(len(times) * 0.9) - 1]:.1f} ms, min {times[0]:.1f} ms, max {times[-1]:.1f} ms")
PY

ticks=$(getconf CLK_TCK)
for interval in 100 1000; do
  "$tavrin" --watch-processes --watch-interval "$interval" >"$work/watch.out" 2>/dev/null &
  watcher=$!
  sleep 1  # start-up and the first list are not part of the steady state
  read -r u0 s0 < <(awk '{ sub(/^.*\) /, ""); print $12, $13 }' "/proc/$watcher/stat")
  sleep "$watch_seconds"
  read -r u1 s1 < <(awk '{ sub(/^.*\) /, ""); print $12, $13 }' "/proc/$watcher/stat")
  kill "$watcher"
  wait "$watcher" 2>/dev/null || true
  python3 - "$interval" "$u0" "$s0" "$u1" "$s1" "$ticks" "$watch_seconds" "$(wc -l <"$work/watch.out")" <<'PY'
import sys
interval, u0, s0, u1, s1, ticks, seconds, lines = sys.argv[1:]
user = (int(u1) - int(u0)) / int(ticks)
system = (int(s1) - int(s0)) / int(ticks)
per_minute = (user + system) * 60 / float(seconds)
print(f"--watch-processes --watch-interval {interval}: {per_minute:.2f} s CPU per minute "
      f"({per_minute / 60 * 100:.1f} % of one core; user {user:.2f} s, system {system:.2f} s over {seconds} s; "
      f"{lines} lines written)")
PY
done
