// The page's messages: ReadPhotinoMessage over any text the page could send.

#include "FuzzSupport.h"
#include "protocol/PhotinoMessage.h"

#include <optional>
#include <string>

using launcher::protocol::PhotinoMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(launcher::fuzz::AsText(data, size));
    std::optional<PhotinoMessage> message;
    try {
        message = launcher::protocol::ReadPhotinoMessage(text);
    } catch (const launcher::json::JsonReadError&) {
        return 0;
    }
    if (message) {
        // The launcher writes messages of the same record; what it read must come back unchanged.
        const std::optional<PhotinoMessage> again =
            launcher::protocol::ReadPhotinoMessage(launcher::protocol::WritePhotinoMessage(*message));
        launcher::fuzz::Require(again == message, "a written page message reads back as itself");
    }
    return 0;
}
