// Where HTTPS trust comes from when the build settings name no CA bundle: the system's own certificate
// authorities. On Windows the HTTP library is built without any certificate file, so no file named after
// the build machine's layout is trusted there, and the transport asks the system's certificate store.

#include "platform/System.h"

#include <curl/curl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace launcher::net {
namespace {

struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

std::string DefaultCertificateSource(CURLINFO which) {
    const std::unique_ptr<CURL, CurlHandleDeleter> handle(curl_easy_init());
    char* value = nullptr;
    if (curl_easy_getinfo(handle.get(), which, &value) != CURLE_OK || value == nullptr) {
        return {};
    }
    return value;
}

TEST(SystemTrust, TheDefaultCertificatesAreTheSystemsOwn) {
    const auto file = DefaultCertificateSource(CURLINFO_CAINFO);
    const auto folder = DefaultCertificateSource(CURLINFO_CAPATH);
    if (platform::TlsAsksSystemCertificateStore()) {
        // Built in, a path of the build machine would name a file any user may create on a player's one.
        EXPECT_EQ(file, "");
        EXPECT_EQ(folder, "");
    } else {
        ASSERT_FALSE(file.empty() && folder.empty()) << "no certificate source of this system is known";
        EXPECT_TRUE(file.empty() || std::filesystem::is_regular_file(file)) << file;
        EXPECT_TRUE(folder.empty() || std::filesystem::is_directory(folder)) << folder;
    }
}

} // namespace
} // namespace launcher::net
