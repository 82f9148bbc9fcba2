/*
 * Turns a page file field's accept list into a chooser layout of a title and filters, and answers
 * each WebKit "run-file-chooser" signal with a GTK native chooser built from that layout.
 * handle_file_choosers ties one heap-held shared_ptr of ChooserState to the view's signal, and
 * free_state deletes it when the handler goes. Each chooser shown gets an OpenChooser holding
 * references to the request, the chooser and that state; response_cb owns and deletes it once the
 * user answers. The state's last_folder is written by answer after an accepted selection and read
 * by the next show_chooser. Exceptions inside these callbacks are caught by guarded.
 */
#include "file_chooser.h"

#include "guard.h"

#include <gtk/gtk.h>
#include "glib_own/ptr.h"
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <utility>

namespace shell {
namespace {

constexpr const char* k_title_one = "Выберите файл";
constexpr const char* k_title_many = "Выберите файлы";
constexpr const char* k_all_files = "Все файлы";
constexpr const char* k_open = "_Открыть";
constexpr const char* k_cancel = "_Отмена";

// Media types of a whole kind, named as the user thinks of them.
struct MediaGroup {
    std::string_view type;
    std::string_view name;
};
// Only an exact whole-kind wildcard gets a group name here; "image/png" finds no entry and is
// listed as a kind instead.
constexpr MediaGroup k_groups[] = {
    {"image/*", "Изображения"}, {"audio/*", "Аудио"}, {"video/*", "Видео"}, {"text/*", "Текстовые файлы"}};

std::string lower(std::string_view text)
{
    std::string out(text);
    // The cast to unsigned char keeps bytes above 127 out of the negative range, which
    // std::tolower does not accept.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string upper(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// GTK 3 matches name patterns case-sensitively, and a field that accepts
// ".zip" takes "BUNDLE.ZIP" too, so every letter matches either case.
std::string pattern_for(std::string_view extension)
{
    // Example: ".zip" gives "*.[zZ][iI][pP]"; the dot and digits are copied as they are.
    std::string pattern = "*";
    for (const unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(c));
            pattern += static_cast<char>(std::toupper(c));
            pattern += ']';
        } else {
            pattern += static_cast<char>(c);
        }
    }
    return pattern;
}

template <class T>
void add_once(std::vector<T>& list, T value)
{
    // Keeps the first-seen order and drops repeats by a linear search, so ".JSON" and ".json"
    // yield one pattern and one kind once lowered.
    if (std::find(list.begin(), list.end(), value) == list.end()) {
        list.push_back(std::move(value));
    }
}

// "Файлы JSON, ZIP", "Изображения", "Изображения, файлы PDF".
std::string filter_name(const std::vector<std::string>& groups, const std::vector<std::string>& kinds)
{
    std::string name;
    for (const std::string& group : groups) {
        // Groups come first and kinds follow after a lower-case joiner, e.g. groups
        // {"Изображения"} and kinds {"PDF"} give the third example above.
        name += (name.empty() ? "" : ", ") + group;
    }
    if (!kinds.empty()) {
        name += name.empty() ? "Файлы " : ", файлы ";
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            name += (i == 0 ? "" : ", ") + kinds[i];
        }
    }
    return name;
}

}  // namespace

