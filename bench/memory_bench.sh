#!/usr/bin/env bash
# Memory over long runs: the resident set (VmRSS of /proc/PID/status) of the
# GStreamer engine's zmp before and after a long stretch of work, once a
# warm-up has brought it to its working size. Two cases:
#   MPRIS calls  zmp loops three 1-second Ogg/Vorbis items on a private
#                session bus of its own (dbus-daemon) while bench/mpris_load
#                makes CALLS calls, after WARM_CALLS calls of warm-up: what a
#                desktop applet and playerctl do (Get of PlaybackStatus,
#                Metadata, Position, Volume; GetAll; Set Volume; Seek;
#                SetPosition; Pause; Play). For reference, the same span
#                (a) of a zmp run with no calls, playback alone (as long
#                as the warm-up, then as long as the calls took), and
#                (b) with the same calls made to `mpris_load serve`, a
#                process that only owns a name and answers with fixed
#                values: what GLib's D-Bus code alone keeps per call.
#                Whether zmp still plays after the calls is said too.
#   items played zmp plays a folder of ITEMS hard links of one 20 ms WAV
#                file (--keep-open, so that it waits at the end): the
#                resident set once WARM_ITEMS items have started, and at
#                the end of the playlist.
# For each, the median over RUNS runs (alternating in the calls case) of
# the resident set before and after and its growth, and zmp's CPU time over
# the span; against the goal of at most 1 MiB (1024 KiB) of growth.
#
#   bench/memory_bench.sh [--smoke] [BUILD_DIR] [RUNS]
#       BUILD_DIR: a build with the GStreamer engine and the benchmarks
#       (default build/release); RUNS: default 3.
#   --smoke: one run of each with 1,000 calls after 200, and 100 items
#       after 20; checks only that every run ended well, judges nothing.
# Environment: CALLS (40000), WARM_CALLS (4000), ITEMS (10000), WARM_ITEMS
# (1000), CASES ("calls items", or one of them), KEEP (a directory that
# keeps the media and every run's figures and standard error).
#
# Children get a fixed environment (PATH, HOME, LANG=C.UTF-8, no display).
# As root, zmp runs in a new user namespace as uid 1000 (it refuses the
# superuser); the bus lets such a client in anonymously.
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
    runs=1 calls=1000 warm_calls=200 items=100 warm_items=20
else
    runs=${2:-3} calls=${CALLS:-40000} warm_calls=${WARM_CALLS:-4000}
    items=${ITEMS:-10000} warm_items=${WARM_ITEMS:-1000}
fi
if [ "$warm_items" -lt 1 ] || [ "$warm_items" -ge "$items" ]; then
    echo "memory_bench: WARM_ITEMS must be 1 to ITEMS - 1" >&2
    exit 2
fi

zmp=$build/bin/zmp
load=$build/bench/mpris_load
for f in "$zmp" "$load"; do
    [ -x "$f" ] || { echo "memory_bench: $f is missing (a build with the GStreamer engine and the benchmarks)" >&2; exit 1; }
done
if ! LD_TRACE_LOADED_OBJECTS=1 "$zmp" | grep -q 'libgstreamer-1\.0'; then
    echo "memory_bench: $zmp does not load the GStreamer engine" >&2
    exit 1
fi

if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"
    work=$(cd "$KEEP" && pwd)
else
    work=$(mktemp -d)
