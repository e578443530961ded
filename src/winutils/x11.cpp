// Raising a window on an X display. Without a window manager the window is
// mapped, raised and given the input focus directly; with one that supports
// _NET_ACTIVE_WINDOW the manager is asked to activate it as well.
#include "winutils/winutils.h"

#ifdef KIV_HAVE_X11

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <memory>

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Errors such as a window that vanished mid-search are expected, never fatal.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

std::optional<std::string> text_property(Display* dpy, Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 4096, False, type, &actual, &format, &n, &rest,
                           &data) != Success ||
        !data || actual == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    std::string out(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
}

bool matches(Display* dpy, Window w, const std::optional<std::string>& cls,
             const std::optional<std::string>& title) {
    if (cls) {
        XClassHint hint{};
        if (!XGetClassHint(dpy, w, &hint)) return false;
        bool same = hint.res_class && *cls == hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (!same) return false;
    }
    if (title) {
        Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
        auto name = text_property(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), utf8);
        if (!name) name = text_property(dpy, w, XA_WM_NAME, XA_STRING);
        if (!name || *name != *title) return false;
    }
    return true;
}

// The top-level window with the class and title: a child of the root, or
// under a window manager's frame one level below it.
Window find_window(Display* dpy, const std::optional<std::string>& cls,
                   const std::optional<std::string>& title) {
    Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &kids, &n)) return None;
    Window found = None;
    for (unsigned i = n; i-- > 0 && found == None;) {  // topmost first
        if (matches(dpy, kids[i], cls, title)) {
            found = kids[i];
            break;
        }
        Window* inner = nullptr;
        unsigned m = 0;
        Window r, p;
        if (XQueryTree(dpy, kids[i], &r, &p, &inner, &m)) {
            for (unsigned k = 0; k < m && found == None; ++k)
                if (matches(dpy, inner[k], cls, title)) found = inner[k];
            if (inner) XFree(inner);
        }
    }
    if (kids) XFree(kids);
    return found;
}

bool has_focus(Display* dpy, Window w) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    return focus == w;
}

bool viewable(Display* dpy, Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

void ask_manager(Display* dpy, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // a request from a pager-like tool: honoured without a timestamp
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

}  // namespace

bool winutils_force_foreground(const std::optional<std::string>& window_class,
                               const std::optional<std::string>& title) {
    DisplayPtr dpy(XOpenDisplay(nullptr));
    if (!dpy) return false;
    XSetErrorHandler(ignore_errors);
    Window w = find_window(dpy.get(), window_class, title);
    if (w == None) return false;
    if (has_focus(dpy.get(), w) && viewable(dpy.get(), w)) return true;
    ask_manager(dpy.get(), w);
    XMapRaised(dpy.get(), w);
    XSync(dpy.get(), False);
    // Focus can only go to a viewable window; mapping takes a round trip.
    for (int i = 0; i < 100 && !viewable(dpy.get(), w); ++i) poll(nullptr, 0, 10);
    XSetInputFocus(dpy.get(), w, RevertToParent, CurrentTime);
    XSync(dpy.get(), False);
    return has_focus(dpy.get(), w);
}

#else

bool winutils_force_foreground(const std::optional<std::string>&,
                               const std::optional<std::string>&) {
    return false;
}

#endif