ChooserLayout file_chooser_layout(const std::vector<std::string>& accept, Selection selection)
{
    ChooserLayout layout;
    layout.title = selection == Selection::Many ? k_title_many : k_title_one;
    ChooserFilter own;
    std::vector<std::string> groups;
    std::vector<std::string> kinds;
    for (const std::string& raw : accept) {
        // Lowering first makes the duplicate checks and the group lookup ignore case.
        const std::string token = lower(raw);
        // A lone "." is skipped by the size check. Example: ".json" adds the pattern
        // "*.[jJ][sS][oO][nN]" and the kind "JSON".
        if (token.size() > 1 && token.front() == '.') {
            add_once(own.patterns, pattern_for(token));
            add_once(kinds, upper(token.substr(1)));
            continue;
        }
        const auto slash = token.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == token.size() || token == "*/*") {
            continue;
        }
        add_once(own.mime_types, token);
        const auto group = std::find_if(std::begin(k_groups), std::end(k_groups),
                                        [&](const MediaGroup& known) { return known.type == token; });
        if (group != std::end(k_groups)) {
            add_once(groups, std::string(group->name));
            continue;
        }
        std::string_view subtype = std::string_view(token).substr(slash + 1);
        if (subtype.starts_with("x-")) {
            subtype.remove_prefix(2);
        }
        if (subtype != "*") {
            add_once(kinds, upper(subtype));
        } else {
            add_once(kinds, upper(std::string_view(token).substr(0, slash)));
        }
    }
    // With nothing usable, the layout has a title and no filters. Whenever the code passes this
    // point, at least one group or kind was added, so the filter's name is never empty.
    if (own.mime_types.empty() && own.patterns.empty()) {
        return layout;
    }
    own.name = filter_name(groups, kinds);
    layout.filters.push_back(std::move(own));
    layout.filters.push_back(ChooserFilter{.name = k_all_files, .mime_types = {}, .patterns = {"*"}});
    return layout;
}

namespace {

// Lives while the view or one of its open choosers does.
struct ChooserState {
    // Parent of every modal chooser of the view. last_folder stays empty until a first accepted
    // selection.
    GtkWindow* window;
    std::string last_folder;
};
using SharedState = std::shared_ptr<ChooserState>;

// One per chooser on screen. Its shared state keeps ChooserState alive even after the view's
// handler has been freed.
struct OpenChooser {
    glib_own::ObjectPtr<WebKitFileChooserRequest> request;
    glib_own::ObjectPtr<GtkFileChooserNative> chooser;
    SharedState state;
};

// The field's accepted types as WebKit hands them on: its media types, and
// its file name extensions only as name patterns of WebKit's own filter.
std::vector<std::string> accepted_by(WebKitFileChooserRequest* request)
{
    std::vector<std::string> accept;
    // The media types come as a null-terminated array.
    if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request)) {
        for (; *types != nullptr; ++types) {
            accept.emplace_back(*types);
        }
    }
    GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request);
    if (filter == nullptr) {
        return accept;
    }
    // GTK 3 cannot write out a filter that has no name.
    if (gtk_file_filter_get_name(filter) == nullptr) {
        gtk_file_filter_set_name(filter, "");
    }
    // The filter's rules are read back through its GVariant form, "(name, [(kind, text)])".
    const glib_own::Ptr<GVariant> rules = glib_own::sink(gtk_file_filter_to_gvariant(filter));
    GVariantIter* rule_list = nullptr;
    const gchar* name = nullptr;
    // "&s" borrows the name from the variant, while rule_list is a new iterator that the Ptr below
    // frees.
    g_variant_get(rules.get(), "(&sa(us))", &name, &rule_list);
    const glib_own::Ptr<GVariantIter> iter(rule_list);
    guint32 kind = 0;
    const gchar* text = nullptr;
    // A rule of kind 0 is a name pattern, of kind 1 a media type.
    while (g_variant_iter_loop(iter.get(), "(u&s)", &kind, &text)) {
        const std::string_view rule(text);
        // Only "*.<ext>" patterns are kept, as ".<ext>", so file_chooser_layout reads them as
        // extensions; every other pattern is dropped.
        if (kind == 0 && rule.starts_with("*.") && rule.size() > 2) {
            accept.emplace_back(rule.substr(1));
        } else if (kind == 1) {
            accept.emplace_back(rule);
        }
    }
    return accept;
}

