#!/usr/bin/env python3
"""Makes a FLAC file whose tags carry a title and a front cover: a red
square, 64 by 64 pixels (made by videotestsrc and pngenc); and, when
given, an artist, an album and a track number.

    covered_flac.py OUTPUT TITLE [ARTIST ALBUM TRACK]"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstTag", "1.0")
from gi.repository import GObject, Gst, GstTag  # noqa: E402


def run(description, setup=None):
    pipeline = Gst.parse_launch(description)
    if setup is not None:
        setup(pipeline)
    pipeline.set_state(Gst.State.PLAYING)
    bus = pipeline.get_bus()
    message = bus.timed_pop_filtered(Gst.CLOCK_TIME_NONE, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    return message is not None and message.type == Gst.MessageType.EOS


def main(output, title, artist=None, album=None, track=None):
    Gst.init(None)
    png = []

    def keep(sink):
        sample = sink.emit("pull-sample")
        buffer = sample.get_buffer()
        png.append(buffer.extract_dup(0, buffer.get_size()))
        return Gst.FlowReturn.OK

    def pick(pipeline):
        sink = pipeline.get_by_name("png")
        sink.set_property("emit-signals", True)
        sink.connect("new-sample", keep)

    if not run("videotestsrc num-buffers=1 pattern=red ! video/x-raw,width=64,height=64 ! pngenc "
               "! appsink name=png sync=false", pick) or not png:
        return 1
    cover = GstTag.tag_image_data_to_image_sample(png[0], GstTag.TagImageType.FRONT_COVER)
    tags = Gst.TagList.new_empty()
    tags.add_value(Gst.TagMergeMode.REPLACE, Gst.TAG_IMAGE, cover)
    tags.add_value(Gst.TagMergeMode.REPLACE, Gst.TAG_TITLE, title)
    if artist is not None:
        tags.add_value(Gst.TagMergeMode.REPLACE, Gst.TAG_ARTIST, artist)
        tags.add_value(Gst.TagMergeMode.REPLACE, Gst.TAG_ALBUM, album)
        number = GObject.Value(GObject.TYPE_UINT, int(track))
        tags.add_value(Gst.TagMergeMode.REPLACE, Gst.TAG_TRACK_NUMBER, number)

    def tag(pipeline):
        pipeline.get_by_name("encoder").merge_tags(tags, Gst.TagMergeMode.REPLACE)

    ok = run(f"audiotestsrc num-buffers=430 ! audioconvert ! flacenc name=encoder ! filesink location={output}", tag)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
