/*
 * Wraps one X display connection for window tests: it opens a named display that must offer the
 * XTEST extension, finds viewable top-level windows by their UTF-8 `_NET_WM_NAME`, reads and
 * clears keyboard focus, samples window pixels, and injects mouse clicks and key presses. All of
 * these go through the single `m_display` connection opened by the constructor and closed by the
 * destructor. The methods that send input or change focus end with `XSync`, so the server has
 * handled the requests before the method returns and a later query sees their effect.
 */
#include "window/x_display.h"

#include <set>
#include <stdexcept>

// Last: Xlib defines macros such as Status and None.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vestral::window_test {

// A throwing constructor never runs the destructor, so the XTEST failure path closes the
// connection itself before throwing.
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
    auto all = find_all(title);
    if (all.empty()) {
        return std::nullopt;
    }
    // The first match in the order `XQueryTree` lists the root's children.
    return all.front();
}

// Only direct children of the root are examined, so a title set on a nested window is not found.
std::vector<XTopLevel> XDisplay::find_all(const std::string& title) const
{
    const Atom net_wm_name = XInternAtom(m_display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    Window root = DefaultRootWindow(m_display), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<XTopLevel> found;
    // A failed query returns an empty list before `children` is allocated, so nothing needs
    // freeing.
    if (XQueryTree(m_display, root, &root, &parent, &children, &count) == 0) {
        return found;
    }
    for (unsigned i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* name = nullptr;
        // Reads at most 1024 32-bit units (4096 bytes) of the title; a failed read or missing data
        // skips the window.
        if (XGetWindowProperty(m_display, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items,
                               &after, &name) != Success ||
            name == nullptr) {
            continue;
        }
        // The title is compared over `items` bytes rather than up to a terminator, and freed
        // before the visibility check so the `continue` below cannot leak it.
        const bool named = std::string(reinterpret_cast<char*>(name), items) == title;
        XFree(name);
        XWindowAttributes attributes{};
        // Unmapped windows, and mapped windows with an unmapped ancestor, are not `IsViewable` and
        // are skipped.
        if (!named || XGetWindowAttributes(m_display, children[i], &attributes) == 0 ||
            attributes.map_state != IsViewable) {
            continue;
        }
        Window owner = 0;
        // The call's status is ignored; `owner` is set to 0 before it.
        XGetTransientForHint(m_display, children[i], &owner);
        found.push_back(XTopLevel{.id = children[i],
                                  .x = attributes.x,
                                  .y = attributes.y,
                                  .width = attributes.width,
                                  .height = attributes.height,
                                  .transient_for = owner});
    }
    XFree(children);
    return found;
}

unsigned long XDisplay::focused() const
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_display, &focus, &revert);
    // Walk up to the child of the root: the top-level window.
    const Window root = DefaultRootWindow(m_display);
    // Example: focus on window W inside frame F, whose parent is the root, yields F. `None`,
    // `PointerRoot` and the root itself end the loop and return 0.
    while (focus != None && focus != PointerRoot && focus != root) {
        Window found_root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(m_display, focus, &found_root, &parent, &children, &count) == 0) {
            // Any query failure while walking up reports no focused window.
            return 0;
        }
        XFree(children);
        if (parent == root) {
            return focus;
        }
        focus = parent;
    }
    return 0;
}

void XDisplay::unfocus() const
{
    // `PointerRoot` makes keyboard input follow the pointer, so afterwards `focused` returns 0.
    XSetInputFocus(m_display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(m_display, False);
}

void XDisplay::ask_to_close(const XTopLevel& window) const
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.id;
    // `WM_PROTOCOLS` with `WM_DELETE_WINDOW` only asks; the window's client decides whether to
    // close.
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(m_display, window.id, False, NoEventMask, &event);
    XSync(m_display, False);
}

