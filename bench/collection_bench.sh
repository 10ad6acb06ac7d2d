#!/usr/bin/env bash
# Folders and playlists: the GStreamer engine's zmp given one short audio
# file alone, a folder of FOLDER_SIZE hard links of it, and an M3U playlist
# of PLAYLIST_SIZE of those links (relative paths); and, to tell what any
# folder or playlist costs from what each of its items costs, a folder of 2
# links and a playlist of 2 entries. Measures, with bench/first_item, in
# alternating runs (file, folder, playlist, folder of 2, playlist of 2,
# file, ...)
#   first item  the time from exec to the first item playing (the engine's
#               'morvane: playing "..." (1/N)' on standard error, written as
#               the stream starts at the sinks)
#   peak RSS    ru_maxrss from wait4 (the whole run, shutdown included);
#               and, for information, VmHWM just before SIGTERM
# Every run ends the same way: once the first item plays and the engine's
# collection thread (zmp-collection) has ended, that is, once every item of
# the folder or playlist is in the playlist, and the first item has played
# for 0.5 s at least (so that every case's peak holds a pipeline under
# way), SIGTERM. Medians of RUNS runs
# each, after one round of warm-up that is not counted. Prints a table with
# the ratios to the file alone and the peak RSS growth per item, against
# the goals: first item within 1.2 times the file alone, at most 1 KiB of
# peak RSS per item over the file alone (and, for information, per item
# over the folder or playlist of 2).
#
#   bench/collection_bench.sh [--smoke] [BUILD_DIR] [RUNS]
#       BUILD_DIR: a build with the GStreamer engine and the benchmarks
#       (default build/release); RUNS: default 11.
#   --smoke: one run of each, a folder of 200 links and a playlist of 100,
#       no warm-up; checks only that every case plays its first item (the
#       first of the folder in natural order) and ends with status 0, and
#       exits 1 otherwise. The goals are not judged (too few items, one run).
# Environment: FOLDER_SIZE, PLAYLIST_SIZE (3 to FOLDER_SIZE), KEEP (a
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
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
build=$(cd "${1:-$here/../build/release}" && pwd)
if [ "$smoke" = 1 ]; then
    runs=${2:-1} folder_size=${FOLDER_SIZE:-200} playlist_size=${PLAYLIST_SIZE:-100} warm_up=0
else
    runs=${2:-11} folder_size=${FOLDER_SIZE:-10000} playlist_size=${PLAYLIST_SIZE:-1000} warm_up=1
fi
if [ "$playlist_size" -lt 3 ] || [ "$playlist_size" -gt "$folder_size" ]; then
    echo "collection_bench: PLAYLIST_SIZE must be 3 to FOLDER_SIZE" >&2
    exit 2
fi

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
rm -rf "$work/tracks" "$work/two" "$work/figures" "$work/stderr"
mkdir "$work/tracks" "$work/two" "$work/figures" "$work/stderr"

# About a second of sound (43 buffers of 1024 samples at 44.1 kHz).
gst-launch-1.0 -q audiotestsrc num-buffers=43 ! audioconvert ! vorbisenc ! oggmux \
    ! filesink location="$work/tone.ogg"
perl -e 'my ($source, $folder, $count) = @ARGV;
         for my $i (1 .. $count) { link($source, "$folder/track $i.ogg") or die "link: $!\n" }' \
    "$work/tone.ogg" "$work/tracks" "$folder_size"
ln "$work/tracks/track 1.ogg" "$work/tracks/track 2.ogg" "$work/two"
playlist() { # entries
    echo '#EXTM3U'
    for ((i = 1; i <= $1; i++)); do echo "tracks/track $i.ogg"; done
}
playlist "$playlist_size" > "$work/list.m3u"
playlist 2 > "$work/two.m3u"
chmod -R a+rX "$work"

cases=(file folder playlist folder2 playlist2)
declare -A target=([file]="$work/tone.ogg" [folder]="$work/tracks" [playlist]="$work/list.m3u"
                   [folder2]="$work/two" [playlist2]="$work/two.m3u")
declare -A first_name=([file]="$work/tone.ogg" [folder]="$work/tracks/track 1.ogg"
                       [playlist]="$work/tracks/track 1.ogg" [folder2]="$work/two/track 1.ogg"
                       [playlist2]="$work/tracks/track 1.ogg")
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(-u)

run() { # case round
    local figures
    if ! figures=$(env -i PATH="$PATH" HOME="${HOME:-/}" LANG=C.UTF-8 \
                   DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
                   "$probe" "${as_user[@]}" -w zmp-collection -h 500 "$zmp" \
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

column() { awk -v c="$2" '{ print $c }' "$work/figures/$1" | median; }
declare -A first listed hwm rss
# shellcheck disable=SC2034 # read through the namerefs of row and per_item
for c in "${cases[@]}"; do
    first[$c]=$(column "$c" 1)
    # Where the collection had ended before the first item played: by then.
    listed[$c]=$(awk '{ print ($2 < 0 ? $1 : $2) }' "$work/figures/$c" | median)
    hwm[$c]=$(column "$c" 3)
    rss[$c]=$(column "$c" 4)
done

row() { # format title array-name
    local -n values=$3
    # shellcheck disable=SC2059
    printf "%-44s $1 $1 $1 $1 $1\n" "$2" "${values[file]}" "${values[folder]}" "${values[playlist]}" \
        "${values[folder2]}" "${values[playlist2]}"
}
per_item() { # array-name
    local -n values=$1
    awk -v f="${values[file]}" -v d="${values[folder]}" -v p="${values[playlist]}" \
        -v d2="${values[folder2]}" -v p2="${values[playlist2]}" -v nd="$folder_size" -v np="$playlist_size" 'BEGIN {
        printf "%-44s %9s %9.0f %9.0f %9s %9s\n", "  per item over the file (B; goal <= 1024)", "-",
            (d - f) * 1024 / nd, (p - f) * 1024 / np, "-", "-"
        printf "%-44s %9s %9.0f %9.0f %9s %9s\n", "  per item over the same of 2 (B)", "-",
            (d - d2) * 1024 / (nd - 2), (p - p2) * 1024 / (np - 2), "-", "-" }'
}

echo "$runs alternating run(s) of each; folder of $folder_size hard links, playlist of $playlist_size entries"
printf '%-44s %9s %9s %9s %9s %9s\n' "" file folder playlist "folder 2" "list 2"
row %9.1f "exec to first item playing (ms)" first
awk -v f="${first[file]}" -v d="${first[folder]}" -v p="${first[playlist]}" \
    -v d2="${first[folder2]}" -v p2="${first[playlist2]}" 'BEGIN {
    printf "%-44s %9s %9.3f %9.3f %9.3f %9.3f\n", "  over the file alone (goal <= 1.2)", "-", d / f, p / f, d2 / f, p2 / f }'
row %9.1f "exec to every item listed (ms)" listed
row %9d "peak RSS, whole run (KiB)" rss
per_item rss
row %9d "peak RSS before SIGTERM (KiB)" hwm
per_item hwm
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
        printf "goal: peak RSS (whole run) <= 1 KiB more per item than the file alone: folder %s, playlist %s\n",
            verdict(rd - rf <= nd), verdict(rp - rf <= np)
    }'
