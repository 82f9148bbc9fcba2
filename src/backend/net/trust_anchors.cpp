#include "backend/net/trust_anchors.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vestral::net {
namespace {

Result<std::string> read_whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("cannot read the CA file " + path + ": " + std::strerror(errno));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return fail("cannot read the CA file " + path);
    }
    return content.str();
}

// curl's built-in system bundle file and certificate directory.
struct SystemAnchors {
    std::string bundle;
    std::string dir;
};

const SystemAnchors& system_anchors()
{
    static const SystemAnchors anchors = [] {
        SystemAnchors found;
        if (CURL* probe = curl_easy_init(); probe != nullptr) {
            char* bundle = nullptr;
            char* dir = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr) {
                found.bundle = bundle;
            }
            if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) {
                found.dir = dir;
            }
            curl_easy_cleanup(probe);
        }
        std::error_code ignored;
        if (!found.bundle.empty() && !std::filesystem::is_regular_file(found.bundle, ignored)) {
            found.bundle.clear();
        }
        if (!found.dir.empty() && !std::filesystem::is_directory(found.dir, ignored)) {
            found.dir.clear();
        }
        return found;
    }();
    return anchors;
}

}  // namespace

// An extra CA file is trusted besides the system store: with a system
// certificate directory the file takes the place of the system bundle file
// (the directory holds the same certificates and is read by hash only as
// needed); without one, the system bundle and the file are joined into one
// blob.
Result<std::shared_ptr<const TrustAnchors>> TrustAnchors::load(const std::string& ca_file)
{
    const SystemAnchors& system = system_anchors();
    auto anchors = std::make_shared<TrustAnchors>();
    if (ca_file.empty()) {
        // With the bundle alone curl keeps it parsed between connections,
        // which it does not while a directory is set too (a parse costs tens
        // of milliseconds).
        if (!system.bundle.empty()) {
            anchors->m_source = Source::SystemBundle;
        }
        return std::shared_ptr<const TrustAnchors>(std::move(anchors));
    }
    auto extra = read_whole_file(ca_file);
    if (!extra) {
        return fail(extra.error());
    }
    if (!system.dir.empty()) {
        anchors->m_source = Source::ExtraBesideSystem;
        anchors->m_ca_file = ca_file;
        return std::shared_ptr<const TrustAnchors>(std::move(anchors));
    }
    anchors->m_source = Source::JoinedBlob;
    if (!system.bundle.empty()) {
        if (auto bundle = read_whole_file(system.bundle)) {
            anchors->m_blob = std::move(*bundle);
        }
    }
    if (!anchors->m_blob.empty() && anchors->m_blob.back() != '\n') {
        anchors->m_blob += '\n';
    }
    anchors->m_blob += *extra;
    return std::shared_ptr<const TrustAnchors>(std::move(anchors));
}

CURLcode TrustAnchors::apply(CURL* easy) const
{
    switch (m_source) {
    case Source::CurlDefault:
        return CURLE_OK;
    case Source::SystemBundle:
        return curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    case Source::ExtraBesideSystem:
        return curl_easy_setopt(easy, CURLOPT_CAINFO, m_ca_file.c_str());
    case Source::JoinedBlob: {
        curl_blob blob{const_cast<char*>(m_blob.data()), m_blob.size(), CURL_BLOB_NOCOPY};
        return curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    }
    return CURLE_OK;
}

}  // namespace vestral::net
