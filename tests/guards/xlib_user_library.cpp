/* A library that links libX11 itself; opened with RTLD_LOCAL, libX11 stays
 * outside the global scope while its Xlib calls still reach the guards. */
extern "C" {
using XErrorHandler = int (*)(void *, void *);
XErrorHandler XSetErrorHandler(XErrorHandler handler);

__attribute__((visibility("default"))) XErrorHandler install_error_handler_here(XErrorHandler handler)
{
    return XSetErrorHandler(handler);
}
}
