#pragma once

// A certificate authority and a server certificate made for the test run, so HTTPS over loopback is
// checked exactly like HTTPS in production: the client trusts the test CA through a CA bundle file.

#include <string>

namespace launcher::testkit {

class TestCertificates {
public:
    // Generated on first use and then shared by the whole process. Thread-safe.
    static const TestCertificates& Get();

    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // The test CA (PEM). A PEM file holding it is at CaBundlePath().
    const std::string& CaCertificatePem() const { return caCertificatePem_; }
    // For "127.0.0.1" and "localhost" (IP and DNS subject alternative names), signed by the test CA.
    const std::string& ServerCertificatePem() const { return serverCertificatePem_; }
    const std::string& ServerPrivateKeyPem() const { return serverPrivateKeyPem_; }

    // Hand this to TransportOptions::caBundle or BuildSettings::caBundle. Removed when the process ends.
    const std::string& CaBundlePath() const { return caBundlePath_; }

private:
    TestCertificates();

    std::string caCertificatePem_;
    std::string serverCertificatePem_;
    std::string serverPrivateKeyPem_;
    std::string caBundlePath_;
};

} // namespace launcher::testkit
