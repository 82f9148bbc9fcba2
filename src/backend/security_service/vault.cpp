#include "backend/security_service/vault.h"

#include "backend/base/text.h"
#include "backend/security_service/base64.h"
#include "backend/security_service/secret_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vestral {
namespace {

constexpr std::size_t k_nonce_size = 12;
constexpr std::size_t k_tag_size = 16;
constexpr std::string_view k_prefix = k_vault_prefix;
// GCM limits one message to just under 2^36 bytes of plain text; the vault
// refuses anything beyond 2^36 before the cipher would.
constexpr std::uint64_t k_max_plain = std::uint64_t{1} << 36;
// The longest sealed value a decryption looks at: the longest plain text an
// encryption takes, its nonce and tag, and one AES block more, the slack the
// vault's format has always allowed for texts of other writers. Anything
// longer cannot have come from an encryption, and is refused before the
// cipher is set up for it.
constexpr std::size_t k_aes_block = 16;
constexpr std::uint64_t k_max_sealed = k_max_plain + k_nonce_size + k_tag_size + k_aes_block;
static_assert(k_max_sealed == k_max_plain + 44);
// The cipher takes lengths as int; long texts go through in pieces.
constexpr std::size_t k_chunk = std::size_t{1} << 30;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Wipes the key bytes when the copy goes out of scope.
struct KeyGuard {
    MasterKey& key;
    ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Only the first use that finds no master entry makes one; others wait here
// and then find the key it stored.
std::mutex g_master_key_creation;

// The outermost scope open on this thread, if any.
thread_local MasterKeyScope* t_key_scope = nullptr;

// Every vault text depends on the master key, so a key that cannot be read
// or used is a fault of the store as a whole, whatever the reason, never the
// fault of the one value being opened.
std::unexpected<AccessError> master_key_fault(AccessError error)
{
    if (!error.store_fault) {
        error.store_fault = error.message;
    }
    return std::unexpected(std::move(error));
}

std::unexpected<AccessError> master_key_fault(std::string_view prefix, const StoreError& error)
{
    return master_key_fault(access_error(prefix, error));
}

AccessResult<MasterKey> parse_master_key(std::string_view stored)
{
    auto decoded = base64_decode(text::trim(stored));
    if (!decoded) {
        return master_key_fault(AccessError("master key decode: " + decoded.error()));
    }
    MasterKey key{};
    if (decoded->size() != key.size()) {
        OPENSSL_cleanse(decoded->data(), decoded->size());
        return master_key_fault(AccessError("master key length invalid"));
    }
    std::memcpy(key.data(), decoded->data(), key.size());
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return key;
}

bool starts_with_prefix(std::string_view text)
{
    return text.size() >= k_prefix.size() && text.substr(0, k_prefix.size()) == k_prefix;
}

// Runs EVP_*Update over the whole input in pieces the int-sized API takes.
template <class Update>
bool update_all(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size, std::uint8_t* out, Update update)
{
    std::size_t done = 0;
    while (done < size) {
        const std::size_t piece = std::min(k_chunk, size - done);
        int written = 0;
        if (update(ctx, out + done, &written, in + done, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(written) != piece) {
            return false;
        }
        done += piece;
    }
    return true;
}

// The stored master key; a missing entry is k_master_key_missing, never a
// reason to make one.
AccessResult<MasterKey> read_master_key()
{
    auto entry = open_keyring_entry(k_master_key_account);
    if (!entry) {
        return master_key_fault("keyring master entry: ", entry.error());
    }
    auto stored = entry->get_password();
    if (stored) {
        return parse_master_key(*stored);
    }
    if (stored.error().kind != StoreErrorKind::NoEntry) {
        return master_key_fault("keyring master entry: ", stored.error());
    }
    AccessError missing(k_master_key_missing);
    missing.master_key_missing = true;
    return std::unexpected(std::move(missing));
}

struct MadeKey {
    MasterKey key;
    bool made;
};

// The stored master key, or a new one stored first when there is none.
AccessResult<MadeKey> read_or_make_master_key()
{
    std::lock_guard lock(g_master_key_creation);
    // Another save may have stored a key while this one waited.
    auto stored = read_master_key();
    if (stored) {
        return MadeKey{*stored, false};
    }
    if (!stored.error().master_key_missing) {
        return std::unexpected(std::move(stored.error()));
    }
    auto entry = open_keyring_entry(k_master_key_account);
    if (!entry) {
        return master_key_fault("keyring master entry: ", entry.error());
    }
    MadeKey made{{}, true};
    if (RAND_bytes(made.key.data(), static_cast<int>(made.key.size())) != 1) {
        return master_key_fault(AccessError("master key save: the random generator failed"));
    }
    std::string encoded = base64_encode(std::span<const std::uint8_t>(made.key));
    auto saved = entry->set_password(encoded);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    if (!saved) {
        OPENSSL_cleanse(made.key.data(), made.key.size());
        return master_key_fault("master key save: ", saved.error());
    }
    return made;
}

}  // namespace

AccessResult<MasterKey> load_master_key()
{
    if (t_key_scope == nullptr) {
        return read_master_key();
    }
    if (!t_key_scope->m_answer) {
        t_key_scope->m_answer = read_master_key();
    }
    return *t_key_scope->m_answer;
}

AccessResult<bool> make_master_key_if_missing()
{
    if (auto known = load_master_key(); known || !known.error().master_key_missing) {
        if (known) {
            OPENSSL_cleanse(known->data(), known->size());
            return false;
        }
        return std::unexpected(std::move(known.error()));
    }
    auto made = read_or_make_master_key();
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    if (t_key_scope != nullptr) {
        t_key_scope->m_answer = made->key;
    }
    OPENSSL_cleanse(made->key.data(), made->key.size());
    return made->made;
}

AccessResult<MasterKey> load_or_create_master_key()
{
    if (auto made = make_master_key_if_missing(); !made) {
        return std::unexpected(std::move(made.error()));
    }
    if (t_key_scope != nullptr) {
        return load_master_key();
    }
    return read_master_key();
}

AccessResult<void> check_master_key()
{
    auto key = load_master_key();
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    OPENSSL_cleanse(key->data(), key->size());
    return {};
}

bool needs_sealing(std::string_view plain)
{
    return !plain.empty() && !starts_with_prefix(plain);
}

MasterKeyScope::MasterKeyScope() : m_outer(t_key_scope == nullptr)
{
    if (m_outer) {
        t_key_scope = this;
    }
}

MasterKeyScope::~MasterKeyScope()
{
    if (!m_outer) {
        return;
    }
    if (m_answer && m_answer->has_value()) {
        OPENSSL_cleanse((*m_answer)->data(), (*m_answer)->size());
    }
    t_key_scope = nullptr;
}

AccessResult<std::string> encrypt_secret(std::string_view plain)
{
    if (plain.empty()) {
        return std::string();
    }
    if (starts_with_prefix(plain)) {
        return std::string(plain);
    }
    auto key = load_or_create_master_key();
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    KeyGuard guard{*key};

    std::vector<std::uint8_t> sealed(k_nonce_size);
    if (RAND_bytes(sealed.data(), static_cast<int>(k_nonce_size)) != 1) {
        return fail("encrypt failed");
    }
    if (plain.size() > k_max_plain) {
        return fail("encrypt failed");
    }
    sealed.resize(k_nonce_size + plain.size() + k_tag_size);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int final_size = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(k_nonce_size), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), sealed.data()) != 1 ||
        !update_all(ctx.get(), reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                    sealed.data() + k_nonce_size, EVP_EncryptUpdate) ||
        EVP_EncryptFinal_ex(ctx.get(), sealed.data() + k_nonce_size + plain.size(), &final_size) != 1 ||
        final_size != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(k_tag_size),
                            sealed.data() + k_nonce_size + plain.size()) != 1) {
        return fail("encrypt failed");
    }
    return std::string(k_prefix) + base64_encode(std::span<const std::uint8_t>(sealed));
}

