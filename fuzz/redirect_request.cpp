// The browser's request to the loopback listener: the request target of the received bytes and, for
// the callback path, the parameters of its query, as the redirect receiver reads them.

#include "FuzzSupport.h"
#include "cloud/AuthorizationRequest.h"
#include "cloud/RedirectReceiver.h"

#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace launcher::cloud;
    const std::string_view received = launcher::fuzz::AsText(data, size);
    const std::optional<std::string> target = RequestTargetOf(received);
    if (target) {
        const std::string_view query = launcher::fuzz::SplitAtFirst(*target, '?').second;
        static_cast<void>(ParseQuery(query));
    }
    return 0;
}
