#!/bin/sh
# Checks what the built zmp carries: it needs nothing but the engine and
# libc, it exports exactly the guarded functions, and the developer
# credential is not in it in plain text.
# Usage: binary_checks.sh ZMP DEVELOPER_KEY_HEADER SANITIZERS
set -eu
export LC_ALL=C
zmp=$1 key_header=$2 sanitize=${3:-}
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if [ -z "$sanitize" ]; then
    needed=$(readelf -d "$zmp" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
    [ "$needed" = "libc.so.6 libmorvane.so.5 " ] || fail "NEEDED entries are: $needed"
fi

# Symbols the C runtime and the linker put in any executable; stderr is a
# copy relocation of libc's.
exports=$(nm -D --defined-only "$zmp" | awk '{print $3}' | sed 's/@.*//' \
    | grep -v -x -E '_IO_stdin_used|__bss_start|_edata|_end|_init|_fini|stderr|stdout|stdin' \
    | grep -v -E '^__(asan|ubsan|tsan|sanitizer|lsan)_' | sort | tr '\n' ' ')
expected="XSetErrorHandler XSetIOErrorHandler putenv rand setenv setlocale srand strerror unsetenv "
[ "$exports" = "$expected" ] || fail "exported: $exports"

key=$(sed -n 's/^inline constexpr char developer_key_plain\[\] = "\(.*\)";$/\1/p' "$key_header" \
    | sed 's/\\\(.\)/\1/g')
[ ${#key} -eq 55 ] || fail "could not read the developer key from $key_header"
if grep -q -F -a -- "$key" "$zmp"; then fail "the plain developer key is in $zmp"; fi
if strings -n 8 "$zmp" | grep -q -F -- "$(printf '%s' "$key" | cut -c1-12)"; then
    fail "strings shows the start of the developer key"
fi
# An optimiser that folds the unscrambling leaves the key in pieces, split
# by the instructions that store it, so no 8 consecutive characters of it
# may stand anywhere in what the program loads. The names of its own symbols
# and debug entries (credential_table, ...) spell words of a default key and
# are no secret, nor is the option name in front of the key: the check reads
# a copy without symbols or debug information (what the package ships), and
# skips windows that lie within the option name. Sanitizers keep the names of
# globals in what is loaded, so no global is named after a word of the key.
loaded=$(mktemp)
trap 'rm -f "$loaded"' EXIT
strip --strip-all -o "$loaded" "$zmp"
prefix=--oru-developer-key=
i=1
while [ $i -le $((${#key} - 7)) ]; do
    window=$(printf '%s' "$key" | cut -c$i-$((i + 7)))
    case $prefix in *"$window"*) i=$((i + 1)); continue ;; esac
    for offset in $(grep -o -b -a -F -- "$window" "$loaded" | cut -d: -f1); do
        fail "characters $i-$((i + 7)) of the developer key stand at byte $offset of the stripped $zmp"
    done
    i=$((i + 1))
done

[ $failed -eq 0 ] && echo "zmp: dependencies, exports and credential are as they should be"
exit $failed
