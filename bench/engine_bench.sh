#!/usr/bin/env bash
# The GStreamer engine against GStreamer's own player, gst-launch-1.0's
# playbin, with the same null outputs (fakesink sync=true), in alternating
# runs: CPU time per minute of playback for Vorbis, Opus, FLAC, MP3 and a
# 640x360 video; exec to the first buffer rendered; peak RSS on a short
# file; and context switches (each one a wakeup of a thread) per second of
# playback. Both run silent: no terminal, no display, no session bus.
#
# Usage: engine_bench.sh [--smoke | --instructions] BUILD_DIR [ROUNDS] [SECONDS]
#   ROUNDS (default 9) runs of each program per figure, SECONDS (default 60)
#   of media per file. --smoke: 1 round of 2-second files, no figure judged.
#   --instructions: instead, the instructions of one whole run of each
#   program per format, counted by callgrind: the same count whatever else
#   the machine does, where CPU seconds on a shared machine vary by 10 %.
# As root, every program runs in a user namespace as uid 1000 (zmp
# refuses the superuser), the baseline alike.
set -euo pipefail
smoke=0 instructions=0
if [ "${1:-}" = --smoke ]; then
    smoke=1
    shift
elif [ "${1:-}" = --instructions ]; then
    instructions=1
    shift
fi
build=${1:?usage: engine_bench.sh [--smoke | --instructions] BUILD_DIR [ROUNDS] [SECONDS]}
rounds=${2:-9} seconds=${3:-60}
[ $smoke -eq 1 ] && rounds=1 seconds=2
zmp=$(realpath "$build/bin/zmp")
run_many=$build/bench/run_many
first_item=$build/bench/first_item
for tool in "$zmp" "$run_many" "$first_item"; do
    [ -x "$tool" ] || { echo "engine_bench: $tool is missing (build the release preset with benchmarks)" >&2; exit 1; }
done
gst_launch=$(command -v gst-launch-1.0)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# Media: pink noise for the audio codecs (a sine compresses to nothing),
# a moving test picture with sound for the video.
audio_seconds_buffers=$(( seconds * 44100 / 1024 ))
# CD-like 16-bit stereo, as music comes (left alone, the encoders would
# take 8-bit mono, which no player meets in a collection).
audio="audiotestsrc wave=pink-noise num-buffers=$audio_seconds_buffers ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! audioconvert"
declare -A pipelines=(
    [vorbis]="$audio ! vorbisenc ! oggmux ! filesink location=$work/vorbis.ogg"
    [opus]="$audio ! audioresample ! opusenc ! oggmux ! filesink location=$work/opus.opus"
    [flac]="$audio ! flacenc ! filesink location=$work/flac.flac"
    [mp3]="$audio ! lamemp3enc ! filesink location=$work/mp3.mp3"
    [video]="videotestsrc pattern=ball num-buffers=$(( seconds * 30 )) ! video/x-raw,width=640,height=360,framerate=30/1 ! theoraenc ! queue ! oggmux name=mux ! filesink location=$work/video.ogv $audio ! vorbisenc ! queue ! mux."
)
declare -A files=([vorbis]=vorbis.ogg [opus]=opus.opus [flac]=flac.flac [mp3]=mp3.mp3 [video]=video.ogv)
formats=(vorbis opus flac mp3 video)
for f in "${formats[@]}"; do
    # shellcheck disable=SC2086
    "$gst_launch" -q ${pipelines[$f]} >/dev/null
done
"$gst_launch" -q audiotestsrc wave=pink-noise num-buffers=5 ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! audioconvert ! vorbisenc ! oggmux \
    ! filesink location="$work/short.ogg" >/dev/null
