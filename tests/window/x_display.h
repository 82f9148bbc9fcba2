#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace vestral::window_test {

// A top-level window that the X server shows, where it is on the screen.
struct XTopLevel {
    unsigned long id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // The window it is a dialog of, or 0.
    unsigned long transient_for = 0;
};

// A connection to the test's X server, for what a user does there: find a
// window by its title, click, press keys. Input goes through the XTEST
// extension, so the program sees it as real input.
class XDisplay {
public:
    explicit XDisplay(const std::string& name);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // The viewable top-level window titled `title`, if there is one.
    std::optional<XTopLevel> find(const std::string& title) const;
    // Every viewable top-level window titled `title`.
    std::vector<XTopLevel> find_all(const std::string& title) const;
    // The top-level window that holds the input focus, or 0.
    unsigned long focused() const;
    // Takes the focus from every window.
    void unfocus() const;
    // What a window manager sends when the user closes the window (its
    // close button, Alt+F4).
    void ask_to_close(const XTopLevel& window) const;
    // The share of the window's pixels (every fourth) that are light: each
    // of red, green and blue at 200 or more.
    double light_share(const XTopLevel& window) const;
    // How many distinct pixel values the window shows, sampled every fourth
    // pixel and counted up to `most`: one means a blank picture.
    std::size_t distinct_colours(const XTopLevel& window, std::size_t most = 16) const;
    // A left click at a point of the screen.
    void click(int x, int y) const;
    // Keys pressed and released in `window`, which gets the focus first:
    // Escape, Return, Ctrl+L, or the printable ASCII text typed.
    enum class Key { Escape, Return, ControlL, Left };
    void press(const XTopLevel& window, Key key) const;
    void type(const XTopLevel& window, const std::string& text) const;

private:
    Display* m_display = nullptr;
};

}  // namespace vestral::window_test
