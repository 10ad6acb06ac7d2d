/* A GStreamer sink of the gapless benchmark's own ("joinsink"), given to
 * zmp as its audio output: it renders on the clock like an audio sink,
 * writes every sample it gets to a file (so that the benchmark can compare
 * them with the items' samples: none lost, none repeated), and looks at
 * every join between buffers. Each time it goes down it writes its report
 * file again, one line that counts everything since it was made, however
 * often the pipeline was stopped in between:
 *   buffers=B frames=F media_ns=M wall_ns=W restarts=R gaps=G gap_ns=GN overlaps=O overlap_ns=ON
 * media_ns is the length of what it rendered, wall_ns the monotonic time
 * from the first buffer's rendering to the end of the last one's, so
 * wall_ns - media_ns is the time lost between items. A gap or overlap is a
 * buffer whose running time does not start where the one before it ended
 * (to within half a frame); a restart is the pipeline started again (the
 * sink brought up from READY after it had rendered something), which is
 * how an item that did not follow without a gap shows.
 * With the property seeks, it also appends a line to that file for the
 * first buffer it renders after each flush (a flushing seek):
 *   RENDER_NS POSITION_NS
 * the monotonic time (CLOCK_MONOTONIC, as other processes read it) it was
 * rendered at, and its position in the stream.
 * Properties: location (raw samples), report (the report file), seeks.
 * Loaded by GST_PLUGIN_PATH pointing at the folder of this module. */
#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>
#include <stdio.h>

typedef struct {
    GstBaseSink parent;
    char *location;
    char *report;
    char *seeks;
    gboolean flushed; /* the next buffer rendered is the first after a flush */
    FILE *samples;
    GstAudioInfo info;
    gboolean have_info;
    gboolean rendered_any;
    GstClockTime expected_running; /* where the next buffer should start */
    gint64 first_wall_ns, end_wall_ns;
    guint64 buffers, frames, media_ns, restarts, gaps, gap_ns, overlaps, overlap_ns;
} JoinSink;

typedef struct {
    GstBaseSinkClass parent_class;
} JoinSinkClass;

G_DEFINE_TYPE(JoinSink, join_sink, GST_TYPE_BASE_SINK)

enum { PROP_0, PROP_LOCATION, PROP_REPORT, PROP_SEEKS };

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format=(string)S16LE, layout=(string)interleaved, rate=[1, MAX], channels=[1, 8]"));

static void join_sink_report(JoinSink *self)
{
    if (self->report == NULL || !self->rendered_any)
        return;
    FILE *out = fopen(self->report, "w");
    if (out == NULL)
        return;
    fprintf(out,
            "buffers=%" G_GUINT64_FORMAT " frames=%" G_GUINT64_FORMAT " media_ns=%" G_GUINT64_FORMAT
            " wall_ns=%" G_GINT64_FORMAT " restarts=%" G_GUINT64_FORMAT " gaps=%" G_GUINT64_FORMAT
            " gap_ns=%" G_GUINT64_FORMAT " overlaps=%" G_GUINT64_FORMAT " overlap_ns=%" G_GUINT64_FORMAT "\n",
            self->buffers, self->frames, self->media_ns, self->end_wall_ns - self->first_wall_ns, self->restarts,
            self->gaps, self->gap_ns, self->overlaps, self->overlap_ns);
    fclose(out);
}

static gboolean join_sink_set_caps(GstBaseSink *sink, GstCaps *caps)
{
    JoinSink *self = (JoinSink *) sink;
    self->have_info = gst_audio_info_from_caps(&self->info, caps);
    return self->have_info;
}

static gboolean join_sink_start(GstBaseSink *sink)
{
    JoinSink *self = (JoinSink *) sink;
    /* Started again after rendering: the item after the last one rendered
     * did not follow without a stop. */
    if (self->rendered_any)
        ++self->restarts;
    self->expected_running = GST_CLOCK_TIME_NONE;
    if (self->samples == NULL && self->location != NULL)
        self->samples = fopen(self->location, "wb");
    return TRUE;
}