chmod 644 "$work"/*

# Both silent and alike: no display, no session bus to connect to.
unset DISPLAY WAYLAND_DISPLAY
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
zmp_args=("$zmp" --aout=null --vout=null --play-and-exit)

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# Every run must have ended well: a figure of a failed run means nothing.
check_runs() {
    if awk '$5 != 0 { bad = 1 } END { exit !bad }' "$1"; then
        echo "engine_bench: a run failed:" >&2
        cat "$1" >&2
        exit 1
    fi
}

if [ $instructions -eq 1 ]; then
    as_user=()
    [ "$(id -u)" -eq 0 ] && as_user=(unshare --user --map-user=1000 --map-group=1000)
    count() {
        "${as_user[@]}" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" \
            </dev/null >/dev/null 2>&1
        awk '/^summary:/ { print $2 }' "$work/callgrind.out"
    }
    echo "engine_bench: instructions of a whole run, $seconds s files, fakesink sync=true outputs"
    printf '%-8s %14s %14s %7s\n' format zmp playbin ratio
    for f in "${formats[@]}"; do
        media=$work/${files[$f]}
        zi=$(count "${zmp_args[@]}" "$media")
        gi=$(count "$gst_launch" -q playbin uri="file://$media" audio-sink="fakesink sync=true" \
            video-sink="fakesink sync=true")
        printf '%-8s %14s %14s %7s\n' "$f" "$zi" "$gi" "$(ratio "$zi" "$gi")"
    done
    exit 0
fi

echo "engine_bench: $rounds alternating rounds, $seconds s files, fakesink sync=true outputs"
printf '%-8s %12s %12s %7s %12s %12s\n' figure zmp playbin ratio "zmp wake/s" "playbin wake/s"
for f in "${formats[@]}"; do
    media=$work/${files[$f]}
    out=$work/$f.runs
    # shellcheck disable=SC2046
    "$run_many" -u "$rounds" "${zmp_args[@]}" "$media" ::: \
        "$gst_launch" -q playbin uri="file://$media" audio-sink="fakesink sync=true" video-sink="fakesink sync=true" \
        > "$out" 2> "$work/$f.errors" || { cat "$work/$f.errors" >&2; exit 1; }
    check_runs "$out"
    # CPU seconds per minute of media; wakeups (context switches) per second.
    zc=$(awk -v s="$seconds" '$1 == 0 { print ($6 + $7) / 1e6 * 60 / s }' "$out" | median)
    gc=$(awk -v s="$seconds" '$1 == 1 { print ($6 + $7) / 1e6 * 60 / s }' "$out" | median)
    zw=$(awk -v s="$seconds" '$1 == 0 { print ($8 + $9) / s }' "$out" | median)
    gw=$(awk -v s="$seconds" '$1 == 1 { print ($8 + $9) / s }' "$out" | median)
    printf '%-8s %10.3f s %10.3f s %7s %12.1f %12.1f\n' "cpu/$f" "$zc" "$gc" "$(ratio "$zc" "$gc")" "$zw" "$gw"
done

# Exec to the first buffer rendered: both sinks dump what they render, and
# the first dump line on the program's output marks it.
: > "$work/first.runs"
for ((i = 0; i < rounds; i++)); do
    for who in zmp gst; do
        if { [ $who = zmp ] && [ $((i % 2)) -eq 0 ]; } || { [ $who = gst ] && [ $((i % 2)) -eq 1 ]; }; then
            line=$("$first_item" -u -m "00000000 " "$zmp" --audio-sink="fakesink sync=true dump=true" --vout=null \
                "$work/short.ogg" 2>/dev/null || true)
            echo "0 $line" >> "$work/first.runs"
        else
            line=$("$first_item" -u -m "00000000 " "$gst_launch" -q playbin uri="file://$work/short.ogg" \
                audio-sink="fakesink sync=true dump=true" video-sink="fakesink sync=true" 2>/dev/null || true)
            echo "1 $line" >> "$work/first.runs"
        fi
    done
done
if awk '$2 < 0 || NF < 7 { bad = 1 } END { exit !bad }' "$work/first.runs"; then
    echo "engine_bench: a first buffer was not seen:" >&2
    cat "$work/first.runs" >&2
    exit 1
fi
zf=$(awk '$1 == 0 { print $2 }' "$work/first.runs" | median)
gf=$(awk '$1 == 1 { print $2 }' "$work/first.runs" | median)
printf '%-8s %9.2f ms %9.2f ms %7s\n' first "$zf" "$gf" "$(ratio "$zf" "$gf")"

# Peak RSS of a whole run of a short file.
"$run_many" -u "$rounds" "${zmp_args[@]}" "$work/short.ogg" ::: \
    "$gst_launch" -q playbin uri="file://$work/short.ogg" audio-sink="fakesink sync=true" video-sink="fakesink sync=true" \
    > "$work/rss.runs" 2> "$work/rss.errors" || { cat "$work/rss.errors" >&2; exit 1; }
check_runs "$work/rss.runs"
zr=$(awk '$1 == 0 { print $4 }' "$work/rss.runs" | median)
gr=$(awk '$1 == 1 { print $4 }' "$work/rss.runs" | median)
printf '%-8s %9d KiB %9d KiB %7s\n' "peak rss" "$zr" "$gr" "$(ratio "$zr" "$gr")"
