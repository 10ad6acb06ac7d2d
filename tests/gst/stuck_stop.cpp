/* Loaded into zmp by a test (LD_PRELOAD): the pipeline named "player"
 * never comes back from being set to NULL, as playbin does when it
 * deadlocks while stopping. Every other state change is GStreamer's own. */
#include <dlfcn.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cstring>

extern "C" __attribute__((visibility("default"))) GstStateChangeReturn gst_element_set_state(GstElement *element,
                                                                                            GstState state)
{
    using set_state_function = GstStateChangeReturn (*)(GstElement *, GstState);
    static auto real = reinterpret_cast<set_state_function>(dlsym(RTLD_NEXT, "gst_element_set_state"));
    if (state == GST_STATE_NULL && GST_IS_PIPELINE(element) && std::strcmp(GST_OBJECT_NAME(element), "player") == 0)
        for (;;)
            (void) pause();
    return real(element, state);
}
