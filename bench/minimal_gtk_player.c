/* The baseline of the window's benchmarks: the least a GTK 3 program needs
 * to play a file into GStreamer's GTK video sink in a window of its own
 * (playbin, gtksink's widget in a GtkWindow, a fakesink for the sound as
 * zmp's --aout=null), ending at the end of the stream. Its window's class
 * is zmp-minimal-bench.
 *
 *   minimal_gtk_player URI */
#include <gst/gst.h>
#include <gtk/gtk.h>

static gboolean on_bus(GstBus *bus, GstMessage *message, gpointer data)
{
    (void) bus;
    (void) data;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS || GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    gtk_init(&argc, &argv);
    gst_init(&argc, &argv);
    gdk_set_program_class("zmp-minimal-bench");
    GstElement *playbin = gst_element_factory_make("playbin", NULL);
    GstElement *video = gst_element_factory_make("gtksink", NULL);
    GstElement *audio = gst_element_factory_make("fakesink", NULL);
    if (playbin == NULL || video == NULL || audio == NULL)
        return 1;
    g_object_set(audio, "sync", TRUE, NULL);
    g_object_set(playbin, "uri", argv[1], "video-sink", video, "audio-sink", audio, NULL);
    GtkWidget *widget = NULL;
    g_object_get(video, "widget", &widget, NULL);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 500);
    gtk_container_add(GTK_CONTAINER(window), widget);
    g_object_unref(widget);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    GstBus *bus = gst_element_get_bus(playbin);
    gst_bus_add_watch(bus, on_bus, NULL);
    gst_object_unref(bus);
    gst_element_set_state(playbin, GST_STATE_PLAYING);
    gtk_main();
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);
    return 0;
}
