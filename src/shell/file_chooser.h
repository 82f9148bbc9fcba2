#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

enum class Selection { One, Many };

// One choice of the chooser's file-type list: files whose type is one of
// `mime_types` or whose name matches one of `patterns`.
struct ChooserFilter {
    std::string name;
    std::vector<std::string> mime_types;
    std::vector<std::string> patterns;

    bool operator==(const ChooserFilter&) const = default;
};

// What the chooser for a page's file field shows: its title, and the file
// types to pick from, the field's own first and all files last. A field that
// accepts anything gets no list.
struct ChooserLayout {
    std::string title;
    std::vector<ChooserFilter> filters;
};

// `accept` holds the field's accepted types as a page writes them: file name
// extensions (".json") and media types, wildcards included ("image/*").
ChooserLayout file_chooser_layout(const std::vector<std::string>& accept, Selection selection);

// Answers the page's file fields with a modal chooser of `window` laid out
// by file_chooser_layout, opening in the folder of the last file chosen.
void handle_file_choosers(WebKitWebView* view, GtkWindow* window);

}  // namespace shell
