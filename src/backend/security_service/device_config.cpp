#include "backend/security_service/device_config.h"

#include "backend/base/text.h"
#include "backend/json/reader.h"
#include "backend/json/writer.h"
#include "backend/security_service/vault.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>

namespace vestral {

template <>
struct json::Record<DeviceConfig> {
    static constexpr std::string_view name = "DeviceConfig";
    static constexpr auto fields = std::make_tuple(
        json::field("device_id", &DeviceConfig::device_id, json::Presence::Required),
        // Defaulted rather than Optional: the array form needs only its first element.
        json::field("session_token", &DeviceConfig::session_token, json::Presence::Defaulted),
        json::field("last_register_ok", &DeviceConfig::last_register_ok, json::Presence::Defaulted));
};

namespace {

// The temporary files of a rewrite of NAME are named ".NAME" and this, then
// the writer's pid, a dash and a counter.
constexpr std::string_view k_temporary_infix = ".tmp-";
// A rewrite takes milliseconds; a temporary file this old is left over even
// when its pid now belongs to a running process.
constexpr std::time_t k_stale_seconds = 60;
// Ids shorter than this many bytes are treated as no id at all.
constexpr std::size_t k_min_id_bytes = 8;

// Every load-change-save of device.json and the making of a new id run under
// this lock, so that concurrent writers in the process never lose a change.
std::mutex g_device_file_mutex;

// The system's description of an error number: its message and the number.
std::string system_error_text(int error_number)
{
    return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::optional<std::filesystem::path> utf8_env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || !text::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::filesystem::path device_file()
{
    return data_dir() / k_device_file;
}

std::optional<DeviceConfig> read_device_file()
{
    std::ifstream in(device_file(), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    auto parsed = json::read<DeviceConfig>(bytes);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

// Nanoseconds since the Unix epoch as an unsigned 128-bit number; 0 for a
// clock set before the epoch.
unsigned __int128 clock_nanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) {
        return 0;
    }
    return static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u +
           static_cast<unsigned __int128>(now.tv_nsec);
}

std::string lower_hex(unsigned __int128 value)
{
    if (value == 0) {
        return "0";
    }
    std::string digits;
    while (value != 0) {
        digits.insert(digits.begin(), "0123456789abcdef"[static_cast<unsigned>(value & 0xF)]);
        value >>= 4;
    }
    return digits;
}

std::string new_device_id()
{
    return "dev_" + lower_hex(clock_nanoseconds());
}

std::string device_file_text(const DeviceConfig& config)
{
    json::Ordered record = json::Ordered::object();
    record["device_id"] = config.device_id;
    record["session_token"] = config.session_token ? json::Ordered(*config.session_token) : json::Ordered(nullptr);
    record["last_register_ok"] = config.last_register_ok;
    return json::dump_pretty(record);
}

Status write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

bool is_folder(const std::filesystem::path& folder)
{
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes the folder and its missing parents (0777 less the umask), giving
// mkdir's own error, so that a file in the folder's place reads "File
// exists" as the system says it, not a description of the library's.
Status make_directories(const std::filesystem::path& folder)
{
    if (folder.empty() || ::mkdir(folder.c_str(), 0777) == 0) {
        return {};
    }
    if (errno == ENOENT && folder.has_relative_path() && folder.parent_path() != folder) {
        if (Status parent = make_directories(folder.parent_path()); !parent) {
            return parent;
        }
        if (::mkdir(folder.c_str(), 0777) == 0) {
            return {};
        }
    }
    const int error = errno;
    if (is_folder(folder)) {
        return {};
    }
    return fail(system_error_text(error));
}

constexpr int k_temporary_attempts = 16;
std::atomic<unsigned> g_temporary_counter{0};
// Rewrites of this process under way: their temporary files are not stale.
std::atomic<int> g_rewrites_in_flight{0};

struct RewriteInFlight {
    RewriteInFlight() { g_rewrites_in_flight.fetch_add(1); }
    ~RewriteInFlight() { g_rewrites_in_flight.fetch_sub(1); }
    RewriteInFlight(const RewriteInFlight&) = delete;
    RewriteInFlight& operator=(const RewriteInFlight&) = delete;
};

// Writes the text to a fresh file beside the target, flushes it to disk and
// renames it over the target, so that a reader sees either the old record or
// the new one, never a torn or empty file.
Status replace_file(const std::filesystem::path& target, std::string_view bytes)
{
    const RewriteInFlight in_flight;
    std::filesystem::path temporary;
    int fd = -1;
    // A name left by an earlier process of the same pid is passed over.
    for (int attempt = 0; fd < 0 && attempt < k_temporary_attempts; ++attempt) {
        temporary = target.parent_path() /
                    ("." + target.filename().string() + std::string(k_temporary_infix) + std::to_string(::getpid()) +
                     "-" + std::to_string(g_temporary_counter.fetch_add(1)));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return fail(system_error_text(errno));
    }
    // Keep the permissions of the file being replaced, as rewriting it in
    // place would.
    struct stat old_stat {};
    if (::stat(target.c_str(), &old_stat) == 0) {
        (void)::fchmod(fd, old_stat.st_mode & 07777);
    }
    Status written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) {
        written = fail(system_error_text(errno));
    }
    if (::close(fd) != 0 && written) {
        written = fail(system_error_text(errno));
    }
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
        written = fail(system_error_text(errno));
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's pid of a temporary file of ours: ".NAME.tmp-PID-N".
std::optional<pid_t> temporary_file_pid(std::string_view name)
{
    bool ours = false;
    for (const std::string_view file : k_data_files) {
        const std::string prefix = "." + std::string(file) + std::string(k_temporary_infix);
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
            ours = true;
            break;
        }
    }
    if (!ours) {
        return std::nullopt;
    }
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || !all_digits(name.substr(0, dash)) || !all_digits(name.substr(dash + 1)) ||
        dash > 9) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
}

bool process_running(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// The id of a readable record with a usable id, else a fresh record saved
// with a new id. The caller holds g_device_file_mutex.
std::string get_or_create_device_id_locked()
{
    if (auto stored = read_device_file(); stored && stored->device_id.size() >= k_min_id_bytes) {
        return stored->device_id;
    }
    DeviceConfig fresh;
    fresh.device_id = new_device_id();
    // A failed save still gives the new id; the next call makes another.
    (void)save_device_config(fresh);
    return fresh.device_id;
}

DeviceConfig load_device_config_locked()
{
    if (auto stored = read_device_file()) {
        return std::move(*stored);
    }
    DeviceConfig fresh;
    fresh.device_id = get_or_create_device_id_locked();
    return fresh;
}

}  // namespace

std::filesystem::path data_dir()
{
    if (auto local = utf8_env("LOCALAPPDATA")) {
        return *local / "vestral";
    }
    if (auto home = utf8_env("HOME")) {
        return *home / ".local/share/vestral";
    }
    return "/tmp/vestral";
}

DeviceConfig load_device_config()
{
    if (auto stored = read_device_file()) {
        return std::move(*stored);
    }
    std::lock_guard lock(g_device_file_mutex);
    return load_device_config_locked();
}

std::string get_or_create_device_id()
{
    if (auto stored = read_device_file(); stored && stored->device_id.size() >= k_min_id_bytes) {
        return stored->device_id;
    }
    std::lock_guard lock(g_device_file_mutex);
    return get_or_create_device_id_locked();
}

Status replace_data_file(std::string_view name, std::string_view bytes)
{
    const std::filesystem::path folder = data_dir();
    if (Status made = make_directories(folder); !made) {
        return made;
    }
    return replace_file(folder / name, bytes);
}

Status save_device_config(const DeviceConfig& config)
{
    return replace_data_file(k_device_file, device_file_text(config));
}

void remove_stale_device_files()
{
    const std::filesystem::path folder = data_dir();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir.get())) {
        const auto pid = temporary_file_pid(entry->d_name);
        // A file of this pid is another process's unless a rewrite of ours
        // is under way (the pid may have been an earlier agent's).
        if (!pid || (*pid == ::getpid() && g_rewrites_in_flight.load() > 0)) {
            continue;
        }
        struct stat info {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        // A running process of that pid may be another agent in the middle
        // of its own rewrite.
        if (*pid != ::getpid() && process_running(*pid) && now - info.st_mtime < k_stale_seconds) {
            continue;
        }
        (void)::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
}

Status update_device_config(const std::function<void(DeviceConfig&)>& change)
{
    std::lock_guard lock(g_device_file_mutex);
    DeviceConfig config = load_device_config_locked();
    change(config);
    return save_device_config(config);
}

Result<std::optional<std::string>> read_session_token()
{
    const DeviceConfig config = load_device_config();
    if (!config.session_token || config.session_token->empty()) {
        return std::nullopt;
    }
    auto plain = decrypt_secret(*config.session_token);
    if (!plain) {
        if (plain.error().store_fault) {
            return fail(std::move(plain.error().message));
        }
        return std::nullopt;
    }
    if (plain->empty()) {
        return std::nullopt;
    }
    return std::optional<std::string>(std::move(*plain));
}

}  // namespace vestral
