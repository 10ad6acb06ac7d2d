#!/usr/bin/env bash
# Gapless playback: ITEMS files of 0.2 s each (FLAC, or Vorbis with
# FORMAT=vorbis), cut from one stretch
# of pink noise, played in order into the benchmark's own audio sink
# (join_sink.c: renders on the clock, keeps every sample, looks at every
# join), in alternating runs:
#   zmp         the GStreamer engine's zmp, the items as arguments
#   gst-play    gst-play-1.0 --gapless, GStreamer's own player, the same items
#   one file    zmp with the whole stretch as one file: what the sink costs
#               with no join at all
# Per run: the time lost per join, (wall - media) / ITEMS, where wall is
# the monotonic time from the first buffer's rendering to the end of the
# last one's and media the length of what was rendered; the restarts (an
# item that did not follow without a stop); the gaps and overlaps in
# running time between buffers; and whether the samples that reached the
# sink are exactly the stretch's, none lost and none repeated. Medians of
# RUNS runs each. The goal: no restart, gap or overlap, every sample, and at
# most 1 ms lost per item over the one file.
#
#   bench/gapless_bench.sh [--smoke] [BUILD_DIR] [ITEMS] [RUNS]
#       BUILD_DIR: a build with the GStreamer engine and the benchmarks
#       (default build/release); ITEMS: default 100; RUNS: default 3.
#   --smoke: 5 items, one run of each, nothing judged; exits 1 only when a
#       program fails or zmp's samples are not the stretch's.
# Environment: FORMAT (flac, vorbis), KEEP (a folder that keeps each run's
# report and standard error).
# As root, zmp runs in a user namespace as uid 1000 (it refuses the
# superuser); the children get no display and a session bus that leads
# nowhere.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
smoke=0
if [ "${1:-}" = --smoke ]; then
    smoke=1
    shift
fi
build=${1:-build/release}
items=${2:-100} runs=${3:-3}
[ $smoke -eq 1 ] && items=5 runs=1
zmp=$(realpath "$build/bin/zmp")
plugins=$(realpath "$build/bench/gst-plugins")
[ -x "$zmp" ] || { echo "gapless_bench: $zmp is missing" >&2; exit 1; }
ls "$plugins"/libgst*.so >/dev/null 2>&1 || { echo "gapless_bench: the join sink is missing in $plugins" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

rate=44100 frames=8820 # 0.2 s
bytes_per_item=$(( frames * 4 ))
gst-launch-1.0 -q audiotestsrc wave=pink-noise samplesperbuffer=$frames num-buffers="$items" \
    ! audio/x-raw,format=S16LE,rate=$rate,channels=2 ! filesink location="$work/stretch.raw"
case ${FORMAT:-flac} in
flac) encoder="flacenc" extension=flac ;;
vorbis) encoder="vorbisenc ! oggmux" extension=ogg ;;
*) echo "gapless_bench: FORMAT is flac or vorbis" >&2; exit 1 ;;
esac
encode() { # raw file, encoded file
    # shellcheck disable=SC2086
    gst-launch-1.0 -q filesrc location="$1" ! rawaudioparse format=pcm pcm-format=s16le sample-rate=$rate \
        num-channels=2 ! audioconvert ! $encoder ! filesink location="$2"
}
mkdir "$work/items"
for ((i = 0; i < items; i++)); do
    name=$(printf '%s/items/%04d.%s' "$work" "$i" "$extension")
    dd if="$work/stretch.raw" of="$work/chunk.raw" bs=$bytes_per_item skip=$i count=1 status=none
    encode "$work/chunk.raw" "$name"
done
encode "$work/stretch.raw" "$work/whole.$extension"
chmod -R a+rX "$work"
item_files=("$work"/items/*."$extension")

as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(unshare --user --map-user=1000 --map-group=1000)
sink() { # samples file, report file
    echo "audioconvert ! audio/x-raw,format=S16LE,rate=$rate,channels=2 ! joinsink location=$1 report=$2"
}
quiet_env=(env -i PATH="$PATH" HOME="$work" LANG=C.UTF-8 GST_PLUGIN_PATH="$plugins"
           DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent)

run_case() { # case, run number
    local out=$work/$1.$2
    case $1 in
    zmp) "${quiet_env[@]}" "${as_user[@]}" "$zmp" --play-and-exit --audio-sink="$(sink "$out.raw" "$out.report")" \
             "${item_files[@]}" </dev/null >"$out.log" 2>&1 ;;
    gst-play) "${quiet_env[@]}" gst-play-1.0 -q --no-interactive --gapless \
                  --audiosink="$(sink "$out.raw" "$out.report")" "${item_files[@]}" </dev/null >"$out.log" 2>&1 ;;
    one-file) "${quiet_env[@]}" "${as_user[@]}" "$zmp" --play-and-exit \
                  --audio-sink="$(sink "$out.raw" "$out.report")" "$work/whole.$extension" </dev/null >"$out.log" 2>&1 ;;
    esac || { echo "gapless_bench: $1 failed:" >&2; cat "$out.log" >&2; exit 1; }
    [ -s "$out.report" ] || { echo "gapless_bench: $1 wrote no report:" >&2; cat "$out.log" >&2; exit 1; }
    # Lossless items give back the stretch itself; lossy ones cannot
    # (Vorbis's items decode to a frame more each, and start a frame early).
    local same=n/a
    if [ "$extension" = flac ]; then
        same=no
        cmp -s "$out.raw" "$work/stretch.raw" && same=yes
    fi
    # case wall-media per item (us), restarts, gaps, overlaps, samples whole
    awk -v name="$1" -v n="$items" -v same=$same '
        { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] += kv[2] } }
        END { printf "%s %.3f %d %d %d %s\n", name, (v["wall_ns"] - v["media_ns"]) / n / 1000,
              v["restarts"], v["gaps"], v["overlaps"], same }' "$out.report" >> "$work/figures.txt"
    if [ -n "${KEEP:-}" ]; then cp "$out.report" "$out.log" "$KEEP/"; fi
    rm -f "$out.raw"
}

: > "$work/figures.txt"
for ((r = 0; r < runs; r++)); do
    for c in zmp gst-play one-file; do
        run_case "$c" "$r"
    done
done

field() { awk -v c="$1" -v f="$2" '$1 == c { print $f }' "$work/figures.txt"; }
printf '%d items of 0.2 s (%s, 44.1 kHz stereo), %d run(s) each, medians\n' "$items" "${FORMAT:-flac}" "$runs"
printf '%-10s %22s %10s %6s %9s %14s\n' case 'lost per item (us)' restarts gaps overlaps 'samples whole'
for c in zmp gst-play one-file; do
    printf '%-10s %22s %10s %6s %9s %14s\n' "$c" "$(field "$c" 2 | median)" "$(field "$c" 3 | median)" \
        "$(field "$c" 4 | median)" "$(field "$c" 5 | median)" "$(field "$c" 6 | sort | uniq -c | tr -s ' ' | xargs)"
done
zmp_lost=$(field zmp 2 | median) one_lost=$(field one-file 2 | median)
awk -v z="$zmp_lost" -v o="$one_lost" 'BEGIN { printf "zmp over one file: %.3f ms per item (goal <= 1)\n", (z - o) / 1000 }'
if [ $smoke -eq 1 ]; then
    grep -q '^zmp .* yes$' "$work/figures.txt" || { echo "gapless_bench: zmp's samples are not the items'" >&2; exit 1; }
fi
