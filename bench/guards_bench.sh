#!/usr/bin/env bash
# Runs each benchmark of guards_bench in a process of its own with
# --benchmark_repetitions, alternating between them for several rounds (odd
# rounds in reverse order), and prints the median CPU time per call of every
# benchmark; then runs it once under callgrind for the exact instructions
# per call; then the ratios of each guarded call to glibc's function and to
# the sum of the steps the guards prescribe for it, by time and by
# instructions.
#
#   bench/guards_bench.sh [BUILD_DIR]
# Environment: ROUNDS (default 11), REPETITIONS (default 3), MIN_TIME
# (seconds per repetition, default 0.1), BENCH_LANG (LANG, default
# C.UTF-8), CALLGRIND=0 to leave out the instruction counts.
#
# Times are per-thread CPU time, which leaves out the time the shared
# machine gives to others. A time is the median over rounds of the
# per-round medians; a time ratio is the median over rounds of the
# per-round ratios, both terms measured moments apart. In a process of its
# own, no benchmark finds the guard switch turned on by another.
# Instructions per call: the measured function's inclusive Ir over its
# calls (every benchmark calls one measured function; see guards_bench.cpp).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/bench}
bench=$build/bench/guards_bench
rounds=${ROUNDS:-11}
repetitions=${REPETITIONS:-3}
min_time=${MIN_TIME:-0.1}
lang=${BENCH_LANG:-C.UTF-8}
[ -x "$bench" ] || { echo "guards_bench.sh: $bench is missing; build the benchmarks first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

benchmarks=$("$bench" --benchmark_list_tests=true)
[ -n "$benchmarks" ] || { echo "guards_bench.sh: $bench lists no benchmark" >&2; exit 1; }
: >"$work/times"
for ((r = 0; r < rounds; ++r)); do
    if ((r % 2 == 0)); then order=$benchmarks; else order=$(tac <<<"$benchmarks"); fi
    for name in $order; do
        if ! env LANG="$lang" "$bench" --benchmark_filter="^$name\$" --benchmark_repetitions="$repetitions" \
                --benchmark_min_time="$min_time" --benchmark_out="$work/one.csv" \
                --benchmark_out_format=csv >/dev/null 2>"$work/stderr"; then
            cat "$work/stderr" >&2
            exit 1
        fi
        # Rows of single repetitions: "name",iterations,real_time,cpu_time,unit,...,error_occurred,...
        awk -F, -v round="$r" '
            /^"/ {
                name = $1; gsub(/"/, "", name)
                if (name ~ /_(mean|median|stddev|cv)$/) next
                if ($9 == "true") { print "guards_bench.sh: " name " failed: " $10 > "/dev/stderr"; exit 1 }
                if ($5 != "ns") { print "guards_bench.sh: unexpected unit " $5 > "/dev/stderr"; exit 1 }
                print "time", round, name, $4
            }' "$work/one.csv" >>"$work/times"
    done
done
context=$(grep -E '^(Run on|Load Average)' "$work/stderr" | paste -sd';' -)

: >"$work/instructions"
if [ "${CALLGRIND:-1}" != 0 ]; then
    command -v valgrind >/dev/null || { echo "guards_bench.sh: valgrind is missing (CALLGRIND=0 to skip)" >&2; exit 1; }
    env LANG="$lang" valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
        "$bench" --benchmark_min_time=0.02 >/dev/null 2>"$work/valgrind.log" \
        || { cat "$work/valgrind.log" >&2; exit 1; }
    callgrind_annotate --inclusive=yes --tree=caller "$work/callgrind.out" >"$work/tree" 2>/dev/null
    # A block: the callers ("<", with call counts), the function ("*"), the callees.
    awk '
        /^[[:space:]]*$/ { calls = 0; next }
        /^ *[0-9,]+ \([ 0-9.]+%\)  < / {
            if (match($0, /\([0-9,]+x\)/)) { c = substr($0, RSTART + 1, RLENGTH - 3); gsub(/,/, "", c); calls += c }
            next
        }
        /^ *[0-9,]+ \([ 0-9.]+%\)  \* .*::measured_[a-z_]+\(\) \[/ {
            cost = $1; gsub(/,/, "", cost)
            match($0, /measured_[a-z_]+\(\)/); name = substr($0, RSTART + 9, RLENGTH - 11)
            if (calls > 0) printf "ir %s %.1f\n", name, cost / calls
        }' "$work/tree" >"$work/instructions"
fi

echo "guards: $(date -u '+%Y-%m-%d %H:%M UTC'); $context; LANG=$lang"
cat "$work/times" "$work/instructions" | awk -v rounds="$rounds" -v repetitions="$repetitions" '
    function sorted(list, v,    n, i, j, t) {
        n = split(list, v, " ")
        for (i = 2; i <= n; ++i)
            for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n
    }
    function median(list,    n, v) {
        n = sorted(list, v)
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    $1 == "time" { samples[$2, $3] = samples[$2, $3] " " $4; names[$3] = 1 }
    $1 == "ir" { ir[$2] = $3 }
    END {
        for (name in names) {
            list = ""
            for (r = 0; r < rounds; ++r) {
                m[r, name] = median(samples[r, name])
                list = list " " m[r, name]
            }
            time[name] = median(list)
        }
        order = "glibc_setenv next_definition_lookup guarded_setenv_passed_on glibc_strerror " \
                "stack_capture locked_rand_r glibc_rand guarded_rand guarded_setenv_blocked guarded_strerror_blocked"
        n = split(order, ordered, " ")
        printf "per call: CPU time (median of %d rounds x %d repetitions), instructions (callgrind)\n", rounds, repetitions
        for (i = 1; i <= n; ++i)
            printf "  %-28s %10.1f ns %10s Ir\n", ordered[i], time[ordered[i]],
                   ordered[i] in ir ? sprintf("%.0f", ir[ordered[i]]) : "-"

        # guarded call | baseline terms (summed) | goal
        ratio[1] = "guarded_rand|glibc_rand|"
        ratio[2] = "guarded_rand|stack_capture locked_rand_r|1.1"
        ratio[3] = "guarded_setenv_passed_on|glibc_setenv|"
        ratio[4] = "guarded_setenv_passed_on|next_definition_lookup glibc_setenv|1.1"
        ratio[5] = "guarded_setenv_blocked|glibc_setenv|"
        ratio[6] = "guarded_setenv_blocked|stack_capture|1.1"
        ratio[7] = "guarded_strerror_blocked|glibc_strerror|"
        ratio[8] = "guarded_strerror_blocked|stack_capture|1.1"
        printf "\n%-25s %-37s %9s %9s %7s %13s %8s %8s %7s %5s\n", "guarded", "baseline",
               "ns", "base ns", "ratio", "(range)", "Ir", "base Ir", "ratio", "goal"
        for (k = 1; k <= 8; ++k) {
            split(ratio[k], part, "|")
            t = split(part[2], terms, " ")
            list = ""
            for (r = 0; r < rounds; ++r) {
                sum = 0
                for (i = 1; i <= t; ++i) sum += m[r, terms[i]]
                list = list " " m[r, part[1]] / sum
            }
            base = 0; base_ir = 0
            for (i = 1; i <= t; ++i) { base += time[terms[i]]; base_ir += ir[terms[i]] }
            label = part[2]; gsub(/ /, " + ", label)
            if (part[1] in ir && base_ir > 0)
                irs = sprintf("%8.0f %8.0f %7.3f", ir[part[1]], base_ir, ir[part[1]] / base_ir)
            else
                irs = sprintf("%8s %8s %7s", "-", "-", "-")
            n = sorted(list, v)
            range = sprintf("(%.2f-%.2f)", v[1], v[n])
            printf "%-25s %-37s %9.1f %9.1f %7.3f %13s %s %5s\n", part[1], label, time[part[1]], base,
                   median(list), range, irs, part[3] == "" ? "-" : "<=" part[3]
        }
    }'
