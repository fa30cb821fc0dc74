/*
 * Builds, names, reads and writes the page's messages and sends them to the window. Send and
 * SendLine go through SendWebMessageAsync, which logs each text under "send", while SendUnlogged
 * skips the log. Each send function here waits on the window's future before returning.
 */
#include "protocol/PhotinoMessage.h"

#include "log/LogService.h"

namespace launcher::protocol {

PhotinoMessage TextMessage(PhotinoMessageType type, std::optional<std::string> text) {
    PhotinoMessage message;
    message.MessageType = type;
    message.Message = std::move(text);
    return message;
}

// Looks the kind up in the EnumNames table; a value missing from it, such as 42, yields "42".
std::string MessageTypeName(PhotinoMessageType type) {
    for (const auto& [value, name] : json::EnumNames<PhotinoMessageType>::names) {
        if (value == type) {
            return std::string(name);
        }
    }
    return std::to_string(static_cast<std::int32_t>(type));
}

std::optional<PhotinoMessage> ReadPhotinoMessage(const std::string& text) {
    return json::Deserialize<PhotinoMessage>(text, json::Registry::Precise);
}

std::string WritePhotinoMessage(const PhotinoMessage& message) {
    return json::Serialize(message);
}

namespace PhotinoExtensions {
std::future<void> SendWebMessageAsync(PhotinoWindow& window, const PhotinoMessage& message) {
    const std::string text = WritePhotinoMessage(message);
    // The entry is written only while a current LogService exists; without one the message still
    // goes to the page.
    if (const auto log = LogService::Current()) {
        log->Write("send", text);
    }
    return window.SendWebMessageAsync(text);
}
} // namespace PhotinoExtensions

void Send(PhotinoWindow& window, const PhotinoMessage& message) {
    PhotinoExtensions::SendWebMessageAsync(window, message).get();
}

void SendUnlogged(PhotinoWindow& window, const PhotinoMessage& message) {
    window.SendWebMessageAsync(WritePhotinoMessage(message)).get();
}

void SendLine(PhotinoWindow& window, const std::string& text) {
    Send(window, TextMessage(PhotinoMessageType::MESSAGE, text));
}

} // namespace launcher::protocol
