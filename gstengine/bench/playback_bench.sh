#!/usr/bin/env bash
# Plays a 10-second Ogg/Vorbis file into null outputs with zmp (GStreamer
# engine, --play-and-exit) and with gst-launch-1.0's playbin, alternately,
# and prints the medians of wall and CPU time, their ratios, and the time
# from exec until zmp announces the first item (stream start, which the
# sinks report as the first buffer arrives).
# Usage: playback_bench.sh BUILD_DIR [RUNS]   (as root, zmp runs in a user namespace)
set -euo pipefail
build=$1 runs=${2:-5}
zmp=$build/bin/zmp
engine_dir=$(dirname "$(find "$build/lib" -name 'libmorvane.so.5' -path '*gst*' -print -quit 2>/dev/null || true)")
[ -f "$engine_dir/libmorvane.so.5" ] || engine_dir=$build/lib
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
media=$work/ten.ogg
gst-launch-1.0 -q audiotestsrc num-buffers=431 ! audioconvert ! vorbisenc ! oggmux ! filesink location="$media"

as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(unshare --user --map-user=1000 --map-group=1000)

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now_ns() { date +%s%N; }

: > "$work/zmp.txt"; : > "$work/gst.txt"; : > "$work/first.txt"
for ((i = 0; i < runs; i++)); do
    # wall user+sys, in seconds
    LD_LIBRARY_PATH=$engine_dir DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent DISPLAY= \
        /usr/bin/time -f '%e %U %S' -a -o "$work/zmp.txt" \
        "${as_user[@]}" "$zmp" --aout=null --vout=null --play-and-exit "$media" </dev/null >/dev/null 2>&1
    /usr/bin/time -f '%e %U %S' -a -o "$work/gst.txt" \
        gst-launch-1.0 -q playbin uri="file://$media" audio-sink="fakesink sync=true" \
        video-sink="fakesink sync=true" </dev/null >/dev/null 2>&1
    start=$(now_ns)
    while IFS= read -r line; do
        case $line in *'playing "'*) echo $(( ($(now_ns) - start) / 1000000 )) >> "$work/first.txt"; break ;; esac
    done < <(LD_LIBRARY_PATH=$engine_dir DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent DISPLAY= \
        "${as_user[@]}" "$zmp" --aout=null --vout=null --play-and-exit "$media" 2>&1 </dev/null)
done

zw=$(awk '{print $1}' "$work/zmp.txt" | median); zc=$(awk '{print $2 + $3}' "$work/zmp.txt" | median)
gw=$(awk '{print $1}' "$work/gst.txt" | median); gc=$(awk '{print $2 + $3}' "$work/gst.txt" | median)
first=$(median < "$work/first.txt")
echo "runs: $runs alternating, 10 s Ogg/Vorbis into fakesink sync=true"
printf 'zmp (GStreamer engine): wall %.3f s, CPU %.3f s\n' "$zw" "$zc"
printf 'gst-launch-1.0 playbin:  wall %.3f s, CPU %.3f s\n' "$gw" "$gc"
awk -v a="$zw" -v b="$gw" -v c="$zc" -v d="$gc" \
    'BEGIN { printf "ratio zmp/gst-launch: wall %.3f, CPU %.3f (goal <= 1.05)\n", a / b, (d > 0 ? c / d : 0) }'
echo "exec to first item playing (stream start at the sinks), median: $first ms"
