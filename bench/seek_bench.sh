#!/usr/bin/env bash
# Seeks: the time from a seek asked for to the first buffer rendered at the
# new position, for zmp asked through MPRIS SetPosition on a private session
# bus, against the same seek sent to playbin directly (a playbin of
# seek_driver.py's own: gst_element_seek_simple, flushing and accurate, as
# zmp seeks). Both play the same 60 s Vorbis file into the benchmark's own
# audio sink (join_sink.c), which notes on CLOCK_MONOTONIC when it renders
# the first buffer after each flush; the driver notes when it asked. In
# alternating runs, COUNT seeks to spread positions per run, 0.3 s apart;
# prints the median latency of each and their ratio (goal: zmp <= 1.05 x).
#
#   bench/seek_bench.sh [--smoke] [BUILD_DIR] [RUNS] [COUNT]
#       BUILD_DIR default build/release, RUNS default 5, COUNT default 10.
#   --smoke: 1 run of 2 seeks each, nothing judged.
# Environment: KEEP (a folder that gets each seek's figures: latency in us,
# distance from the target in ms, and the two monotonic times), SEEK_ERR (a
# file zmp's standard error is appended to).
# As root, the whole benchmark (bus, zmp and baseline alike) runs in a new
# user namespace as uid 1000: zmp refuses the superuser, and a D-Bus
# client passes its credentials, which must be the bus's.
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && [ -z "${SEEK_BENCH_INSIDE:-}" ]; then
    SEEK_BENCH_INSIDE=1 exec unshare --user --map-user=1000 --map-group=1000 "$0" "$@"
fi
smoke=0
if [ "${1:-}" = --smoke ]; then
    smoke=1
    shift
fi
build=${1:-build/release}
runs=${2:-5} count=${3:-10}
[ $smoke -eq 1 ] && runs=1 count=2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
zmp=$(realpath "$build/bin/zmp")
plugins=$(realpath "$build/bench/gst-plugins")
[ -x "$zmp" ] || { echo "seek_bench: $zmp is missing" >&2; exit 1; }
ls "$plugins"/libgst*.so >/dev/null 2>&1 || { echo "seek_bench: the join sink is missing in $plugins" >&2; exit 1; }

work=$(mktemp -d)
bus_pid= zmp_pid=
cleanup() {
    [ -n "$zmp_pid" ] && kill "$zmp_pid" 2>/dev/null || true
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
media=$work/sixty.ogg
gst-launch-1.0 -q audiotestsrc wave=pink-noise num-buffers=$((60 * 44100 / 1024)) \
    ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! audioconvert ! vorbisenc ! oggmux ! filesink location="$media"
sink() { echo "audioconvert ! audio/x-raw,format=S16LE ! joinsink seeks=$1"; }
export GST_PLUGIN_PATH=$plugins
export LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

start_private_bus "$work" seek_bench
address=$bus_address

: > "$work/zmp.txt"; : > "$work/playbin.txt"
for ((r = 0; r < runs; r++)); do
    rm -f "$work/seeks"
    DBUS_SESSION_BUS_ADDRESS=$address "$zmp" --audio-sink="$(sink "$work/seeks")" --vout=null \
        --default-intf=silent "$media" </dev/null >/dev/null 2>>"${SEEK_ERR:-$work/zmp.err}" &
    zmp_pid=$!
    if ! /usr/bin/python3 "$here/seek_driver.py" zmp "$address" "$work/seeks" "$count" >> "$work/zmp.txt"; then
        cat "$work/zmp.err" >&2
        exit 1
    fi
    kill -TERM "$zmp_pid"
    wait "$zmp_pid" || true
    zmp_pid=
    rm -f "$work/seeks"
    /usr/bin/python3 "$here/seek_driver.py" playbin "file://$media" "$(sink "$work/seeks")" "$work/seeks" "$count" \
        >> "$work/playbin.txt"
done

[ -n "${KEEP:-}" ] && cp "$work/zmp.txt" "$work/playbin.txt" "$KEEP/"
z=$(cut -d' ' -f1 "$work/zmp.txt" | median) p=$(cut -d' ' -f1 "$work/playbin.txt" | median)
zo=$(cut -d' ' -f2 "$work/zmp.txt" | tr -d - | median) po=$(cut -d' ' -f2 "$work/playbin.txt" | tr -d - | median)
printf '%d run(s) of %d seeks each (60 s Vorbis), medians\n' "$runs" "$count"
printf '%-30s %14s %22s\n' '' 'seek to sound' 'off the target'
printf '%-30s %11.1f us %19.1f ms\n' 'zmp, MPRIS SetPosition' "$z" "$zo"
printf '%-30s %11.1f us %19.1f ms\n' 'playbin, seek sent directly' "$p" "$po"
awk -v z="$z" -v p="$p" 'BEGIN { printf "ratio %.3f (goal <= 1.05)\n", z / p }'
