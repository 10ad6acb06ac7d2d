#!/usr/bin/env bash
# Music through a real sound server: PulseAudio with a null sink, started
# here in a private runtime folder (and a private session bus for MPRIS).
#
# 1. Wakeups per second and CPU time per minute of the whole process while
#    music plays (Vorbis and FLAC, CD-like pink noise): zmp with its own
#    output choice (pulsesink, its buffering sized for music) against
#    gst-launch-1.0's playbin with audio-sink=pulsesink at that sink's own
#    settings, in alternating runs, medians. Wakeups are the context
#    switches, voluntary and not, summed over /proc/PID/task/*/status
#    between two samples SECONDS apart, taken once the music plays.
# 2. How soon the controls reach the sink: from the MPRIS call (the moment
#    dbus-send is started, its own start-up counted in) to the server's
#    event for zmp's stream, as `pactl subscribe` reports it: pause and
#    resume cork and uncork the stream ('change' on its sink-input, the
#    corked state checked), a seek (SetPosition) corks it while the sink
#    flushes ('change'), Next removes it ('remove'), a volume change sets
#    the stream's volume on the server ('change'). Medians and worst.
#
# Usage: pulse_bench.sh [--smoke] [BUILD_DIR] [ROUNDS] [SECONDS]
#   BUILD_DIR (default build/release), ROUNDS (default 5) runs of each
#   program per format and of each control, SECONDS (default 20) measured
#   per run. --smoke: one short pass of everything, no figure judged.
# As root, zmp and the baseline run in a user namespace as uid 1000 (zmp
# refuses the superuser); the daemons run as the caller.
set -euo pipefail
smoke=0
if [ "${1:-}" = --smoke ]; then
    smoke=1
    shift
fi
build=${1:-build/release}
rounds=${2:-5} seconds=${3:-20}
settle=3
[ $smoke -eq 1 ] && rounds=1 seconds=2 settle=1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
zmp=$(realpath "$build/bin/zmp")
[ -x "$zmp" ] || { echo "pulse_bench: $zmp is missing (build the release preset)" >&2; exit 1; }
for tool in pulseaudio pactl gst-launch-1.0 dbus-daemon dbus-send stdbuf; do
    command -v "$tool" >/dev/null || { echo "pulse_bench: $tool is missing (pulseaudio, pulseaudio-utils, dbus, gstreamer1.0-tools)" >&2; exit 1; }
done
gst_launch=$(command -v gst-launch-1.0)