static GstFlowReturn join_sink_render(GstBaseSink *sink, GstBuffer *buffer)
{
    JoinSink *self = (JoinSink *) sink;
    if (!self->have_info || GST_AUDIO_INFO_BPF(&self->info) == 0)
        return GST_FLOW_NOT_NEGOTIATED;
    gint64 now = g_get_monotonic_time() * 1000;
    gsize size = gst_buffer_get_size(buffer);
    guint64 frames = size / (gsize) GST_AUDIO_INFO_BPF(&self->info);
    GstClockTime duration = gst_util_uint64_scale_int(frames, GST_SECOND, GST_AUDIO_INFO_RATE(&self->info));
    GstClockTime running = gst_segment_to_running_time(&sink->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    GstClockTime half_frame = GST_SECOND / (2 * (GstClockTime) GST_AUDIO_INFO_RATE(&self->info));
    if (GST_CLOCK_TIME_IS_VALID(running) && GST_CLOCK_TIME_IS_VALID(self->expected_running)) {
        if (running > self->expected_running + half_frame) {
            ++self->gaps;
            self->gap_ns += running - self->expected_running;
        } else if (running + half_frame < self->expected_running) {
            ++self->overlaps;
            self->overlap_ns += self->expected_running - running;
        }
    }
    if (GST_CLOCK_TIME_IS_VALID(running))
        self->expected_running = running + duration;
    if (self->flushed && self->seeks != NULL) {
        FILE *out = fopen(self->seeks, "a");
        if (out != NULL) {
            fprintf(out, "%" G_GINT64_FORMAT " %" G_GUINT64_FORMAT "\n", now,
                    (guint64) gst_segment_to_stream_time(&sink->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)));
            fclose(out);
        }
    }
    self->flushed = FALSE;
    if (!self->rendered_any)
        self->first_wall_ns = now;
    self->rendered_any = TRUE;
    self->end_wall_ns = now + (gint64) duration;
    ++self->buffers;
    self->frames += frames;
    self->media_ns += duration;
    if (self->samples != NULL) {
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            (void) fwrite(map.data, 1, map.size, self->samples);
            gst_buffer_unmap(buffer, &map);
        }
    }
    return GST_FLOW_OK;
}

static gboolean join_sink_event(GstBaseSink *sink, GstEvent *event)
{
    JoinSink *self = (JoinSink *) sink;
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && self->samples != NULL)
        fflush(self->samples);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        self->flushed = TRUE;
    return GST_BASE_SINK_CLASS(join_sink_parent_class)->event(sink, event);
}

static void join_sink_set_property(GObject *object, guint id, const GValue *value, GParamSpec *spec)
{
    JoinSink *self = (JoinSink *) object;
    switch (id) {
    case PROP_LOCATION:
        g_free(self->location);
        self->location = g_value_dup_string(value);
        break;
    case PROP_REPORT:
        g_free(self->report);
        self->report = g_value_dup_string(value);
        break;
    case PROP_SEEKS:
        g_free(self->seeks);
        self->seeks = g_value_dup_string(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

static void join_sink_get_property(GObject *object, guint id, GValue *value, GParamSpec *spec)
{
    JoinSink *self = (JoinSink *) object;
    switch (id) {
    case PROP_LOCATION:
        g_value_set_string(value, self->location);
        break;
    case PROP_REPORT:
        g_value_set_string(value, self->report);
        break;
    case PROP_SEEKS:
        g_value_set_string(value, self->seeks);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

static void join_sink_finalize(GObject *object)
{
    JoinSink *self = (JoinSink *) object;
    join_sink_report(self);
    if (self->samples != NULL)
        fclose(self->samples);
    g_free(self->location);
    g_free(self->report);
    g_free(self->seeks);
    G_OBJECT_CLASS(join_sink_parent_class)->finalize(object);
}

static GstStateChangeReturn join_sink_change_state(GstElement *element, GstStateChange transition)
{
    GstStateChangeReturn result = GST_ELEMENT_CLASS(join_sink_parent_class)->change_state(element, transition);
    /* Written as the pipeline goes down, which every ending of zmp does. */
    if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
        JoinSink *self = (JoinSink *) element;
        if (self->samples != NULL)
            fflush(self->samples);
        join_sink_report(self);
    }
    return result;
}

static void join_sink_class_init(JoinSinkClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass *sink_class = GST_BASE_SINK_CLASS(klass);
    object_class->set_property = join_sink_set_property;
    object_class->get_property = join_sink_get_property;
    object_class->finalize = join_sink_finalize;
    g_object_class_install_property(object_class, PROP_LOCATION,
                                    g_param_spec_string("location", "Location", "File for the raw samples", NULL,
                                                        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(object_class, PROP_REPORT,
                                    g_param_spec_string("report", "Report", "File the summary line is written to",
                                                        NULL, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(object_class, PROP_SEEKS,
                                    g_param_spec_string("seeks", "Seeks",
                                                        "File a line is appended to for the first buffer after a flush",
                                                        NULL, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
    gst_element_class_set_static_metadata(element_class, "Join sink", "Sink/Audio",
                                          "Renders audio on the clock and checks the joins between buffers",
                                          "zmp benchmarks");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    element_class->change_state = join_sink_change_state;
    sink_class->set_caps = join_sink_set_caps;
    sink_class->start = join_sink_start;
    sink_class->render = join_sink_render;
    sink_class->event = join_sink_event;
}

static void join_sink_init(JoinSink *self)
{
    gst_base_sink_set_sync(GST_BASE_SINK(self), TRUE);
    self->expected_running = GST_CLOCK_TIME_NONE;
}

static gboolean plugin_init(GstPlugin *plugin)
{
    return gst_element_register(plugin, "joinsink", GST_RANK_NONE, join_sink_get_type());
}

#define PACKAGE "zmp-bench"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, joinsink, "The gapless benchmark's sink", plugin_init,
                  "1.0", "Proprietary", PACKAGE, "Zorbatek")