double XDisplay::light_share(const XTopLevel& window) const
{
    XImage* image = XGetImage(m_display, window.id, 0, 0, static_cast<unsigned>(window.width),
                              static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return 0.0;
    }
    std::size_t light = 0, all = 0;
    // Only every fourth pixel in each direction is sampled: a 100×100 window gives 25×25 = 625
    // samples.
    for (int y = 0; y < window.height; y += 4) {
        for (int x = 0; x < window.width; x += 4) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // These shifts give 8-bit channels only when the masks are 0xff0000, 0xff00 and 0xff.
            const unsigned long red = (pixel & image->red_mask) >> 16;
            const unsigned long green = (pixel & image->green_mask) >> 8;
            const unsigned long blue = pixel & image->blue_mask;
            // A sample counts as light only when all three channels are at least 200.
            light += red >= 200 && green >= 200 && blue >= 200 ? 1 : 0;
            ++all;
        }
    }
    XDestroyImage(image);
    // No samples happen when the width or height is zero or less, which returns 0.0 instead of
    // dividing by zero.
    return all == 0 ? 0.0 : static_cast<double>(light) / static_cast<double>(all);
}

std::size_t XDisplay::distinct_colours(const XTopLevel& window, std::size_t most) const
{
    XImage* image = XGetImage(m_display, window.id, 0, 0, static_cast<unsigned>(window.width),
                              static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return 0;
    }
    std::set<unsigned long> colours;
    // Sampling stops once `most` distinct raw pixel values are seen, so the result never exceeds
    // `most`, and `most` of 0 returns 0 immediately.
    for (int y = 0; y < window.height && colours.size() < most; y += 4) {
        for (int x = 0; x < window.width && colours.size() < most; x += 4) {
            colours.insert(XGetPixel(image, x, y));
        }
    }
    XDestroyImage(image);
    return colours.size();
}

void XDisplay::click(int x, int y) const
{
    // Screen -1 selects the current screen, and the position is relative to its root.
    XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    XSync(m_display, False);
}

namespace {

void tap(Display* display, unsigned long keysym, bool shifted, bool control)
{
    const KeyCode key = XKeysymToKeycode(display, keysym);
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
    // Modifiers go down before the key and come up after it, in reverse order.
    if (shifted) {
        XTestFakeKeyEvent(display, shift, True, CurrentTime);
    }
    if (control) {
        XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
    }
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    if (control) {
        XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
    }
    if (shifted) {
        XTestFakeKeyEvent(display, shift, False, CurrentTime);
    }
}

// Without a window manager nobody hands out the focus.
void focus(Display* display, const XTopLevel& window)
{
    // No sync here; each caller syncs after sending its key events.
    XSetInputFocus(display, window.id, RevertToPointerRoot, CurrentTime);
}

}  // namespace

void XDisplay::press(const XTopLevel& window, Key key) const
{
    focus(m_display, window);
    switch (key) {
    case Key::Escape:
        tap(m_display, XK_Escape, false, false);
        break;
    case Key::Return:
        tap(m_display, XK_Return, false, false);
        break;
    case Key::ControlL:
        // Sends Control with lowercase `l`, no Shift.
        tap(m_display, XK_l, false, true);
        break;
    case Key::Left:
        tap(m_display, XK_Left, false, false);
        break;
    }
    XSync(m_display, False);
}

void XDisplay::type(const XTopLevel& window, const std::string& text) const
{
    focus(m_display, window);
    for (const unsigned char c : text) {
        // A printable ASCII character is its own key symbol; the symbols
        // on a key's second level need Shift.
        const unsigned long keysym = c;
        // A character with no keycode throws, but the characters before it have already been
        // typed.
        const KeyCode key = XKeysymToKeycode(m_display, keysym);
        if (key == 0) {
            throw std::runtime_error(std::string("no key types ") + static_cast<char>(c));
        }
        // Shift is added when the key's first-level symbol differs from the wanted one, for
        // example when `!` shares a key whose first level is `1`.
        tap(m_display, keysym, XkbKeycodeToKeysym(m_display, key, 0, 0) != keysym, false);
    }
    XSync(m_display, False);
}

}  // namespace vestral::window_test
