#include "window/x_display.h"

#include <stdexcept>

// Last: Xlib defines macros such as Status and None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vestral::window_test {

XDisplay::XDisplay(const std::string& name) : m_display(XOpenDisplay(name.c_str()))
{
    if (m_display == nullptr) {
        throw std::runtime_error("cannot open the X display " + name);
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(m_display, &event, &error, &major, &minor)) {
        XCloseDisplay(m_display);
        throw std::runtime_error("the X server has no XTEST extension");
    }
}

XDisplay::~XDisplay()
{
    XCloseDisplay(m_display);
}

std::optional<XTopLevel> XDisplay::find(const std::string& title) const
{
    const Atom net_wm_name = XInternAtom(m_display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    Window root = DefaultRootWindow(m_display), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<XTopLevel> found;
    if (XQueryTree(m_display, root, &root, &parent, &children, &count) == 0) {
        return found;
    }
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* name = nullptr;
        if (XGetWindowProperty(m_display, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items,
                               &after, &name) != Success ||
            name == nullptr) {
            continue;
        }
        const bool named = std::string(reinterpret_cast<char*>(name), items) == title;
        XFree(name);
        XWindowAttributes attributes{};
        if (!named || XGetWindowAttributes(m_display, children[i], &attributes) == 0 ||
            attributes.map_state != IsViewable) {
            continue;
        }
        Window owner = 0;
        XGetTransientForHint(m_display, children[i], &owner);
        found = XTopLevel{.id = children[i],
                          .x = attributes.x,
                          .y = attributes.y,
                          .width = attributes.width,
                          .height = attributes.height,
                          .transient_for = owner};
    }
    XFree(children);
    return found;
}

void XDisplay::click(int x, int y) const
{
    XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    XSync(m_display, False);
}

void XDisplay::press_escape(const XTopLevel& window) const
{
    // Without a window manager nobody hands out the focus.
    XSetInputFocus(m_display, window.id, RevertToPointerRoot, CurrentTime);
    const KeyCode escape = XKeysymToKeycode(m_display, XK_Escape);
    XTestFakeKeyEvent(m_display, escape, True, CurrentTime);
    XTestFakeKeyEvent(m_display, escape, False, CurrentTime);
    XSync(m_display, False);
}

}  // namespace vestral::window_test
