# Helpers the benchmark scripts share; sourced, not run.
# shellcheck shell=bash disable=SC2034 # bus_pid and bus_address are for the caller

# The median of the numbers on standard input, one a line; fails on none.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Starts a session bus of the benchmark's own, listening in FOLDER, and
# sets bus_pid and bus_address. It takes clients that authenticate as its
# own user and anonymous ones, so that a zmp in a user namespace of its own
# reaches a bus started outside it.
start_private_bus() { # FOLDER NAME-FOR-MESSAGES
    cat > "$1/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$1/bus</listen>
  <auth>EXTERNAL</auth>
  <auth>ANONYMOUS</auth>
  <allow_anonymous/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    command -v dbus-daemon >/dev/null || { echo "$2: dbus-daemon is missing (dbus)" >&2; exit 1; }
    dbus-daemon --config-file="$1/bus.conf" --nofork --print-address=1 > "$1/bus.address" 2> "$1/bus.errors" &
    bus_pid=$!
    local i
    for ((i = 0; i < 500; i++)); do
        [ -s "$1/bus.address" ] && break
        sleep 0.01
    done
    [ -s "$1/bus.address" ] || { echo "$2: the private bus did not start:" >&2; cat "$1/bus.errors" >&2; exit 1; }
    bus_address=$(head -n 1 "$1/bus.address")
}