AccessResult<std::string> decrypt_secret(std::string_view stored)
{
    if (stored.empty()) {
        return std::string();
    }
    if (!starts_with_prefix(stored)) {
        return std::string(stored);
    }
    auto decoded = base64_decode(text::trim(stored.substr(k_prefix.size())));
    if (!decoded) {
        return fail("ciphertext decode failed");
    }
    const std::vector<std::uint8_t>& sealed = *decoded;
    if (sealed.size() <= k_nonce_size) {
        return fail("ciphertext too short");
    }
    auto key = load_master_key();
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    KeyGuard guard{*key};
    if (sealed.size() < k_nonce_size + k_tag_size || sealed.size() > k_max_sealed) {
        return fail("decrypt failed");
    }

    const std::size_t cipher_size = sealed.size() - k_nonce_size - k_tag_size;
    const std::uint8_t* nonce = sealed.data();
    const std::uint8_t* cipher = nonce + k_nonce_size;
    std::vector<std::uint8_t> tag(cipher + cipher_size, cipher + cipher_size + k_tag_size);
    std::string plain(cipher_size, '\0');

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int final_size = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(k_nonce_size), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) != 1 ||
        !update_all(ctx.get(), cipher, cipher_size, reinterpret_cast<std::uint8_t*>(plain.data()),
                    EVP_DecryptUpdate) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(k_tag_size), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<std::uint8_t*>(plain.data()) + cipher_size,
                            &final_size) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("decrypt failed");
    }
    if (!text::is_valid_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("utf8 failed");
    }
    return plain;
}

}  // namespace vestral
