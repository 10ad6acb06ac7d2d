/* Guard reports with the caller's stack, and the lookup of the next
 * definition of a guarded name.
 *
 * The dynamic loader's lock is taken by dladdr and dlsym, and a thread in
 * dlopen holds it while the new library's constructors run; such a
 * constructor may write to standard error or call a guarded function. So
 * nothing here waits for the loader lock while holding the stream lock:
 * frames are symbolised first, the stream lock is taken last. */
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "guards.h"

namespace {

constexpr int stack_depth = 5;
constexpr int first_shown_frame = 2; /* below: the report and the guarded function */
constexpr unsigned reports_per_function = 5;
constexpr int hex_digits = 2 * sizeof(void *);

/* One stack line, laid out as backtrace_symbols_fd writes it:
 * "file(symbol+0xoff)[0xaddr]\n", "file(+0xoff)[0xaddr]\n" or
 * "[0xaddr]\n". The texts point into the loader's own strings. */
struct stack_line {
    std::array<iovec, 9> parts;
    int count;
    char offset[hex_digits];
    char address[hex_digits];
};

/* Lower-case hexadecimal without leading zeros, right-aligned in buffer;
 * returns where it begins. */
char *format_hex(unsigned long value, char (&buffer)[hex_digits])
{
    char *p = buffer + hex_digits;
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    return p;
}

void add_part(stack_line &line, const char *text, std::size_t length)
{
    line.parts[line.count++] = iovec{const_cast<char *>(text), length};
}

void add_text(stack_line &line, std::string_view text)
{
    add_part(line, text.data(), text.size());
}

void add_hex(stack_line &line, unsigned long value, char (&buffer)[hex_digits])
{
    const char *digits = format_hex(value, buffer);
    add_part(line, digits, static_cast<std::size_t>(buffer + hex_digits - digits));
}

void describe_frame(void *address, stack_line &line)
{
    line.count = 0;
    Dl_info info;
    link_map *map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0
        && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
        add_part(line, info.dli_fname, std::strlen(info.dli_fname));
        if (info.dli_sname != nullptr || map->l_addr != 0) {
            add_text(line, "(");
            auto base = reinterpret_cast<unsigned long>(info.dli_saddr);
            if (info.dli_sname != nullptr)
                add_part(line, info.dli_sname, std::strlen(info.dli_sname));
            else
                base = map->l_addr; /* relative to the file, as the load bias */
            auto at = reinterpret_cast<unsigned long>(address);
            if (at >= base) {
                add_text(line, "+0x");
                add_hex(line, at - base, line.offset);
            } else {
                add_text(line, "-0x");
                add_hex(line, base - at, line.offset);
            }
            add_text(line, ")");
        }
    }
    add_text(line, "[0x");
    add_hex(line, reinterpret_cast<unsigned long>(address), line.address);
    add_text(line, "]\n");
}

bool is_xlib_name(const char *name)
{
    return std::strcmp(name, "XSetErrorHandler") == 0 || std::strcmp(name, "XSetIOErrorHandler") == 0;
}

/* A library loaded with RTLD_LOCAL may bring libX11 outside the global
 * scope, where RTLD_NEXT cannot see it; use it if it is there, but never
 * load it. */
void *lookup_in_loaded_xlib(const char *name)
{
    void *xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (xlib == nullptr)
        return nullptr;
    void *address = dlsym(xlib, name);
    (void) dlclose(xlib);
    return address;
}

} // namespace

void report_guarded_call(unsigned *counter, const char *level, const char *function,
                         const char *format, ...)
{
    /* A guarded call leaves errno as glibc's own would: writing the report
     * (to a full disk, a closed descriptor) must not change it. */
    int saved_errno = errno;
    std::array<void *, stack_depth> frames;
    int depth = backtrace(frames.data(), stack_depth);

    if (__atomic_load_n(counter, __ATOMIC_RELAXED) >= reports_per_function) {
        errno = saved_errno;
        return;
    }

    std::array<stack_line, stack_depth - first_shown_frame> lines;
    int shown = 0;
    for (int i = first_shown_frame; i < depth; ++i)
        describe_frame(frames[i], lines[shown++]);

    /* The counter is tested again under the stream lock, which orders the
     * reports; atomic accesses only because it is also read outside it. */
    flockfile(stderr);
    unsigned written = __atomic_load_n(counter, __ATOMIC_RELAXED);
    if (written < reports_per_function) {
        __atomic_store_n(counter, written + 1, __ATOMIC_RELAXED);
        std::fprintf(stderr, "%s: call to %s(", level, function);
        va_list arguments;
        va_start(arguments, format);
        std::vfprintf(stderr, format, arguments);
        va_end(arguments);
        std::fputs(")\n", stderr);
        std::fflush(stderr);
        for (int i = 0; i < shown; ++i) {
            /* A failed write to standard error has nowhere to be reported. */
            [[maybe_unused]] ssize_t result = writev(2, lines[i].parts.data(), lines[i].count);
        }
    }
    funlockfile(stderr);
    errno = saved_errno;
}

void *resolve_next_symbol(const char *name)
{
    /* The lookup must not leave its own errno to the caller of the
     * definition it finds, which may set none. */
    int saved_errno = errno;
    void *address = dlsym(RTLD_NEXT, name);
    if (address != nullptr) {
        errno = saved_errno;
        return address;
    }
    if (is_xlib_name(name)) {
        address = lookup_in_loaded_xlib(name);
        if (address != nullptr) {
            errno = saved_errno;
            return address;
        }
        (void) dlsym(RTLD_NEXT, name); /* so that dlerror speaks of this lookup */
    }
    const char *reason = dlerror();
    std::fprintf(stderr, "Cannot resolve symbol %s: %s\n", name, reason != nullptr ? reason : "unknown error");
    std::abort();
}
