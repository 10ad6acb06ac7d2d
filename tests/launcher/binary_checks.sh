#!/bin/sh
# Checks what the built zmp carries: it needs nothing but the engine and
# libc, it exports exactly the guarded functions, and the developer
# credential is not in it in plain text.
# Usage: binary_checks.sh ZMP DEVELOPER_KEY_HEADER SANITIZERS
set -eu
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

[ $failed -eq 0 ] && echo "zmp: dependencies, exports and credential are as they should be"
exit $failed
