#!/usr/bin/env bash
# The launcher's cost from exec to exit: zmp against minimal_launcher (the
# same engine calls and nothing else), both ending the run at once through
# the stand-in engine (--default-intf=silent --exit-after=0), standard
# error on a file. Measures
#   instructions  total Ir under valgrind --tool=callgrind (median of a few
#                 runs; all threads, from the loader's first instruction)
#   wall time     median over many alternating runs (run_many)
#   peak RSS      median ru_maxrss of the same runs
# and prints a table: metric, zmp, baseline, ratio.
#
#   bench/launcher_cost.sh [BUILD_DIR]
# Environment: RUNS (default 200), CALLGRIND_RUNS (default 5),
# BENCH_LANG (the children's LANG, default C.UTF-8), KEEP (a directory in
# which to keep the callgrind profiles, for callgrind_annotate).
#
# The children get a fixed environment (PATH, HOME, LANG) so that the
# figures do not depend on the caller's. As root they run in a new user
# namespace (zmp refuses the superuser); the baseline does too, so that
# both are compared alike.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/bench}
build=$(cd "$build" && pwd)
runs=${RUNS:-200}
callgrind_runs=${CALLGRIND_RUNS:-5}
lang=${BENCH_LANG:-C.UTF-8}

zmp=$build/bin/zmp
baseline=$build/bench/minimal_launcher
runner=$build/bench/run_many
for f in "$zmp" "$baseline" "$runner"; do
    [ -x "$f" ] || { echo "launcher_cost: $f is missing; build the benchmarks first" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "launcher_cost: valgrind is missing" >&2; exit 1; }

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
    echo "launcher_cost: zmp loads '${zmp_engine}', the baseline '${baseline_engine}';" \
         "configure with -DZMP_ENGINE=standin" >&2
    exit 1
fi

engine_args=(--default-intf=silent --exit-after=0)
userns=()
[ "$(id -u)" -eq 0 ] && userns=(-u)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Writable by the overflow user a child becomes in its user namespace.
chmod 0777 "$work"

run() {
    env -i PATH="$PATH" HOME="${HOME:-/}" LANG="$lang" "$runner" "${userns[@]}" "$@"
}

median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) exit 1
        if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Both must end the run cleanly, or the figures mean nothing.
run 1 "$zmp" "${engine_args[@]}" ::: "$baseline" "${engine_args[@]}" >"$work/check" 2>"$work/check.err"
if awk '$5 != 0 { bad = 1 } END { exit !bad }' "$work/check"; then
    echo "launcher_cost: a program did not exit with status 0:" >&2
    cat "$work/check" "$work/check.err" >&2
    exit 1
fi

# Instructions, alternating zmp and baseline.
for ((i = 0; i < callgrind_runs; ++i)); do
    for name in zmp baseline; do
        if [ "$name" = zmp ]; then program=$zmp; else program=$baseline; fi
        out=$work/$name.$i.callgrind
        run 1 valgrind --tool=callgrind --callgrind-out-file="$out" \
            "$program" "${engine_args[@]}" >"$work/valgrind.status" 2>>"$work/valgrind.log"
        if ! awk '$5 != 0 { exit 1 }' "$work/valgrind.status" || [ ! -s "$out" ]; then
            echo "launcher_cost: $name failed under valgrind:" >&2
            cat "$work/valgrind.log" >&2
            exit 1
        fi
        awk '/^(summary|totals):/ { print $2; exit }' "$out" >>"$work/$name.ir"
    done
done
if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"
    cp "$work"/*.callgrind "$KEEP"/
fi

# Wall time and peak RSS, alternating within run_many.
run "$runs" "$zmp" "${engine_args[@]}" ::: "$baseline" "${engine_args[@]}" >"$work/runs" 2>"$work/runs.err"
if awk '$5 != 0 { bad = 1 } END { exit !bad }' "$work/runs"; then
    echo "launcher_cost: some runs did not exit with status 0:" >&2
    awk '$5 != 0' "$work/runs" | head >&2
    head "$work/runs.err" >&2
    exit 1
fi

zmp_ir=$(median <"$work/zmp.ir")
base_ir=$(median <"$work/baseline.ir")
zmp_ns=$(awk '$1 == 0 { print $3 }' "$work/runs" | median)
base_ns=$(awk '$1 == 1 { print $3 }' "$work/runs" | median)
zmp_rss=$(awk '$1 == 0 { print $4 }' "$work/runs" | median)
base_rss=$(awk '$1 == 1 { print $4 }' "$work/runs" | median)
ir_spread=$(sort -g "$work/zmp.ir" | sed -n '1p;$p' | paste -sd- -)
base_ir_spread=$(sort -g "$work/baseline.ir" | sed -n '1p;$p' | paste -sd- -)

echo "launcher cost: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "children: LANG=$lang${userns:+, in a new user namespace}; engine arguments: ${engine_args[*]}"
echo "instructions: median of $callgrind_runs callgrind runs each (zmp $ir_spread, baseline $base_ir_spread);" \
     "wall time and peak RSS: medians of $runs alternating runs each"
awk -v zi="$zmp_ir" -v bi="$base_ir" -v zt="$zmp_ns" -v bt="$base_ns" -v zr="$zmp_rss" -v br="$base_rss" 'BEGIN {
    printf "%-24s %14s %14s %8s\n", "metric", "zmp", "baseline", "ratio"
    printf "%-24s %14d %14d %8.3f\n", "instructions (Ir)", zi, bi, zi / bi
    printf "%-24s %14.1f %14.1f %8.3f\n", "wall time (us)", zt / 1000, bt / 1000, zt / bt
    printf "%-24s %14d %14d %8.3f\n", "peak RSS (KiB)", zr, br, zr / br
}'
