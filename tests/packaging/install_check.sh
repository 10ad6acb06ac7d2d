#!/bin/sh
# Installs the build into a staging folder and runs the installed zmp from
# there: it must find the installed engine through its relative run path,
# with no LD_LIBRARY_PATH. Also validates the desktop entry and the manual
# where their checkers are installed.
# Usage: install_check.sh BUILD_DIR
set -eu
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

DESTDIR=$stage cmake --install "$build" --prefix /opt/zmp >/dev/null
zmp=$stage/opt/zmp/bin/zmp
[ -x "$zmp" ] || { echo "FAIL: no installed zmp"; exit 1; }

runpath=$(readelf -d "$zmp" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
case $runpath in
    '$ORIGIN/'*) ;;
    *) fail "RUNPATH is '$runpath', not relative to the executable" ;;
esac

# zmp refuses root: as root, run it in a new user namespace.
as_user() { if [ "$(id -u)" -eq 0 ]; then unshare --user "$@"; else "$@"; fi; }
if ! version=$(unset LD_LIBRARY_PATH; as_user "$zmp" --version 2>&1); then
    fail "installed zmp --version failed: $version"
fi
case $version in
    *"revision"*) ;;
    *) fail "installed zmp --version printed: $version" ;;
esac

share=$stage/opt/zmp/share
[ -f "$share/applications/org.Zorbatek.ZMP.desktop" ] || fail "desktop entry not installed"
[ -f "$share/icons/hicolor/scalable/apps/orustreamplayer.svg" ] || fail "icon not installed"
[ -f "$share/man/man1/zmp.1.gz" ] || fail "manual not installed, compressed"
[ -f "$share/doc/zmp/copyright" ] || fail "copyright not installed"
[ -f "$share/doc/zmp/changelog.Debian.gz" ] || fail "changelog not installed"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$share/applications/org.Zorbatek.ZMP.desktop" || fail "desktop entry invalid"
fi
if command -v mandoc >/dev/null; then
    mandoc -T lint -W warning "$share/man/man1/zmp.1.gz" || fail "manual has lint warnings"
fi

[ $failed -eq 0 ] && echo "installed zmp runs from $stage/opt/zmp with its engine"
exit $failed
