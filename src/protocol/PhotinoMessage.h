#pragma once

// The one record exchanged with the page, its wire format and the way every part of the launcher
// sends to the page.

#include "common/JsonRecords.h"
#include "ui/PhotinoWindow.h"

#include <cstdint>
#include <future>
#include <optional>
#include <string>

namespace launcher::protocol {

using ui::PhotinoWindow;

enum class PhotinoMessageType : std::int32_t {
    READY = 0,
    CONFIGURATION = 1,
    LOGIN = 2,
    MESSAGE = 3,
    FILECOUNT = 4,
    CURRENTFILE = 5,
    START = 6,
    FORUMMESSAGE = 7,
    MOVEWINDOW = 8,
    VERSION = 9,
    EXIT = 10,
    // Page to launcher: Value names the folder field, Message holds its text; the launcher shows the
    // system's folder dialog. Launcher to page: Value names the field, Message is the chosen folder's
    // absolute path, null when nothing was chosen.
    SELECTFOLDER = 11,
    // Page to launcher: Value names the folder field, Message holds its text; the launcher opens the
    // configured folder of that field in the file manager.
    OPENFOLDER = 12,
    // Page to launcher: Value names the folder field, NextValue numbers the request, Message holds the
    // field's text. Launcher to page: the same Value and NextValue, Message the full path that the text
    // stands for, null for an empty text.
    FULLPATH = 13,
    // The launcher's report of a file run's data amounts: Message holds a JSON object (see
    // DownloadProgress), sent at most a few times a second and never written to the log.
    DOWNLOADPROGRESS = 14,
    // Page to launcher: the LOGIN sequence with a full check of the client files, each one hashed
    // whatever the index of verified files says. Refused like LOGIN while a LOGIN runs.
    CHECKFILES = 15,
};

struct PhotinoMessage {
    PhotinoMessageType MessageType = PhotinoMessageType::READY;
    std::optional<std::int32_t> Value;
    std::optional<std::int32_t> NextValue;
    std::optional<std::string> Message;

    bool operator==(const PhotinoMessage&) const = default;
};

// A message of the kind that carries only a text.
PhotinoMessage TextMessage(PhotinoMessageType type, std::optional<std::string> text);

// The kind's name, or its number when it has none.
std::string MessageTypeName(PhotinoMessageType type);

// Reads one page message. Yields nothing for the JSON literal null; throws json::JsonReadError for
// text that is not JSON, an unknown member, an unknown kind name or a member of the wrong JSON type.
std::optional<PhotinoMessage> ReadPhotinoMessage(const std::string& text);

// All four members in order, nulls written, indented by two spaces.
std::string WritePhotinoMessage(const PhotinoMessage& message);

namespace PhotinoExtensions {
// Serialises the message, writes it to the log under "send" (waiting for the entry), then hands it
// to the window. The future completes once the text is queued, in order, for the page.
std::future<void> SendWebMessageAsync(PhotinoWindow& window, const PhotinoMessage& message);
} // namespace PhotinoExtensions

// Sends one status line (kind MESSAGE) and waits until it is queued for the page.
void SendLine(PhotinoWindow& window, const std::string& text);

// Sends a message and waits until it is queued for the page.
void Send(PhotinoWindow& window, const PhotinoMessage& message);

// Sends a message without a log entry, for the frequent progress reports that would drown the log's
// lines; waits until it is queued for the page.
void SendUnlogged(PhotinoWindow& window, const PhotinoMessage& message);

} // namespace launcher::protocol

template <> struct launcher::json::RecordFields<launcher::protocol::PhotinoMessage> {
    using M = launcher::protocol::PhotinoMessage;
    static constexpr auto fields =
        std::make_tuple(Field{"MessageType", &M::MessageType}, Field{"Value", &M::Value},
                        Field{"NextValue", &M::NextValue}, Field{"Message", &M::Message});
};

template <> struct launcher::json::EnumNames<launcher::protocol::PhotinoMessageType> {
    using T = launcher::protocol::PhotinoMessageType;
    static constexpr std::array<std::pair<T, std::string_view>, 16> names{{
        {T::READY, "READY"},
        {T::CONFIGURATION, "CONFIGURATION"},
        {T::LOGIN, "LOGIN"},
        {T::MESSAGE, "MESSAGE"},
        {T::FILECOUNT, "FILECOUNT"},
        {T::CURRENTFILE, "CURRENTFILE"},
        {T::START, "START"},
        {T::FORUMMESSAGE, "FORUMMESSAGE"},
        {T::MOVEWINDOW, "MOVEWINDOW"},
        {T::VERSION, "VERSION"},
        {T::EXIT, "EXIT"},
        {T::SELECTFOLDER, "SELECTFOLDER"},
        {T::OPENFOLDER, "OPENFOLDER"},
        {T::FULLPATH, "FULLPATH"},
        {T::DOWNLOADPROGRESS, "DOWNLOADPROGRESS"},
        {T::CHECKFILES, "CHECKFILES"},
    }};
};
