#!/bin/sh
# Whole runs of zmp with the stand-in engine under valgrind's memcheck: no
# memory errors and no definitely lost bytes on the main paths of a run.
# Usage: memcheck.sh ZMP STANDIN_DIRECTORY
set -u
zmp=$1
export LD_LIBRARY_PATH=$2
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
: > present.ogg
failed=0

# zmp refuses root: as root, run it in a new user namespace.
as_user() { if [ "$(id -u)" -eq 0 ]; then unshare --user "$@"; else "$@"; fi; }

# check NAME EXPECTED_STATUS ARGUMENTS...  (standard input from $input)
check() {
    name=$1 expected=$2
    shift 2
    as_user valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
        --errors-for-leak-kinds=definite --log-file="$work/valgrind.log" \
        "$zmp" "$@" <"$input" >/dev/null 2>"$work/stderr.txt"
    status=$?
    if [ "$status" -ne "$expected" ] || [ -s "$work/valgrind.log" ]; then
        echo "FAIL: $name: status $status (expected $expected)"
        cat "$work/valgrind.log"
        failed=1
    else
        echo "ok: $name"
    fi
}

input=/dev/null
check "engine asks to end the run" 0 --default-intf=silent --exit-after=0
check "playlist played to its end" 0 --default-intf=silent --item-duration=0 --play-and-exit present.ogg missing.ogg
check "engine cannot be created" 1 --fail-new
check "default interface fails" 1 --fail-default-intf
check "help" 0 --help
check "guarded calls from an engine thread" 0 --default-intf=silent --item-duration=0.2 --play-and-exit \
    --call-guards=libc present.ogg
printf 'status\nnext\nquit\n' > commands.txt
input=commands.txt
check "console through a pipe" 0 --default-intf=console present.ogg present.ogg
exit $failed
