#!/usr/bin/env bash
# Folders and playlists: the GStreamer engine's zmp given one short audio
# file alone, a folder of FOLDER_SIZE hard links of it, and an M3U playlist
# of PLAYLIST_SIZE of those links (relative paths). Measures, with
# bench/first_item, in alternating runs (file, folder, playlist, file, ...)
#   first item  the time from exec to the first item playing (the engine's
#               'morvane: playing "..." (1/N)' on standard error, written as
#               the stream starts at the sinks)
#   peak RSS    ru_maxrss from wait4 (the whole run, shutdown included)
# Every run ends the same way: once the first item plays and the engine's
# collection thread (zmp-collection) has ended, that is, once every item of
# the folder or playlist is in the playlist, SIGTERM. Medians of RUNS runs
# each, after one round of warm-up that is not counted. Prints a table with
# the ratios to the file alone and the peak RSS growth per item, against
# the goals: first item within 1.2 times the file alone, at most 1 KiB of
# peak RSS per item.
#
#   bench/collection_bench.sh [--smoke] [BUILD_DIR] [RUNS]
#       BUILD_DIR: a build with the GStreamer engine and the benchmarks
#       (default build/release); RUNS: default 11.
#   --smoke: one run of each, a folder of 200 links and a playlist of 100,
#       no warm-up; checks only that every case plays its first item (the
#       first of the folder in natural order) and ends with status 0, and
#       exits 1 otherwise. The goals are not judged (too few items, one run).
# Environment: FOLDER_SIZE, PLAYLIST_SIZE (at most FOLDER_SIZE), KEEP (a
# directory that keeps the media, the raw figures and the standard error).
#
# The children get a fixed environment (PATH, HOME, LANG=C.UTF-8, no
# display, a session bus address that leads nowhere). As root, zmp runs in
# a new user namespace as uid 1000 (it refuses the superuser).
set -euo pipefail

smoke=0
if [ "${1:-}" = --smoke ]; then
    smoke=1
    shift
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
if [ "$smoke" = 1 ]; then
    runs=${2:-1} folder_size=${FOLDER_SIZE:-200} playlist_size=${PLAYLIST_SIZE:-100} warm_up=0
else
    runs=${2:-11} folder_size=${FOLDER_SIZE:-10000} playlist_size=${PLAYLIST_SIZE:-1000} warm_up=1
fi
[ "$playlist_size" -le "$folder_size" ] || { echo "collection_bench: PLAYLIST_SIZE > FOLDER_SIZE" >&2; exit 2; }

zmp=$build/bin/zmp
probe=$build/bench/first_item
for f in "$zmp" "$probe"; do
    [ -x "$f" ] || { echo "collection_bench: $f is missing (a build with the GStreamer engine and the benchmarks)" >&2; exit 1; }
done
if ! LD_TRACE_LOADED_OBJECTS=1 "$zmp" | grep -q 'libgstreamer-1\.0'; then
    echo "collection_bench: $zmp does not load the GStreamer engine" >&2
    exit 1
fi

if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"
    work=$(cd "$KEEP" && pwd)
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
chmod 755 "$work"
rm -rf "$work/tracks" "$work/figures" "$work/stderr"
mkdir "$work/tracks" "$work/figures" "$work/stderr"

# About a second of sound (43 buffers of 1024 samples at 44.1 kHz).
gst-launch-1.0 -q audiotestsrc num-buffers=43 ! audioconvert ! vorbisenc ! oggmux \
    ! filesink location="$work/tone.ogg"
perl -e 'my ($source, $folder, $count) = @ARGV;
         for my $i (1 .. $count) { link($source, "$folder/track $i.ogg") or die "link: $!\n" }' \
    "$work/tone.ogg" "$work/tracks" "$folder_size"
{
    echo '#EXTM3U'
    for ((i = 1; i <= playlist_size; i++)); do echo "tracks/track $i.ogg"; done
} > "$work/list.m3u"
chmod -R a+rX "$work"