work=$(mktemp -d)
pids=()
running= # the program measured or driven now
cleanup() {
    if [ -n "$running" ]; then kill "$running" 2>/dev/null || true; fi
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -m 755 "$work/media" "$work/home"
mkdir -m 700 "$work/runtime"

# Media: long enough for the settling, the measure and the controls.
buffers=$(( (settle + seconds + 10) * 44100 / 1024 ))
audio="audiotestsrc wave=pink-noise num-buffers=$buffers ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! audioconvert"
# shellcheck disable=SC2086
"$gst_launch" -q $audio ! vorbisenc ! oggmux ! filesink location="$work/media/vorbis.ogg" >/dev/null
# shellcheck disable=SC2086
"$gst_launch" -q $audio ! flacenc ! filesink location="$work/media/flac.flac" >/dev/null
cp "$work/media/vorbis.ogg" "$work/media/second.ogg"
chmod 644 "$work/media"/*

export XDG_RUNTIME_DIR=$work/runtime HOME=$work/home
unset PULSE_SERVER DISPLAY WAYLAND_DISPLAY
pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --disallow-exit --disallow-module-loading \
    --log-target=stderr --log-level=error \
    --load="module-native-protocol-unix auth-anonymous=1" --load="module-null-sink" 2> "$work/pulseaudio.log" &
pids+=($!)
for ((i = 0; i < 100; i++)); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
done
pactl info >/dev/null 2>&1 || { echo "pulse_bench: PulseAudio did not start:" >&2; cat "$work/pulseaudio.log" >&2; exit 1; }

start_private_bus "$work" pulse_bench
pids+=("$bus_pid")
export DBUS_SESSION_BUS_ADDRESS=$bus_address

as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(unshare --user --map-user=1000 --map-group=1000)

most() { sort -g | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# Context switches of every thread of the process, and its CPU ticks.
switches() {
    cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ { s += $2 } END { print s + 0 }'
}
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$1"/stat; }
hz=$(getconf CLK_TCK)

# The sink-input of the one client playing, once it plays; empty at the
# timeout.
sink_input() {
    for ((i = 0; i < 100; i++)); do
        local id
        id=$(pactl list short sink-inputs | awk 'NR == 1 { print $1 }')
        if [ -n "$id" ]; then
            echo "$id"
            return
        fi
        sleep 0.1
    done
}

# Until the last run's stream has left the server.
no_streams() {
    for ((i = 0; i < 100; i++)); do
        [ -z "$(pactl list short sink-inputs)" ] && return
        sleep 0.1
    done
}

# One run: "wakeups/s CPU-s/min" of the process while it plays.
measure() {
    "${as_user[@]}" "$@" </dev/null >/dev/null 2>"$work/run.errors" &
    local pid=$!
    running=$pid
    [ -n "$(sink_input)" ] || { echo "pulse_bench: no stream reached the server:" >&2; cat "$work/run.errors" >&2; kill "$pid"; exit 1; }
    sleep "$settle"
    local s0 t0 s1 t1
    s0=$(switches "$pid") t0=$(ticks "$pid")
    sleep "$seconds"
    s1=$(switches "$pid") t1=$(ticks "$pid")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    no_streams
    awk -v s="$((s1 - s0))" -v t="$((t1 - t0))" -v d="$seconds" -v hz="$hz" 'BEGIN { printf "%.1f %.3f\n", s / d, t / hz * 60 / d }'
}

echo "pulse_bench: $rounds alternating rounds of $seconds s, PulseAudio $(pulseaudio --version | awk '{ print $2 }') null sink, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %12s %14s %7s %14s %14s %7s\n' format "zmp wake/s" "playbin wake/s" ratio "zmp cpu/min" "playbin cpu/min" ratio
for f in vorbis.ogg flac.flac; do
    media=$work/media/$f
    : > "$work/zmp.runs"
    : > "$work/gst.runs"
    for ((r = 0; r < rounds; r++)); do
        if [ $((r % 2)) -eq 0 ]; then
            measure "$zmp" --play-and-exit "$media" >> "$work/zmp.runs"
            measure "$gst_launch" -q playbin uri="file://$media" audio-sink=pulsesink >> "$work/gst.runs"
        else
            measure "$gst_launch" -q playbin uri="file://$media" audio-sink=pulsesink >> "$work/gst.runs"
            measure "$zmp" --play-and-exit "$media" >> "$work/zmp.runs"
        fi
    done
    zw=$(awk '{ print $1 }' "$work/zmp.runs" | median)
    gw=$(awk '{ print $1 }' "$work/gst.runs" | median)
    zc=$(awk '{ print $2 }' "$work/zmp.runs" | median)
    gc=$(awk '{ print $2 }' "$work/gst.runs" | median)
    printf '%-8s %12.1f %14.1f %7s %12.3f s %12.3f s %7s\n' "${f%%.*}" "$zw" "$gw" "$(ratio "$zw" "$gw")" \
        "$zc" "$gc" "$(ratio "$zc" "$gc")"
done

# ---- Controls --------------------------------------------------------------
# The server's events, each stamped as it arrives.
stdbuf -oL pactl subscribe 2>/dev/null | while IFS= read -r line; do
    echo "$EPOCHREALTIME $line"
done > "$work/events" &
pids+=($!)
sleep 0.5

mpris() {
    dbus-send --session --print-reply --reply-timeout=5000 --dest=org.mpris.MediaPlayer2.zmp /org/mpris/MediaPlayer2 "$@"
}
# Waits for the first event on sink-input $2 (of kind $3) stamped after
# $1; prints the milliseconds since $1, or nothing at the timeout.
event_after() {
    for ((i = 0; i < 200; i++)); do
        local found
        found=$(awk -v t="$1" -v what="Event '$3' on sink-input #$2" \
            'index($0, what) && $1 + 0 > t + 0 { printf "%.1f\n", ($1 - t) * 1000; exit }' "$work/events")
        if [ -n "$found" ]; then
            echo "$found"
            return
        fi
        sleep 0.05
    done
}
corked() { pactl list sink-inputs | awk -v id="Sink Input #$1" '$0 == id { on = 1 } on && /Corked:/ { print $2; exit }'; }

control() { # name kind expected-cork mpris-arguments...
    local name=$1 kind=$2 cork=$3
    shift 3
    local t0
    t0=$EPOCHREALTIME
    mpris "$@" >/dev/null
    local ms
    ms=$(event_after "$t0" "$id" "$kind")
    if [ -z "$ms" ]; then
        echo "pulse_bench: no '$kind' event of stream #$id after $name; the server's last events:" >&2
        tail -n 5 "$work/events" >&2
        kill "$pid"
        exit 1
    fi
    if [ -n "$cork" ]; then
        for ((i = 0; i < 100; i++)); do
            [ "$(corked "$id")" = "$cork" ] && break
            sleep 0.02
        done
        [ "$(corked "$id")" = "$cork" ] || { echo "pulse_bench: the stream's corked state is not '$cork' after $name" >&2; kill "$pid"; exit 1; }
    fi
    echo "$name $ms" >> "$work/controls"
}
: > "$work/controls"
for ((r = 0; r < rounds; r++)); do
    "${as_user[@]}" "$zmp" --keep-open "$work/media/vorbis.ogg" "$work/media/second.ogg" \
        </dev/null >/dev/null 2>"$work/run.errors" &
    pid=$!
    running=$pid
    id=$(sink_input)
    [ -n "$id" ] || { echo "pulse_bench: zmp's stream did not reach the server:" >&2; cat "$work/run.errors" >&2; kill "$pid"; exit 1; }
    for ((i = 0; i < 100; i++)); do
        mpris org.freedesktop.DBus.Properties.Get string:org.mpris.MediaPlayer2.Player string:PlaybackStatus \
            2>/dev/null | grep -q Playing && break
        sleep 0.1
    done
    sleep "$settle"
    # The stream as it plays now (its first may have been set up again).
    id=$(sink_input)
    control pause change yes org.mpris.MediaPlayer2.Player.PlayPause
    control resume change no org.mpris.MediaPlayer2.Player.PlayPause
    sleep 1
    track=$(mpris org.freedesktop.DBus.Properties.Get string:org.mpris.MediaPlayer2.Player string:Metadata \
        | awk '/mpris:trackid/ { getline; print $NF; exit }' | tr -d '"')
    control seek change "" org.mpris.MediaPlayer2.Player.SetPosition objpath:"$track" int64:$(( (settle + 5) * 1000000 ))
    sleep 1
    control volume change "" org.freedesktop.DBus.Properties.Set string:org.mpris.MediaPlayer2.Player \
        string:Volume variant:double:0.5
    sleep 1
    control next remove "" org.mpris.MediaPlayer2.Player.Next
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    no_streams
done
echo "pulse_bench: controls, MPRIS call to the server's event for zmp's stream, $rounds rounds"
printf '%-8s %12s %12s\n' control "median ms" "worst ms"
for c in pause resume seek volume next; do
    printf '%-8s %12.1f %12.1f\n' "$c" "$(awk -v c=$c '$1 == c { print $2 }' "$work/controls" | median)" \
        "$(awk -v c=$c '$1 == c { print $2 }' "$work/controls" | most)"
done
