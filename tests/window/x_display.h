#pragma once

#include <cstddef>
#include <optional>
#include <string>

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
    // How many distinct pixel values the window shows, sampled every fourth
    // pixel and counted up to `most`: one means a blank picture.
    std::size_t distinct_colours(const XTopLevel& window, std::size_t most = 16) const;
    // A left click at a point of the screen.
    void click(int x, int y) const;
    // Keys pressed and released in `window`, which gets the focus first:
    // Escape, Return, Ctrl+L, or the printable ASCII text typed.
    enum class Key { Escape, Return, ControlL };
    void press(const XTopLevel& window, Key key) const;
    void type(const XTopLevel& window, const std::string& text) const;

private:
    Display* m_display = nullptr;
};

}  // namespace vestral::window_test
