/* The audio output chosen from what the system shows, without opening
 * every sound system in turn: playbin's default sink tries them all, and
 * on a machine with none each attempt writes its own complaints (and
 * makes calls that zmp's guards report). */
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "engine.h"

namespace {

/* A PulseAudio (or PipeWire's PulseAudio) server: named by PULSE_SERVER,
 * or listening on the user's socket. */
bool sound_server_present()
{
    const char *server = getenv("PULSE_SERVER");
    if (server != nullptr && server[0] != '\0')
        return true;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return false;
    gchar *socket_path = g_build_filename(runtime, "pulse", "native", nullptr);
    struct stat status;
    bool present = stat(socket_path, &status) == 0 && S_ISSOCK(status.st_mode);
    g_free(socket_path);
    return present;
}

/* An ALSA playback device: /dev/snd/pcmC<card>D<device>p. */
bool playback_device_present()
{
    DIR *folder = opendir("/dev/snd");
    if (folder == nullptr)
        return false;
    bool present = false;
    while (const dirent *entry = readdir(folder)) {
        const char *name = entry->d_name;
        if (std::strncmp(name, "pcmC", 4) == 0 && std::strchr(name, 'D') != nullptr
            && name[std::strlen(name) - 1] == 'p') {
            present = true;
            break;
        }
    }
    (void) closedir(folder);
    return present;
}

} // namespace

GstElement *choose_audio_sink()
{
    bool server = sound_server_present();
    if (server)
        if (GstElement *sink = gst_element_factory_make("pulsesink", "audio-sink"))
            return sink;
    bool device = playback_device_present();
    if (device)
        if (GstElement *sink = gst_element_factory_make("alsasink", "audio-sink"))
            return sink;
    /* Something to play to, but not its sink (gstreamer1.0-alsa is a
     * package of its own): playbin looks further. */
    if (server || device)
        return nullptr;
    GstElement *sink = gst_element_factory_make("fakesink", "audio-sink");
    if (sink == nullptr)
        return nullptr;
    /* At the pace of real time, as a sound card would take it. */
    g_object_set(sink, "sync", TRUE, nullptr);
    say("no sound server or sound device: audio is discarded");
    return sink;
}
