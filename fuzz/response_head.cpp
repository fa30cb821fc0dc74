// The heads of HTTP answers: each line as libcurl hands it over goes through the transport's
// ResponseHeadReader, which stops at the first line it refuses, as the transfer then ends.

#include "FuzzSupport.h"
#include "net/ResponseHead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace launcher::net;
    std::string_view rest = launcher::fuzz::AsText(data, size);
    if (const auto status = ParseStatusLine(launcher::fuzz::SplitAtFirst(rest, '\n').first)) {
        launcher::fuzz::Require(status->statusCode >= 0 && status->statusCode <= 999,
                                "a status code has three digits");
    }
    ResponseHeadReader reader;
    HttpResponse response;
    while (!rest.empty()) {
        const std::size_t lineEnd = rest.find('\n');
        const std::size_t length = lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1;
        if (!reader.ReadLine(rest.substr(0, length), response)) {
            launcher::fuzz::Require(!reader.Refusal().empty(), "a refused head says why");
            break;
        }
        rest.remove_prefix(length);
    }
    return 0;
}
