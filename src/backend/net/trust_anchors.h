#pragma once

#include "backend/base/result.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace vestral::net {

// The certificates a client verifies its peers against: the system store,
// and an extra CA file trusted besides it. Loaded once per client (the extra
// file is read then) and shared by that client's transfers.
class TrustAnchors {
public:
    // The system store alone when `ca_file` is empty; an unreadable file is
    // an error naming it.
    static Result<std::shared_ptr<const TrustAnchors>> load(const std::string& ca_file);

    // Points one transfer at these anchors; they must outlive the transfer.
    // Gives curl's refusal of a setting, with which the transfer must not go.
    CURLcode apply(CURL* easy) const;

private:
    enum class Source {
        CurlDefault,        // curl's own settings (no system bundle was found)
        SystemBundle,       // the system bundle file alone
        ExtraBesideSystem,  // the extra file in place of the bundle, beside the system directory
        JoinedBlob,         // the system bundle and the extra file together in memory
    };

    Source m_source = Source::CurlDefault;
    std::string m_ca_file;
    std::string m_blob;
};

}  // namespace vestral::net
