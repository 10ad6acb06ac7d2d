#!/usr/bin/env bash
# The launcher's shutdown latency: zmp against minimal_launcher (the same
# engine calls; on the signal it only releases the engine and exits), both
# on the stand-in engine with --default-intf=silent (no exit timer, no
# release delay), standard error on a file. shutdown_latency starts them
# alternately, sends SIGTERM once each waits for it with the engine running,
# and times each run from the signal to the exit. Prints the median and the
# 90th percentile of each and the ratios zmp / baseline.
#
#   bench/shutdown_latency.sh [BUILD_DIR]
# Environment: RUNS (default 200 each), BENCH_LANG (the children's LANG,
# default C.UTF-8), BENCH_CPU (a CPU number: the runner and the children
# all run on that CPU), KEEP (a file in which to keep the per-run lines).
#
# Unpinned, the times fall in two groups: a run whose launcher sleeps on
# the other CPU than the runner's takes some 60 us more for the wake-up of
# that idle CPU (on this VM), whichever the program; the share of such runs
# varies between invocations, and with it the ratio of the medians. Pinned
# to one CPU (BENCH_CPU), the signal always switches to the launcher on the
# runner's CPU, and the figures repeat.
#
# The children get a fixed environment (PATH, HOME, LANG) so that the
# figures do not depend on the caller's. As root they run in a new user
# namespace (zmp refuses the superuser); the baseline does too.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/bench}
build=$(cd "$build" && pwd)
runs=${RUNS:-200}
lang=${BENCH_LANG:-C.UTF-8}

zmp=$build/bin/zmp
baseline=$build/bench/minimal_launcher
runner=$build/bench/shutdown_latency
for f in "$zmp" "$baseline" "$runner"; do
    [ -x "$f" ] || { echo "shutdown_latency: $f is missing; build the benchmarks first" >&2; exit 1; }
done

# Both must load the same engine (the stand-in): a build may link zmp to
# another one (ZMP_ENGINE). zmp finds it through a relative run path, so
# the paths are compared resolved.
engine_of() {
    local path
    path=$(LD_TRACE_LOADED_OBJECTS=1 "$1" | awk '$1 == "libmorvane.so.5" { print $3 }')
    [ -z "$path" ] || readlink -f "$path"
}
zmp_engine=$(engine_of "$zmp")
baseline_engine=$(engine_of "$baseline")
if [ -z "$zmp_engine" ] || [ "$zmp_engine" != "$baseline_engine" ]; then
    echo "shutdown_latency: zmp loads '${zmp_engine}', the baseline '${baseline_engine}';" \
         "configure with -DZMP_ENGINE=standin" >&2
    exit 1
fi

engine_args=(--default-intf=silent)
userns=()
[ "$(id -u)" -eq 0 ] && userns=(-u)
pin=()
[ -z "${BENCH_CPU:-}" ] || pin=(taskset -c "$BENCH_CPU")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Writable by the overflow user a child becomes in its user namespace.
chmod 0777 "$work"

if ! env -i PATH="$PATH" HOME="${HOME:-/}" LANG="$lang" "${pin[@]}" "$runner" "${userns[@]}" "$runs" "$work" \
        "$zmp" "${engine_args[@]}" ::: "$baseline" "${engine_args[@]}" >"$work/runs"; then
    for f in "$work"/stderr.*; do
        echo "shutdown_latency: the last lines of $(basename "$f") (0: zmp, 1: baseline):" >&2
        tail -n 5 "$f" >&2
    done
    exit 1
fi
if awk '$4 != 0 { bad = 1 } END { exit !bad }' "$work/runs"; then
    echo "shutdown_latency: some runs did not exit with status 0:" >&2
    awk '$4 != 0' "$work/runs" | head >&2
    exit 1
fi
[ -z "${KEEP:-}" ] || cp "$work/runs" "$KEEP"

# quantile Q: nearest rank (the median: the middle value, or the mean of
# the middle two).
quantile() {
    sort -g | awk -v q="$1" '{ v[NR] = $1 } END {
        if (NR == 0) exit 1
        if (q == 0.5) { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2; exit }
        r = int(q * NR); if (r < q * NR) ++r; print v[r] }'
}
zmp_median=$(awk '$1 == 0 { print $3 }' "$work/runs" | quantile 0.5)
base_median=$(awk '$1 == 1 { print $3 }' "$work/runs" | quantile 0.5)
zmp_p90=$(awk '$1 == 0 { print $3 }' "$work/runs" | quantile 0.9)
base_p90=$(awk '$1 == 1 { print $3 }' "$work/runs" | quantile 0.9)

echo "shutdown latency: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "children: LANG=$lang${userns:+, in a new user namespace}${pin:+, all on CPU $BENCH_CPU}; engine arguments: ${engine_args[*]}"
echo "from SIGTERM to exit, $runs alternating runs each"
awk -v zm="$zmp_median" -v bm="$base_median" -v zp="$zmp_p90" -v bp="$base_p90" 'BEGIN {
    printf "%-24s %14s %14s %8s\n", "metric", "zmp", "baseline", "ratio"
    printf "%-24s %14.1f %14.1f %8.3f\n", "median (us)", zm / 1000, bm / 1000, zm / bm
    printf "%-24s %14.1f %14.1f %8.3f\n", "90th percentile (us)", zp / 1000, bp / 1000, zp / bp
}'
