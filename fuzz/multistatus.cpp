// WebDAV multistatus answers: net::ParseMultistatus, then for every entry what the client update run
// takes from it: its name, the server's checksum, and whether its address lies on the cloud server.

#include "FuzzSupport.h"
#include "sync/RemoteListing.h"
#include "common/Failures.h"
#include "net/WebDavClient.h"

#include <memory>

namespace {

// The listing never sends anything while it looks at addresses.
class RefusingHandler : public launcher::net::HttpHandler {
public:
    launcher::net::HttpResponse Send(launcher::net::HttpRequest& /*request*/,
                                     launcher::net::HttpBodyConsumer* /*consumer*/) override {
        launcher::fuzz::Require(false, "nothing is sent while a multistatus answer is read");
        return {};
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace launcher;
    static net::HttpClient client(std::make_unique<RefusingHandler>(),
                                  "https://cloud.example/remote.php/dav/");
    static const net::WebDavClient webDav(client);
    for (const net::DavResource& resource : net::ParseMultistatus(fuzz::AsText(data, size))) {
        static_cast<void>(webDav.IsOnOwnOrigin(resource.href));
        try {
            static_cast<void>(sync::GetResourceName(resource));
            static_cast<void>(sync::ExtractDesiredChecksum(resource));
        } catch (const OutsideWorldError&) {
        }
    }
    return 0;
}
