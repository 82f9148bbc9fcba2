#include "downloads.h"

#include "desktop_notice.h"
#include "guard.h"

#include "glib_own/ptr.h"

#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <string>

namespace shell {
namespace {

// Numbered names tried before a download is given up; far more files of one
// name than anybody keeps in one folder.
constexpr int k_numbered_names = 10000;

constexpr const char* k_fallback_name = "download";
constexpr const char* k_saved_title = "Файл сохранён";
constexpr const char* k_failed_title = "Файл не сохранён";

// The page names the file; only its last path part counts, and nothing in it
// may reach outside the folder, hide the file or carry control characters.
std::string plain_name(std::string_view suggested)
{
    const auto slash = suggested.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '_';
        }
    }
    const auto first = name.find_first_not_of(". ");
    const auto last = name.find_last_not_of(". ");
    if (first == std::string::npos) {
        return k_fallback_name;
    }
    return name.substr(first, last - first + 1);
}

std::filesystem::path numbered(const std::string& name, int number)
{
    const auto dot = name.rfind('.');
    const std::string suffix = " (" + std::to_string(number) + ")";
    if (dot == std::string::npos || dot == 0) {
        return name + suffix;
    }
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// What the shell knows of one download, owned by the download object.
struct DownloadRecord {
    // Where the file goes; empty until a destination is chosen.
    std::string path;
    // WebKit signals "finished" after "failed" too; only a download that
    // did not fail was saved.
    bool failed = false;
};

constexpr const char* k_record_key = "shell-download";

void refuse(WebKitDownload* download, const std::string& notice)
{
    if (!notice.empty()) {
        desktop_notice(k_failed_title, notice);
    }
    webkit_download_cancel(download);
}

void decide_destination(WebKitDownload* download, DownloadRecord& record, const char* suggested)
{
    const std::filesystem::path folder = downloads_folder();
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        g_message("download refused: the folder %s cannot be made", folder.c_str());
        refuse(download, "Папка " + folder.string() + " недоступна");
        return;
    }
    const auto path = choose_download_path(folder, suggested != nullptr ? suggested : "",
                                           [](const std::filesystem::path& candidate) {
                                               return g_file_test(candidate.c_str(), G_FILE_TEST_EXISTS) ||
                                                      g_file_test(candidate.c_str(), G_FILE_TEST_IS_SYMLINK);
                                           });
    if (!path) {
        g_message("download refused: every name for %s in %s is taken", suggested, folder.c_str());
        refuse(download, "В папке " + folder.string() + " нет свободного имени");
        return;
    }
    GError* raw_error = nullptr;
    const glib_own::Ptr<char> uri(g_filename_to_uri(path->c_str(), nullptr, &raw_error));
    const glib_own::Ptr<GError> error(raw_error);
    if (!uri) {
        g_message("download refused: %s", error ? error->message : path->c_str());
        refuse(download, "");
        return;
    }
    // A file that appears under the chosen name in the meantime is kept: the
    // download fails instead of replacing it.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri.get());
    record.path = path->string();
    g_debug("download goes to %s", path->c_str());
}

gboolean decide_destination_cb(WebKitDownload* download, const char* suggested, DownloadRecord* record)
{
    // A download the shell cannot place is not left to WebKit, which would
    // save it silently elsewhere.
    if (!guarded("the download's destination callback", [&] { decide_destination(download, *record, suggested); })) {
        webkit_download_cancel(download);
    }
    return TRUE;
}

void finished_cb(WebKitDownload*, DownloadRecord* record)
{
    guarded("the download's finished callback", [&] {
        if (record->failed || record->path.empty()) {
            return;
        }
        g_message("download saved to %s", record->path.c_str());
        desktop_notice(k_saved_title, record->path);
    });
}

void failed_cb(WebKitDownload*, GError* error, DownloadRecord* record)
{
    guarded("the download's failed callback", [&] {
        record->failed = true;
        if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
            return;
        }
        g_message("download failed: %s", error->message);
        desktop_notice(k_failed_title,
                       record->path.empty() ? std::string(error->message) : record->path + ": " + error->message);
    });
}

void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer)
{
    guarded("the download start callback", [&] {
        // The record goes with the download object; its signal handlers,
        // which are given the record, are disconnected before that.
        auto* record = new DownloadRecord;
        g_object_set_data_full(G_OBJECT(download), k_record_key, record,
                               [](gpointer data) { delete static_cast<DownloadRecord*>(data); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination_cb), record);
        g_signal_connect(download, "failed", G_CALLBACK(failed_cb), record);
        g_signal_connect(download, "finished", G_CALLBACK(finished_cb), record);
    });
}

}  // namespace

std::optional<std::filesystem::path> choose_download_path(const std::filesystem::path& folder,
                                                          std::string_view suggested, const PathExists& exists)
{
    const std::string name = plain_name(suggested);
    std::filesystem::path candidate = folder / name;
    for (int number = 1; exists(candidate); ++number) {
        if (number > k_numbered_names) {
            return std::nullopt;
        }
        candidate = folder / numbered(name, number);
    }
    return candidate;
}

std::filesystem::path downloads_folder()
{
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return folder != nullptr && *folder != '\0' ? folder : g_get_home_dir();
}

void handle_downloads(WebKitWebContext* context)
{
    g_signal_connect(context, "download-started", G_CALLBACK(download_started_cb), nullptr);
}

}  // namespace shell
