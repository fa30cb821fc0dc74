#include "testkit/TestCertificates.h"

#include "platform/PathText.h"
#include "testkit/TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace launcher::testkit {
namespace {

// These deleters free each object with its own OpenSSL function on every path, including when
// Check throws partway through.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ExtensionDeleter {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;

void Check(bool succeeded, const char* what) {
    if (!succeeded) {
        throw std::runtime_error(std::string("test certificate generation failed: ") + what);
    }
}

Key GenerateKey() {
    // The null library context and property query select OpenSSL's defaults for the EC key.
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

// 63 random bits keep the serial positive and below 2^63, within the limit certificates allow. A
// random serial makes certificates from separate runs differ.
void SetRandomSerial(X509* certificate) {
    Bignum serial(BN_new());
    Check(serial != nullptr && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
    Check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr, "serial");
}

// A length of -1 makes OpenSSL read the text up to its terminating zero. Location -1 with set 0
// appends a new entry.
void SetCommonName(X509_NAME* name, const char* commonName) {
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1,
          "subject name");
}

// The context names issuer and subject, so "hash" and "keyid:always" can be computed from their
// keys. X509V3_set_ctx_nodb is used because no configuration database is given.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    Check(extension != nullptr && X509_add_ext(certificate, extension.get(), -1) == 1, value);
}

// A version 3 certificate valid from a day ago for a year, with the subject and key set; not yet signed.
Certificate NewCertificate(const char* commonName, EVP_PKEY* subjectKey) {
    Certificate certificate(X509_new());
    Check(certificate != nullptr, "certificate");
    // Versions count from zero, so 2 means version 3, which extensions require. The validity
    // starts a day back so a clock slightly behind still accepts it.
    Check(X509_set_version(certificate.get(), 2) == 1, "version");
    SetRandomSerial(certificate.get());
    Check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600) != nullptr, "validity");
    Check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 365L * 24 * 3600) != nullptr, "validity");
    SetCommonName(X509_get_subject_name(certificate.get()), commonName);
    Check(X509_set_pubkey(certificate.get(), subjectKey) == 1, "public key");
    return certificate;
}

// BIO_get_mem_data only points into the BIO's buffer, so the text is copied into the string before
// the Bio frees it.
std::string ToPem(X509* certificate) {
    const Bio bio(BIO_new(BIO_s_mem()));
    Check(bio != nullptr && PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<std::size_t>(length)};
}

std::string ToPem(EVP_PKEY* key) {
    const Bio bio(BIO_new(BIO_s_mem()));
    // The null cipher and passphrase write the key unencrypted, so a server can load it without a
    // password.
    Check(bio != nullptr &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<std::size_t>(length)};
}

// In a folder of its own, which goes with it.
std::string WriteTemporaryPemFile(const std::string& pem) {
    // Its own folder lets the destructor remove the parent without touching other files. The
    // stream is closed before the check, so a failure while flushing is caught.
    const auto file = MakeUniqueFolder("launcher-test-ca-") / "ca.pem";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << pem;
    out.close();
    Check(static_cast<bool>(out), "CA bundle file");
    return platform::Utf8FromPath(file);
}

} // namespace

// The function-local static is built on the first call, safely even from several threads, and
// destroyed at process exit.
const TestCertificates& TestCertificates::Get() {
    static const TestCertificates certificates;
    return certificates;
}

TestCertificates::TestCertificates() {
    const Key caKey = GenerateKey();
    const Certificate ca = NewCertificate("RODazuvavi Test CA", caKey.get());
    // Using its own subject as issuer and signing with its own key makes the CA self-signed.
    Check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The CA's subject key identifier has to exist before the server's keyid:always authority
    // identifier is added, which copies it and fails without it.
    AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    Check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

    const Key serverKey = GenerateKey();
    const Certificate server = NewCertificate("127.0.0.1", serverKey.get());
    Check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Both the IP address and localhost are listed as alternative names, so verification passes
    // whichever one a client connects to.
    AddExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    // Signing comes after every extension because the signature covers them; changing the
    // certificate afterwards would invalidate it.
    Check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "server signature");

    caCertificatePem_ = ToPem(ca.get());
    serverCertificatePem_ = ToPem(server.get());
    serverPrivateKeyPem_ = ToPem(serverKey.get());
    // The bundle holds only the CA certificate, which is all a client needs to verify the server.
    caBundlePath_ = WriteTemporaryPemFile(caCertificatePem_);
}

TestCertificates::~TestCertificates() {
    std::error_code ignored;
    // The whole folder is removed, not just the file, since WriteTemporaryPemFile made it for this
    // bundle alone.
    std::filesystem::remove_all(platform::PathFromUtf8(caBundlePath_).parent_path(), ignored);
}

} // namespace launcher::testkit
