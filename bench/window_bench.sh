#!/usr/bin/env bash
# The window against a minimal GTK 3 program with the same video sink
# (minimal_gtk_player: playbin, gtksink in a GtkWindow) and against
# gst-launch-1.0 playbin with gtksink, on Xvfb with openbox, no session bus,
# the sound into a synchronised fakesink for all three. Measures, with
# window_probe watching the display from outside:
#   start-up    exec to the window viewable, and to the first video frame
#               shown (the test pattern's yellow in the window); medians of
#               alternating runs of zmp and the minimal program
#   playing     CPU time and peak RSS over the whole of a 60 s 640x360
#               video at 30 frames a second, zmp against gst-launch-1.0
# and prints a table: metric, zmp, baseline, ratio.
#
#   bench/window_bench.sh [BUILD_DIR]      (a release build; default build/release)
# Environment: RUNS (start-up runs of each, default 15), PLAY_RUNS (default 3).
# As root, every program runs in a new user namespace (zmp refuses the
# superuser), the baselines too, so that all are compared alike.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
runs=${RUNS:-15}
play_runs=${PLAY_RUNS:-3}
zmp=$build/bin/zmp
minimal=$build/bench/minimal_gtk_player
probe=$build/bench/window_probe
for program in "$zmp" "$minimal" "$probe"; do
    [ -x "$program" ] || { echo "missing $program (build the benchmarks)" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb takes a free display itself and writes its number once it listens.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
sleep 1

gst-launch-1.0 -q videotestsrc num-buffers=60 ! video/x-raw,width=640,height=360,framerate=30/1 \
    ! vp8enc deadline=1 ! webmmux ! filesink location="$work/short.webm"
gst-launch-1.0 -q videotestsrc num-buffers=1800 ! video/x-raw,width=640,height=360,framerate=30/1 \
    ! vp8enc deadline=1 ! webmmux ! filesink location="$work/minute.webm"
chmod 644 "$work"/*.webm

wrap=()
[ "$(id -u)" = 0 ] && wrap=(unshare --user --map-user=1000 --map-group=1000)
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent GSETTINGS_BACKEND=memory
run_zmp() { "$probe" "$@" org.Zorbatek.ZMP "${wrap[@]}" "$zmp" --aout=null --play-and-exit "$video"; }
run_minimal() { "$probe" "$@" zmp-minimal-bench "${wrap[@]}" "$minimal" "file://$video"; }
run_launch() {
    "$probe" "$@" Gst-launch-1.0 "${wrap[@]}" gst-launch-1.0 -q playbin "uri=file://$video" \
        video-sink=gtksink "audio-sink=fakesink sync=true"
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

video=$work/short.webm
for _ in $(seq "$runs"); do
    run_zmp 2>/dev/null >>"$work/zmp.start"
    run_minimal 2>/dev/null >>"$work/minimal.start"
done
video=$work/minute.webm
for _ in $(seq "$play_runs"); do
    run_zmp --to-exit 2>/dev/null >>"$work/zmp.play"
    run_launch --to-exit 2>/dev/null >>"$work/launch.play"
done

row() { # name column zmp-file baseline-file
    local a b
    a=$(awk -v c="$2" '$c >= 0 {print $c}' "$3" | median)
    b=$(awk -v c="$2" '$c >= 0 {print $c}' "$4" | median)
    awk -v n="$1" -v a="$a" -v b="$b" 'BEGIN {printf "%-34s %10.1f %10.1f %6.3f\n", n, a, b, a / b}'
}
printf "%-34s %10s %10s %6s\n" metric zmp baseline ratio
row "exec to window viewable (ms)" 1 "$work/zmp.start" "$work/minimal.start"
row "exec to first frame shown (ms)" 2 "$work/zmp.start" "$work/minimal.start"
row "CPU for 60 s of video (ms)" 3 "$work/zmp.play" "$work/launch.play"
row "peak RSS (KiB)" 4 "$work/zmp.play" "$work/launch.play"
echo "(start-up: $runs alternating runs each, minimal_gtk_player as baseline; playing: $play_runs runs each, gst-launch-1.0 playbin video-sink=gtksink as baseline)"
