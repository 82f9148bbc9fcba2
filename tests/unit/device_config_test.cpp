/*
 * Tests the device record kept as device.json in the data directory: making its id, choosing where
 * the directory lies, lenient loading, replacing unreadable records, exact saving, reading the
 * session token and serialized concurrent updates. Each test gets a fresh temporary home and an
 * in-memory secret store from the fixture, so the file starts absent and secret reads go to a
 * store the test can make fail. Small helpers read and write raw bytes and take inode numbers, so
 * tests can see whether a call rewrote the file or left stray files in the folder.
 */
#include "backend/security_service/device_config.h"
#include "backend/security_service/memory_store.h"
#include "backend/security_service/vault.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace vestral {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A missing file gives an empty string, because the stream then
// yields nothing.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes the parent directories first, so a test can plant a file where no folder exists yet.
// Binary mode keeps the planted text byte for byte.
void write_file(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Gives 0 when stat fails. A changed inode shows the file was replaced by a new one rather than
// left in place.
ino_t inode_of(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// TempHome supplies the data directory that tests compare paths against, and ScopedMemoryStore is
// the secret store that tests fill or make fail.
class DeviceConfigTest : public ::testing::Test {
protected:
    // Default place of the record under the temporary home. Tests that set LOCALAPPDATA expect the
    // file somewhere else.
    fs::path file() const { return m_home.data_dir() / "device.json"; }

    test::TempHome m_home;
    test::ScopedMemoryStore m_store;
};

TEST_F(DeviceConfigTest, FirstIdIsMadeAndWrittenInThePrettyForm)
{
    const auto before = std::chrono::system_clock::now();
    const std::string id = get_or_create_device_id();
    const auto after = std::chrono::system_clock::now();

    ASSERT_TRUE(std::regex_match(id, std::regex("dev_[0-9a-f]{16}"))) << id;
    // The 16 hex digits after "dev_" parse as nanoseconds since the epoch, so the id must fall
    // between the two clock readings taken around the call. For example, "dev_0000000000000010"
    // parses to 16 ns and would fail the lower bound.
    const auto nanoseconds = static_cast<std::int64_t>(std::stoull(id.substr(4), nullptr, 16));
    EXPECT_GE(nanoseconds, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
    EXPECT_LE(nanoseconds, std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count());

    // A fresh record is written with a two-space indent, a null token, a false flag and no
    // trailing newline.
    EXPECT_EQ(read_file(file()),
              "{\n  \"device_id\": \"" + id + "\",\n  \"session_token\": null,\n  \"last_register_ok\": false\n}");

    // A usable id is given again and nothing is rewritten.
    const ino_t written = inode_of(file());
    EXPECT_EQ(get_or_create_device_id(), id);
    EXPECT_EQ(inode_of(file()), written);
    // A single entry in the folder shows that no temporary file was left behind.
    ASSERT_EQ(std::distance(fs::directory_iterator(m_home.data_dir()), fs::directory_iterator()), 1);
}

TEST_F(DeviceConfigTest, DataDirectoryRules)
{
    // A nullopt member means the variable is unset. LOCALAPPDATA wins when set, and a trailing
    // slash is not doubled. An empty value gives a relative path. A value that is not valid UTF-8
    // is passed over in favour of HOME, and HOME is treated the same way, so the last fallback is
    // /tmp/vestral.
    const struct {
        std::optional<std::string> local_app_data;
        std::optional<std::string> home;
        fs::path expected;
    } cases[] = {
        {"/la", "/h", "/la/vestral"},
        {"/la/", "/h", "/la/vestral"},
        {"", "/h", "vestral"},
        {"/la/\xff", "/h", "/h/.local/share/vestral"},
        {std::nullopt, "/h/", "/h/.local/share/vestral"},
        {std::nullopt, "", ".local/share/vestral"},
        {std::nullopt, "/h/\xc3", "/tmp/vestral"},
        {std::nullopt, std::nullopt, "/tmp/vestral"},
    };
    for (const auto& c : cases) {
        // The third argument 1 makes setenv overwrite the value left by the previous case.
        c.local_app_data ? ::setenv("LOCALAPPDATA", c.local_app_data->c_str(), 1) : ::unsetenv("LOCALAPPDATA");
        c.home ? ::setenv("HOME", c.home->c_str(), 1) : ::unsetenv("HOME");
        // Streaming both variables into the message tells which row failed.
        EXPECT_EQ(data_dir(), c.expected) << c.local_app_data.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

TEST_F(DeviceConfigTest, LocalAppDataHoldsTheFile)
{
    // LOCALAPPDATA points inside the temporary home, so the file lands there and not under the
    // HOME-based folder.
    const fs::path local = m_home.path() / "appdata";
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    get_or_create_device_id();
    EXPECT_TRUE(fs::exists(local / "vestral/device.json"));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DeviceConfigTest, LenientReading)
{
    // The cases cover members in any order, unknown members (nested ones too), whitespace around
    // the object, missing members defaulting to nullopt and false, and an array form read by
    // position.
    const struct {
        const char* text;
        DeviceConfig expected;
    } cases[] = {
        {"{\"device_id\":\"dev_12345678\",\"session_token\":\"t\",\"last_register_ok\":true}",
         {"dev_12345678", "t", true}},
        {" \n{ \"last_register_ok\" : true, \"x\": [1, {\"y\": null}], \"device_id\": \"dev_12345678\" } \n",
         {"dev_12345678", std::nullopt, true}},
        {"{\"device_id\":\"dev_12345678\",\"session_token\":null}", {"dev_12345678", std::nullopt, false}},
        {"[\"dev_12345678\"]", {"dev_12345678", std::nullopt, false}},
        {"[\"dev_12345678\",\"tok\",true]", {"dev_12345678", "tok", true}},
        // The 8-byte rule is not applied when loading.
        {"{\"device_id\":\"abc\",\"session_token\":\"t\",\"last_register_ok\":true}", {"abc", "t", true}},
    };
    for (const auto& c : cases) {
        write_file(file(), c.text);
        const DeviceConfig loaded = load_device_config();
        EXPECT_EQ(loaded.device_id, c.expected.device_id) << c.text;
        EXPECT_EQ(loaded.session_token, c.expected.session_token) << c.text;
        EXPECT_EQ(loaded.last_register_ok, c.expected.last_register_ok) << c.text;
        // Each case compares the bytes after loading, because a successful load must leave the
        // file exactly as it was planted.
        EXPECT_EQ(read_file(file()), c.text) << "loading must not rewrite the file";
    }
}

TEST_F(DeviceConfigTest, UnreadableFilesAreReplacedByAFreshRecord)
{
    // The unreadable texts are: empty, not JSON, trailing data, a duplicate member, a number as
    // id, a missing id, a null flag and an empty array. Each one must be replaced by a fresh
    // record that is written to disk.
    const char* cases[] = {
        "",
        "not json",
        "{\"device_id\":\"dev_12345678\"} trailing",
        "{\"device_id\":\"dev_12345678\",\"device_id\":\"dev_87654321\"}",
        "{\"device_id\":42}",
        "{\"session_token\":\"t\"}",
        "{\"device_id\":\"dev_12345678\",\"last_register_ok\":null}",
        "[]",
    };
    for (const char* text : cases) {
        write_file(file(), text);
        const DeviceConfig loaded = load_device_config();
        EXPECT_TRUE(loaded.device_id.starts_with("dev_")) << text;
        // A different id proves a new record was made instead of salvaging the old id.
        EXPECT_NE(loaded.device_id, "dev_12345678") << text;
        EXPECT_FALSE(loaded.session_token) << text;
        EXPECT_FALSE(loaded.last_register_ok) << text;
        EXPECT_EQ(read_file(file()), "{\n  \"device_id\": \"" + loaded.device_id +
                                         "\",\n  \"session_token\": null,\n  \"last_register_ok\": false\n}");
    }
}

TEST_F(DeviceConfigTest, ShortIdIsReplacedWithoutItsTokenAndFlag)
{
    // Unlike loading, get_or_create_device_id rejects an id shorter than 8 bytes ("abc" has 3). It
    // then makes a new record, and the old token and flag go with the old id.
    write_file(file(), "{\"device_id\":\"abc\",\"session_token\":\"t\",\"last_register_ok\":true}");
    const std::string id = get_or_create_device_id();
    EXPECT_NE(id, "abc");
    const DeviceConfig loaded = load_device_config();
    EXPECT_EQ(loaded.device_id, id);
    EXPECT_FALSE(loaded.session_token);
    EXPECT_FALSE(loaded.last_register_ok);
}

TEST_F(DeviceConfigTest, SaveWritesExactTextAndDropsUnknownMembers)
{
    // The unknown member is not kept in memory, so the save drops it.
    write_file(file(), "{\"device_id\":\"dev_12345678\",\"unknown\":1}");
    DeviceConfig config = load_device_config();
    config.device_id = "q\"b\\s/\x01\x1f\b\t\n\f\r\x7f é🔗";
    config.session_token = "vl1:abc";
    config.last_register_ok = true;
    ASSERT_TRUE(save_device_config(config));
    EXPECT_EQ(read_file(file()),
              "{\n  \"device_id\": \"q\\\"b\\\\s/\\u0001\\u001f\\b\\t\\n\\f\\r\x7f é🔗\",\n"
              "  \"session_token\": \"vl1:abc\",\n  \"last_register_ok\": true\n}");
}

TEST_F(DeviceConfigTest, SaveReportsTheSystemErrorAndKeepsTheOldFile)
{
    // The data directory cannot be made when a file stands in its way.
    write_file(m_home.path() / ".local/share", "");
    EXPECT_EQ(save_device_config({"dev_12345678", std::nullopt, false}).error(), "Not a directory (os error 20)");
    fs::remove(m_home.path() / ".local/share");
    // A file standing at the data directory's own path gives "File exists" instead.
    write_file(m_home.data_dir(), "");
    EXPECT_EQ(save_device_config({"dev_12345678", std::nullopt, false}).error(), "File exists (os error 17)");
    fs::remove(m_home.data_dir());

    // The rename cannot replace a directory: the error is given, nothing
    // else in the folder changes and no temporary file is left behind.
    fs::create_directories(file() / "inner");
    EXPECT_EQ(save_device_config({"dev_12345678", std::nullopt, false}).error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(file() / "inner"));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_home.data_dir()), fs::directory_iterator()), 1);
}

TEST_F(DeviceConfigTest, SaveKeepsThePermissionsOfTheReplacedFile)
{
    ASSERT_TRUE(save_device_config({"dev_12345678", std::nullopt, false}));
    // The save at 197 must carry the 0600 mode over to the replacing file rather than use the
    // default creation mode.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(save_device_config({"dev_12345678", "t", true}));
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DeviceConfigTest, SessionTokenReading)
{
    auto sealed = encrypt_secret("session-123");
    ASSERT_TRUE(sealed);
    std::string damaged = *sealed;
    // Flipping one character near the end makes the vault text fail to decrypt. Choosing 'B' when
    // the character is 'A' guarantees it actually changes.
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    const struct {
        std::optional<std::string> stored;
        std::optional<std::string> expected;
    } cases[] = {
        {*sealed, "session-123"},
        {"plain-token", "plain-token"},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {damaged, std::nullopt},
        {"vl1:???", std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(save_device_config({"dev_12345678", c.stored, true}));
        EXPECT_EQ(read_session_token().value(), c.expected) << c.stored.value_or("(none)");
    }
    // Without any file a fresh one is made on the way.
    fs::remove(file());
    EXPECT_EQ(read_session_token().value(), std::nullopt);
    EXPECT_TRUE(fs::exists(file()));

    // A master key that cannot be read says nothing of the session: the
    // store's error is given, not "no token". A damaged value is still none.
    ASSERT_TRUE(save_device_config({"dev_12345678", *sealed, true}));
    const struct {
        StoreError failure;
        std::string error;
    } faults[] = {
        {no_storage_access_error("the collection is locked"),
         "keyring master entry: Couldn't access platform secure storage: the collection is locked"},
        {platform_failure_error("no reply"), "keyring master entry: Platform secure storage failure: no reply"},
        {bad_encoding_error(), "keyring master entry: Data is not UTF-8 encoded"},
    };
    for (const auto& f : faults) {
        // A Get failure on the master key account gives the store's message behind "keyring master
        // entry: " instead of an empty token.
        m_store->inject_failure(StoreOp::Get, k_master_key_account, f.failure);
        const auto token = read_session_token();
        ASSERT_FALSE(token) << f.error;
        EXPECT_EQ(token.error(), f.error);
    }
    m_store->clear_failures();
    ASSERT_TRUE(m_store->set(k_keyring_service, k_master_key_account, "AAAA"));
    EXPECT_EQ(read_session_token().error(), "master key length invalid");
    ASSERT_TRUE(save_device_config({"dev_12345678", "vl1:???", true}));
    EXPECT_EQ(read_session_token().value(), std::nullopt);
}

TEST_F(DeviceConfigTest, ConcurrentUpdatesAreNeverLost)
{
    // 8 threads each append one "x" 25 times. Any lost read-modify-write would leave fewer than
    // 200 characters.
    constexpr int k_threads = 8;
    constexpr int k_rounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < k_rounds; ++i) {
                ASSERT_TRUE(update_device_config([](DeviceConfig& config) {
                    config.session_token = config.session_token.value_or("") + "x";
                }));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const DeviceConfig loaded = load_device_config();
    EXPECT_EQ(loaded.session_token.value_or("").size(), static_cast<std::size_t>(k_threads * k_rounds));
    // A single entry shows that concurrent saves left no temporary files behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_home.data_dir()), fs::directory_iterator()), 1);
}

TEST_F(DeviceConfigTest, ConcurrentFirstUsesAgreeOnOneId)
{
    constexpr int k_threads = 8;
    std::vector<std::string> ids(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // Each thread writes only its own slot, so the vector needs no lock.
        threads.emplace_back([&ids, t] { ids[t] = get_or_create_device_id(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Every thread must see the same id, so only one creation took effect.
    for (const auto& id : ids) {
        EXPECT_EQ(id, ids.front());
    }
    EXPECT_EQ(load_device_config().device_id, ids.front());
}

}  // namespace
}  // namespace vestral
