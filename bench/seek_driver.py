#!/usr/bin/python3
"""Seeks for seek_bench.sh, timed from the moment a seek is asked for to
the moment the join sink renders the first buffer after it (both read on
CLOCK_MONOTONIC; the sink appends "RENDER_NS POSITION_NS" to SEEKS).

  seek_driver.py zmp BUS_ADDRESS SEEKS COUNT
      asks the running zmp through MPRIS SetPosition on that bus
  seek_driver.py playbin URI SINK_DESCRIPTION SEEKS COUNT
      plays URI with a playbin of its own into the sink, with a main loop
      watching its bus as GStreamer applications have, and seeks it
      directly from that loop (gst_element_seek_simple, flushing and
      accurate, as zmp does)

Prints one line per seek: the latency in microseconds, how far the first
buffer is from the position asked for in milliseconds, and the two
monotonic times (asked, rendered) in nanoseconds."""
import os
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

# Positions across a long file, in seconds, none twice in a row.
POSITIONS = [31, 7, 44, 19, 52, 3, 38, 25, 49, 12]


def wait_for_line(path, count, deadline_s=10.0):
    """The count-th line of path once it is there."""
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            with open(path) as f:
                lines = f.read().splitlines()
            if len(lines) >= count:
                return lines[count - 1]
        except FileNotFoundError:
            pass
        time.sleep(0.0005)
    sys.exit(f"seek_driver: no buffer after seek {count} within {deadline_s} s")


def lines_in(path):
    try:
        with open(path) as f:
            return len(f.read().splitlines())
    except FileNotFoundError:
        return 0


def report(t0, line, target_s):
    render_ns, position_ns = (int(x) for x in line.split())
    print(f"{(render_ns - t0) / 1000:.1f} {(position_ns - target_s * 1e9) / 1e6:.1f} {t0} {render_ns}", flush=True)


def drive_zmp(address, seeks, count):
    # dbus-python (libdbus) writes a call on the calling thread, where
    # GDBus would hand it to a thread of its own first: less of the
    # client's own time in what is measured.
    import dbus

    bus = dbus.bus.BusConnection(address)
    player = bus.get_object("org.mpris.MediaPlayer2.zmp", "/org/mpris/MediaPlayer2")
    properties = dbus.Interface(player, "org.freedesktop.DBus.Properties")
    set_position = dbus.Interface(player, "org.mpris.MediaPlayer2.Player").get_dbus_method("SetPosition")

    def get(prop):
        return properties.Get("org.mpris.MediaPlayer2.Player", prop)

    end = time.monotonic() + 30
    while True:
        try:
            if get("PlaybackStatus") == "Playing" and get("Position") > 500_000:
                break
        except dbus.DBusException:
            pass
        if time.monotonic() > end:
            sys.exit("seek_driver: zmp did not start playing")
        time.sleep(0.01)
    track = dbus.ObjectPath(get("Metadata")["mpris:trackid"])
    for i in range(count):
        target = POSITIONS[i % len(POSITIONS)]
        position = dbus.Int64(target * 1_000_000)
        before = lines_in(seeks)
        t0 = time.monotonic_ns()
        set_position(track, position)
        report(t0, wait_for_line(seeks, before + 1), target)
        time.sleep(0.3)


def drive_playbin(uri, sink_description, seeks, count):
    """As a GStreamer application does it: a main loop that watches the
    pipeline's bus, and the seeks sent from that loop."""
    Gst.init(None)
    playbin = Gst.ElementFactory.make("playbin", None)
    playbin.set_property("uri", uri)
    playbin.set_property("audio-sink", Gst.parse_bin_from_description(sink_description, True))
    fake = Gst.ElementFactory.make("fakesink", None)
    fake.set_property("sync", True)
    playbin.set_property("video-sink", fake)
    loop = GLib.MainLoop()
    failure = []

    def on_message(_bus, message):
        if message.type == Gst.MessageType.ERROR:
            failure.append(message.parse_error()[0].message)
            loop.quit()
        return True

    bus = playbin.get_bus()
    bus.add_watch(GLib.PRIORITY_DEFAULT, on_message)
    flags = Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE
    state = {"seek": 0, "waiting": None, "since": time.monotonic()}

    def step():
        if state["waiting"] is not None:
            t0, target, before = state["waiting"]
            if lines_in(seeks) <= before:
                if time.monotonic() - state["since"] > 10:
                    failure.append(f"no buffer after seek {state['seek']}")
                    loop.quit()
                    return False
                return True
            with open(seeks) as f:
                report(t0, f.read().splitlines()[before], target)
            state["waiting"] = None
            state["seek"] += 1
            if state["seek"] == count:
                loop.quit()
                return False
            GLib.timeout_add(300, step)
            return False
        if state["seek"] == 0:
            ok, position = playbin.query_position(Gst.Format.TIME)
            if not ok or position <= 500_000_000:
                if time.monotonic() - state["since"] > 30:
                    failure.append("playbin did not start playing")
                    loop.quit()
                    return False
                return True
        target = POSITIONS[state["seek"] % len(POSITIONS)]
        before = lines_in(seeks)
        t0 = time.monotonic_ns()
        if not playbin.seek_simple(Gst.Format.TIME, flags, target * Gst.SECOND):
            failure.append("playbin refused a seek")
            loop.quit()
            return False
        state["waiting"] = (t0, target, before)
        state["since"] = time.monotonic()
        GLib.timeout_add(1, step)
        return False

    GLib.timeout_add(10, step)
    playbin.set_state(Gst.State.PLAYING)
    loop.run()
    playbin.set_state(Gst.State.NULL)
    if failure:
        sys.exit("seek_driver: " + failure[0])


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "zmp":
        drive_zmp(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif len(sys.argv) == 6 and sys.argv[1] == "playbin":
        drive_playbin(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        sys.exit(__doc__)
    os._exit(0)
