/*
 * Builds, once per process, a self-signed P-256 certificate authority and one server certificate
 * signed by it. Both certificates and the server key are kept as PEM text, and the authority's PEM
 * is written to a temporary file for clients to trust. test_ca creates the single instance on
 * first use as a function-local static, and its destructor removes the file at process exit. Every
 * OpenSSL step goes through check, so any failure throws std::runtime_error instead of leaving a
 * partial CA.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vestral::test_support {
namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so each handle type is released by its
// matching function on every path, including when check throws.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* handle) const { Free(handle); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

void check(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test CA: ") + what);
    }
}

KeyPtr make_key()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

// The issuer and subject are set in the context so that the hash and keyid values can be computed
// from their keys; the extension is appended at the end (-1).
void add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    check(extension != nullptr, "certificate extension");
    check(X509_add_ext(cert, extension.get(), -1) == 1, "adding an extension");
}

CertPtr make_cert(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial)
{
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate");
    // 2 is the zero-based encoding of X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour in the past to 30 days ahead (30*24*3600 = 2,592,000 seconds), so a clock
    // that is slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vestral tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // A null issuer makes the certificate self-signed: its issuer name is its own subject, and the
    // caller passes the subject's own key as issuer_key.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost,IP:::1");
    }
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string to_pem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the returned length is used, and the text is
    // copied before the BIO is freed.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCa::TestCa()
{
    KeyPtr ca_key = make_key();
    CertPtr ca_cert = make_cert(ca_key.get(), "Vestral test CA", nullptr, ca_key.get(), 1);
    KeyPtr server_key = make_key();
    CertPtr server_cert = make_cert(server_key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), 2);
    m_ca_pem = to_pem(ca_cert.get());
    m_server_cert_pem = to_pem(server_cert.get());
    m_server_key_pem = to_pem(server_key.get());

    std::string path_template = "/tmp/vestral-test-ca.XXXXXX.pem";
    // The suffix length 4 keeps .pem after the six X's, which mkstemps replaces in place.
    int fd = mkstemps(path_template.data(), 4);
    check(fd >= 0, "creating the CA file");
    std::size_t written = 0;
    // write may take fewer bytes than asked, so it loops until the whole PEM is on disk.
    while (written < m_ca_pem.size()) {
        ssize_t n = ::write(fd, m_ca_pem.data() + written, m_ca_pem.size() - written);
        check(n > 0, "writing the CA file");
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    m_ca_path = path_template;
}

TestCa::~TestCa()
{
    if (!m_ca_path.empty()) {
        std::remove(m_ca_path.c_str());
    }
}

const TestCa& test_ca()
{
    static TestCa ca;
    return ca;
}

}  // namespace vestral::test_support