cases=(file folder playlist)
declare -A target=([file]="$work/tone.ogg" [folder]="$work/tracks" [playlist]="$work/list.m3u")
declare -A first_name=([file]="$work/tone.ogg" [folder]="$work/tracks/track 1.ogg"
                       [playlist]="$work/tracks/track 1.ogg")
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(-u)

run() { # case round
    local figures
    if ! figures=$(env -i PATH="$PATH" HOME="${HOME:-/}" LANG=C.UTF-8 \
                   DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
                   "$probe" "${as_user[@]}" -w zmp-collection "$zmp" \
                   --aout=null --vout=null --default-intf=silent --play-and-exit "${target[$1]}" \
                   2>"$work/stderr/$1.$2"); then
        echo "collection_bench: the $1 run did not play its first item or did not exit cleanly:" >&2
        echo "  $figures" >&2
        cat "$work/stderr/$1.$2" >&2
        exit 1
    fi
    if ! grep -qF "morvane: playing \"${first_name[$1]}\" (1/" "$work/stderr/$1.$2"; then
        echo "collection_bench: the $1 run did not start with ${first_name[$1]}:" >&2
        head -3 "$work/stderr/$1.$2" >&2
        exit 1
    fi
    [ "$2" = warm-up ] || echo "$figures" >> "$work/figures/$1"
}

if [ "$warm_up" = 1 ]; then
    for c in "${cases[@]}"; do run "$c" warm-up; done
fi
for ((round = 1; round <= runs; round++)); do
    for c in "${cases[@]}"; do run "$c" "$round"; done
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column() { awk -v c="$2" '{ print $c }' "$work/figures/$1" | median; }
declare -A first rss done_ms
for c in "${cases[@]}"; do
    first[$c]=$(column "$c" 1)
    done_ms[$c]=$(column "$c" 2)
    rss[$c]=$(column "$c" 4)
done

echo "zmp $(basename "$build"), $runs alternating run(s) each; folder of $folder_size hard links, playlist of $playlist_size"
printf '%-44s %10s %10s %10s\n' metric file folder playlist
printf '%-44s %10.1f %10.1f %10.1f\n' "exec to first item playing (ms)" "${first[file]}" "${first[folder]}" "${first[playlist]}"
awk -v f="${first[file]}" -v d="${first[folder]}" -v p="${first[playlist]}" 'BEGIN {
    printf "%-44s %10s %10.3f %10.3f\n", "  ratio to the file alone (goal <= 1.2)", "-", d / f, p / f }'
printf '%-44s %10s %10.1f %10.1f\n' "exec to every item listed (ms)" - "${done_ms[folder]}" "${done_ms[playlist]}"
printf '%-44s %10d %10d %10d\n' "peak RSS (KiB)" "${rss[file]}" "${rss[folder]}" "${rss[playlist]}"
awk -v f="${rss[file]}" -v d="${rss[folder]}" -v p="${rss[playlist]}" -v nd="$folder_size" -v np="$playlist_size" 'BEGIN {
    printf "%-44s %10s %10.0f %10.0f\n", "  growth per item (bytes; goal <= 1024)", "-", (d - f) * 1024 / nd, (p - f) * 1024 / np }'
echo "(exec to every item listed: -1 when the collection had ended before the first item played)"
if [ "$smoke" = 1 ]; then
    echo "smoke run: every case played its first item and exited cleanly; goals not judged"
    exit 0
fi
awk -v f="${first[file]}" -v d="${first[folder]}" -v p="${first[playlist]}" \
    -v rf="${rss[file]}" -v rd="${rss[folder]}" -v rp="${rss[playlist]}" -v nd="$folder_size" -v np="$playlist_size" '
    function verdict(ok) { return ok ? "met" : "MISSED" }
    BEGIN {
        printf "goal: first item within 1.2 x the file alone: folder %s, playlist %s\n",
            verdict(d <= 1.2 * f), verdict(p <= 1.2 * f)
        printf "goal: peak RSS growth <= 1 KiB per item: folder %s, playlist %s\n",
            verdict((rd - rf) <= nd), verdict((rp - rf) <= np)
    }'
