/*
 * Turns a request target into a file inside the UI folder and opens it for sending, or gives a
 * Rejection. The target is cut at "?", percent-decoded, checked for UTF-8 and split into segments,
 * and any segment starting with "..", or holding a backslash or NUL, ends the search. A folder is
 * served through its index.html. The descriptor ticket is taken before the open, and the file's
 * descriptor and ticket are stored in a shared OpenFile before the checks that can still fail. The
 * folder's config.js is read into memory and rewritten with the endpoints table; any other file
 * goes back open, typed by its extension.
 */
#include "backend/webhook/ui_files.h"

#include "backend/base/text.h"
#include "backend/runtime/descriptor_budget.h"
#include "backend/webhook/config_js.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>

namespace vestral {
namespace {

bool regular_file_at(const std::filesystem::path& file)
{
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A "%" that is not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the "%": for "a%4" the test fails at i=1 (3 < 3 is false), so
        // "%4" is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = text::hex_digit_value(static_cast<unsigned char>(text[i + 1]));
            const int low = text::hex_digit_value(static_cast<unsigned char>(text[i + 2]));
            if (high >= 0 && low >= 0) {
                // "%2e" gives 2*16+14 = 46, a ".". Decoding runs before the split, so an encoded
                // ".." is still caught by the segment check and "%2F" acts as a separator.
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string lower_ascii(std::string value)
{
    for (char& c : value) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return value;
}

// The folder's own config.js, however the target spelt it.
bool is_config_script(const std::filesystem::path& folder, const std::filesystem::path& file)
{
    // lexically_normal makes a target such as "/./config.js" compare equal to the folder's own
    // script.
    return file.lexically_normal() == (folder / k_config_js_key.substr(1)).lexically_normal();
}

// A configuration script larger than this is not the page's.
constexpr std::uint64_t k_config_js_limit = 1024 * 1024;

// The open config.js as the page gets it: rewritten with the table's addresses
// and sent from memory. It is never cached, as it follows the settings.
std::variant<AgentReply, Rejection> config_script_reply(const OpenFile& open, const Endpoints& table)
{
    // Checked before the size is cast to size_t, so a huge file is never read whole into memory.
    if (open.size > k_config_js_limit) {
        return Rejection{500, "file read error"};
    }
    const auto script = open.read_bytes(0, static_cast<std::size_t>(open.size));
    if (!script) {
        return Rejection{500, "file read error"};
    }
    AgentReply reply;
    reply.content_type = std::string(ui_content_type(k_config_js_key));
    reply.body = served_config_js(*script, table);
    return reply;
}

}  // namespace

std::filesystem::path choose_ui_folder(std::span<const std::filesystem::path> candidates)
{
    for (const auto& folder : candidates) {
        // stat follows symbolic links, so a linked index.html counts.
        if (regular_file_at(folder / "index.html")) {
            return folder;
        }
    }
    // No candidates give an empty path.
    return candidates.empty() ? std::filesystem::path() : candidates.front();
}

std::optional<std::filesystem::path> ui_file_path(const std::filesystem::path& folder, std::string_view target)
{
    // "/index.html?v=2" becomes "/index.html".
    target = target.substr(0, target.find('?'));
    if (target.empty() || target.front() != '/') {
        return std::nullopt;
    }
    const std::string decoded = percent_decode(target.substr(1));
    if (!text::is_valid_utf8(decoded)) {
        return std::nullopt;
    }
    std::filesystem::path file = folder;
    std::string_view rest = decoded;
    while (true) {
        const auto slash = rest.find('/');
        const auto segment = rest.substr(0, slash);
        // A lone "." passes and is left to the file system, while names such as "..x" are refused
        // as well.
        if (segment.starts_with("..") || segment.find('\\') != std::string_view::npos ||
            segment.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        if (slash == std::string_view::npos) {
            // A trailing "/" stays, so that a file named like a folder is not found.
            return segment.empty() ? file / "" : file / std::string(segment);
        }
        // Empty segments from "//" are skipped.
        if (!segment.empty()) {
            file /= std::string(segment);
        }
        rest.remove_prefix(slash + 1);
    }
}

std::span<const std::pair<std::string_view, std::string_view>> ui_content_types()
{
    // The same list as the window's embedded files: a page served from either
    // place gets the same types.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> k_types = {{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
    }};
    return k_types;
}

std::string_view ui_content_type(const std::filesystem::path& file)
{
    // extension() keeps the dot and only the last suffix: "A.PNG" becomes ".png", but "x.tar.gz"
    // becomes ".gz" and so octet-stream.
    const std::string extension = lower_ascii(file.extension().string());
    for (const auto& [suffix, type] : ui_content_types()) {
        if (extension == suffix) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::string http_date(std::time_t time)
{
    static constexpr const char* k_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* k_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // gmtime_r gives UTC, and the fixed name tables keep the text independent of the locale.
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    // A four-digit year gives 29 characters, well within the buffer.
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", k_days[parts.tm_wday], parts.tm_mday,
                  k_months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::variant<AgentReply, Rejection>
open_ui_file(const std::filesystem::path& folder, std::string_view target, const Endpoints& table,
             const std::function<std::optional<DescriptorBudget::Ticket>()>& take_descriptor)
{
    auto file = ui_file_path(folder, target);
    if (!file) {
        return Rejection{};
    }
    struct stat info {};
    // "/" resolves to folder/"", a folder, and so becomes folder/"index.html".
    if (::stat(file->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        *file /= "index.html";
    }
    // A file being sent holds a descriptor beside its connection's.
    auto descriptor = take_descriptor ? take_descriptor() : descriptor_budget().one_ticket();
    if (!descriptor) {
        return Rejection{503, "Too many open files"};
    }
    // Non-blocking so that a FIFO placed in the folder cannot hang the open.
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        // A name too long for the file system cannot name a file of the folder.
        if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
            return Rejection{};
        }
        if (error == EACCES || error == EPERM) {
            return Rejection{403, "file perimission error"};
        }
        return Rejection{500, "file open error"};
    }
    auto open = std::make_shared<OpenFile>();
    open->fd = fd;
    open->descriptor = std::move(*descriptor);
    // The checks after the open use the open descriptor, so they describe the file actually held
    // and not whatever the path named at the earlier stat.
    if (::fstat(fd, &info) != 0) {
        return Rejection{500, "file open error"};
    }
    // A FIFO, device or socket in the folder is answered as not found.
    if (!S_ISREG(info.st_mode)) {
        return Rejection{};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    open->size = static_cast<std::uint64_t>(info.st_size);
    open->last_modified = http_date(info.st_mtime);
    // This uses the path after index.html was added, so only the config.js itself matches.
    if (is_config_script(folder, *file)) {
        return config_script_reply(*open, table);
    }

    AgentReply reply;
    reply.content_type = std::string(ui_content_type(*file));
    reply.file = std::move(open);
    return reply;
}

}  // namespace vestral