void answer(OpenChooser& open, int response)
{
    // Cancel, closing the dialog or any other non-accept response cancels the request.
    if (response != GTK_RESPONSE_ACCEPT) {
        webkit_file_chooser_request_cancel(open.request.get());
        return;
    }
    // The list and its strings stay alive until select_files below has run.
    const std::unique_ptr<GSList, void (*)(GSList*)> files(
        gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(open.chooser.get())),
        [](GSList* list) { g_slist_free_full(list, g_free); });
    std::vector<const gchar*> names;
    for (GSList* item = files.get(); item != nullptr; item = item->next) {
        names.push_back(static_cast<const gchar*>(item->data));
    }
    if (names.empty()) {
        webkit_file_chooser_request_cancel(open.request.get());
        return;
    }
    // The next chooser opens in the folder of the first file chosen.
    open.state->last_folder = std::filesystem::path(names.front()).parent_path().string();
    // webkit_file_chooser_request_select_files takes a null-terminated array.
    names.push_back(nullptr);
    webkit_file_chooser_request_select_files(open.request.get(), names.data());
}

void response_cb(GtkNativeDialog*, int response, OpenChooser* open)
{
    // Deleting the OpenChooser at return drops its references to the request, the chooser and the
    // state.
    const std::unique_ptr<OpenChooser> done(open);
    if (!guarded("the file chooser's answer", [&] { answer(*open, response); })) {
        webkit_file_chooser_request_cancel(open->request.get());
    }
}

void show_chooser(WebKitFileChooserRequest* request, const SharedState& state)
{
    const Selection selection = webkit_file_chooser_request_get_select_multiple(request) ? Selection::Many
                                                                                         : Selection::One;
    const ChooserLayout layout = file_chooser_layout(accepted_by(request), selection);

    auto open = std::make_unique<OpenChooser>(
        OpenChooser{.request = glib_own::ObjectPtr<WebKitFileChooserRequest>(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))),
                    .chooser = glib_own::ObjectPtr<GtkFileChooserNative>(gtk_file_chooser_native_new(
                        layout.title.c_str(), state->window, GTK_FILE_CHOOSER_ACTION_OPEN, k_open, k_cancel)),
                    .state = state});
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->chooser.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(open->chooser.get()), TRUE);
    // answer reads local file names, so only local files are offered.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, selection == Selection::Many);
    for (const ChooserFilter& rules : layout.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, rules.name.c_str());
        for (const std::string& type : rules.mime_types) {
            gtk_file_filter_add_mime_type(filter, type.c_str());
        }
        for (const std::string& pattern : rules.patterns) {
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        // The chooser takes the new, floating filter.
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!state->last_folder.empty()) {
        gtk_file_chooser_set_current_folder(chooser, state->last_folder.c_str());
    }
    // The answer's callback owns the open chooser from here on.
    OpenChooser* shown = open.release();
    g_signal_connect(shown->chooser.get(), "response", G_CALLBACK(response_cb), shown);
    g_debug("file chooser shown: title \"%s\", %zu filters", layout.title.c_str(), layout.filters.size());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(shown->chooser.get()));
}

gboolean run_file_chooser_cb(WebKitWebView*, WebKitFileChooserRequest* request, SharedState* state)
{
    // When the shell's chooser cannot be built, WebKit shows its own.
    return guarded("the file chooser", [&] { show_chooser(request, *state); }) ? TRUE : FALSE;
}

void free_state(gpointer data, GClosure*)
{
    // Runs when the signal handler is destroyed. It frees only this copy of the shared_ptr, so
    // open choosers keep the state alive.
    delete static_cast<SharedState*>(data);
}

}  // namespace

void handle_file_choosers(WebKitWebView* view, GtkWindow* window)
{
    g_signal_connect_data(view, "run-file-chooser", G_CALLBACK(run_file_chooser_cb),
                          new SharedState(std::make_shared<ChooserState>(ChooserState{window, {}})), free_state,
                          GConnectFlags{});
}

}  // namespace shell