fi
chmod 755 "$work"
rm -rf "$work/items" "$work/runs"
mkdir "$work/items" "$work/runs"
children=()
finish() {
    local pid
    for pid in "${children[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap finish EXIT

# Media: three tones of about a second, and 20 ms of sound.
for i in 1 2 3; do
    gst-launch-1.0 -q audiotestsrc num-buffers=43 freq=$((220 * i)) ! audioconvert ! vorbisenc ! oggmux \
        ! filesink location="$work/tone$i.ogg"
done
gst-launch-1.0 -q audiotestsrc num-buffers=1 samplesperbuffer=882 \
    ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! wavenc ! filesink location="$work/short.wav"
perl -e 'my ($source, $folder, $count) = @ARGV;
         for my $i (1 .. $count) { link($source, sprintf("%s/%05d.wav", $folder, $i)) or die "link: $!\n" }' \
    "$work/short.wav" "$work/items" "$items"
chmod -R a+rX "$work"

start_private_bus "$work" memory_bench
children+=("$bus_pid")

as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(unshare --user --map-user=1000 --map-group=1000)
clean_env=(env -i PATH="$PATH" HOME="${HOME:-/}" LANG=C.UTF-8 DBUS_SESSION_BUS_ADDRESS="$bus_address")

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# User and system CPU time in ms (fields 14 and 15 of /proc/PID/stat,
# counted after the command name, which may hold spaces).
cpu_ms() { sed 's/^.*) //' "/proc/$1/stat" | awk -v hz="$(getconf CLK_TCK)" '{ print ($12 + $13) * 1000 / hz }'; }

fail() { # run-name message
    echo "memory_bench: $1: $2" >&2
    for f in "$work/runs/$1".*; do
        [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
    done
    exit 1
}

# Ends a child with SIGTERM; it must exit with status 0.
stop() { # pid run-name
    local status=0
    kill -TERM "$1"
    wait "$1" || status=$?
    children=("${children[@]/$1}")
    [ "$status" -eq 0 ] || fail "$2" "exited with status $status after SIGTERM"
}

# Figures, one line per run: <case> <before KiB> <after KiB> <seconds> <CPU ms>
# <playing, or stalled: the position no longer moved after the calls>
figures=$work/runs/figures
: > "$figures"

start_zmp() { # run-name
    "${clean_env[@]}" "${as_user[@]}" "$zmp" --aout=null --vout=null --default-intf=silent --loop \
        "$work/tone1.ogg" "$work/tone2.ogg" "$work/tone3.ogg" 2> "$work/runs/$1.stderr" &
    zmp_pid=$!
    children+=("$zmp_pid")
}

calls_case() { # zmp|idle|stand-in round
    local name=$1.$2 target=org.mpris.MediaPlayer2.zmp pid before after seconds cpu
    if [ "$1" = stand-in ]; then
        target=org.mpris.MediaPlayer2.standin
        "${clean_env[@]}" "$load" serve "$target" > "$work/runs/$name.stdout" 2> "$work/runs/$name.stderr" &
        pid=$!
        children+=("$pid")
    else
        start_zmp "$name"
        pid=$zmp_pid
    fi
    local outcome=playing
    if [ "$1" = idle ]; then
        # Playback alone: the spans of the warm-up and of the calls of the
        # first run with calls (measured before the rounds), with no call
        # but the one that waits for the name.
        "${clean_env[@]}" "$load" calls "$target" 0 > /dev/null 2> "$work/runs/$name.calls" \
            || fail "$name" "zmp did not start playing"
        sleep "$warm_seconds"
        before=$(rss "$pid")
        cpu=$(cpu_ms "$pid")
        seconds=$calls_seconds
        sleep "$seconds"
    else
        "${clean_env[@]}" "$load" calls "$target" "$warm_calls" > /dev/null 2> "$work/runs/$name.calls" \
            || fail "$name" "the warm-up calls failed"
        before=$(rss "$pid")
        cpu=$(cpu_ms "$pid")
        "${clean_env[@]}" "$load" calls "$target" "$calls" > "$work/runs/$name.out" 2>> "$work/runs/$name.calls" \
            || fail "$name" "the calls failed"
        read -r seconds outcome < "$work/runs/$name.out"
    fi
    after=$(rss "$pid")
    cpu=$(awk -v a="$(cpu_ms "$pid")" -v b="$cpu" 'BEGIN { print a - b }')
    stop "$pid" "$name"
    echo "$1 $before $after $seconds $cpu $outcome" >> "$figures"
}

items_case() { # round
    local name=items.$1 pid before="" after="" cpu started seconds count
    "${clean_env[@]}" "${as_user[@]}" "$zmp" --aout=null --vout=null --default-intf=silent --keep-open \
        "$work/items" 2> "$work/runs/$name.stderr" &
    pid=$!
    children+=("$pid")
    # Looked at every 20 ms: items go by at a few dozen a second.
    while kill -0 "$pid" 2>/dev/null; do
        if [ -z "$before" ]; then
            count=$(grep -c '^morvane: playing ' "$work/runs/$name.stderr" || true)
            if [ "$count" -ge "$warm_items" ]; then
                before=$(rss "$pid")
                cpu=$(cpu_ms "$pid")
                started=$(date +%s.%N)
            fi
        elif grep -q '^morvane: end of playlist' "$work/runs/$name.stderr"; then
            after=$(rss "$pid")
            cpu=$(awk -v a="$(cpu_ms "$pid")" -v b="$cpu" 'BEGIN { print a - b }')
            seconds=$(awk -v a="$(date +%s.%N)" -v b="$started" 'BEGIN { printf "%.1f", a - b }')
            break
        fi
        sleep 0.02
    done
    [ -n "$after" ] || fail "$name" "zmp ended before the end of the playlist"
    count=$(grep -c '^morvane: playing ' "$work/runs/$name.stderr" || true)
    [ "$count" -eq "$items" ] || fail "$name" "$count of $items items played"
    if grep -q '^morvane: cannot play' "$work/runs/$name.stderr"; then
        fail "$name" "an item could not be played"
    fi
    stop "$pid" "$name"
    echo "items $before $after $seconds $cpu playing" >> "$figures"
}

cases_wanted=" ${CASES:-calls items} "
# The span of the idle reference: one run with calls, not counted.
if [[ $cases_wanted == *" calls "* ]]; then
    start_zmp calibrate
    "${clean_env[@]}" "$load" calls org.mpris.MediaPlayer2.zmp "$warm_calls" > "$work/runs/calibrate.warm" \
        2> "$work/runs/calibrate.calls" || fail calibrate "the warm-up calls failed"
    "${clean_env[@]}" "$load" calls org.mpris.MediaPlayer2.zmp "$calls" > "$work/runs/calibrate.out" \
        2>> "$work/runs/calibrate.calls" || fail calibrate "the calls failed"
    read -r warm_seconds _ < "$work/runs/calibrate.warm"
    read -r calls_seconds _ < "$work/runs/calibrate.out"
    stop "$zmp_pid" calibrate

    cases=(zmp idle stand-in)
    for ((round = 1; round <= runs; round++)); do
        if ((round % 2)); then order=("${cases[@]}"); else order=(stand-in idle zmp); fi
        for c in "${order[@]}"; do calls_case "$c" "$round"; done
    done
fi
if [[ $cases_wanted == *" items "* ]]; then
    for ((round = 1; round <= runs; round++)); do items_case "$round"; done
fi

column() { awk -v c="$1" -v k="$2" '$1 == c { print $k }' "$figures" | median; }
growths() { awk -v c="$1" '$1 == c { printf "%s%d", (n++ ? " " : ""), $3 - $2 }' "$figures"; }

echo "memory_bench: $runs run(s) of each; $calls MPRIS calls after $warm_calls, $items items played after $warm_items"
printf '%-40s %10s %10s %10s %8s %9s  %s\n' "" "before" "after" "growth" "seconds" "CPU ms" "growth of each run (KiB)"
row() { # case title
    local growth
    growth=$(awk -v c="$1" '$1 == c { print $3 - $2 }' "$figures" | median)
    printf '%-40s %6d KiB %6d KiB %6d KiB %8.1f %9.0f  %s\n' "$2" "$(column "$1" 2)" "$(column "$1" 3)" "$growth" \
        "$(column "$1" 4)" "$(column "$1" 5)" "$(growths "$1")"
}
if [[ $cases_wanted == *" calls "* ]]; then
    row zmp "zmp, $calls MPRIS calls"
    row idle "  the same span with no call"
    row stand-in "  the calls to a name owner alone"
fi
[[ $cases_wanted != *" items "* ]] || row items "zmp, $items items played"
stalled=$(awk '$1 == "zmp" && $6 == "stalled"' "$figures" | wc -l)
if [ "$stalled" -gt 0 ]; then
    echo "zmp had stopped playing (Position no longer moved, yet PlaybackStatus said Playing) after the calls in" \
         "$stalled of $runs run(s)"
fi
if [ "$smoke" = 1 ]; then
    echo "smoke run: every run ended well; the goal is not judged"
    exit 0
fi
for c in zmp items; do
    grep -q "^$c " "$figures" || continue
    growth=$(awk -v c="$c" '$1 == c { print $3 - $2 }' "$figures" | median)
    awk -v c="$c" -v g="$growth" 'BEGIN { printf "goal: growth (%s) <= 1024 KiB: %s\n",
        (c == "zmp" ? "MPRIS calls" : "items played"), (g <= 1024 ? "met" : "MISSED") }'
done
