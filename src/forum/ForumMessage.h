#pragma once

// One post of the game world's forum as its web API writes it, and the forum's way of writing a time.

#include "common/JsonRecords.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::forum {

// A date and time on the forum's clock, without a time zone, to the second.
struct ForumDateTime {
    std::chrono::local_seconds value{};

    bool operator==(const ForumDateTime&) const = default;
};

// The forum's format "yyyy-MM-dd HH:mm:ss": four-digit year, two-digit month, day, 24-hour hour,
// minute and second, one blank between date and time; nothing before or after, no time zone.
class ForumDateTimeConverter {
public:
    // Throws json::JsonReadError for a text of another form or a date or time that does not exist
    // (month 13, 30 February, hour 24, year 0).
    static ForumDateTime Read(std::string_view text);
    // Throws std::invalid_argument for a time outside the years 1 to 9999, which the format cannot hold.
    static std::string Write(const ForumDateTime& dateTime);
};

struct ForumMessage {
    std::int32_t Id = 0;
    std::optional<std::string> Title;
    std::optional<std::string> Subtitle;
    std::optional<std::string> Sender;
    std::optional<std::string> Slug;
    ForumDateTime WrittenAt;
    std::int32_t ForumId = 0;
    std::optional<std::string> Body;
    std::optional<std::string> HtmlBody;

    bool operator==(const ForumMessage&) const = default;
};

} // namespace launcher::forum

template <> struct launcher::json::RecordFields<launcher::forum::ForumMessage> {
    using M = launcher::forum::ForumMessage;
    static constexpr auto fields = std::make_tuple(
        Field{"mess_id", &M::Id}, Field{"titel", &M::Title}, Field{"subtitel", &M::Subtitle},
        Field{"sender", &M::Sender}, Field{"slug", &M::Slug}, Field{"written_at", &M::WrittenAt},
        Field{"foren_id", &M::ForumId}, Field{"body", &M::Body}, Field{"html_body", &M::HtmlBody});
};

// The record reader and writer take the forum's time through its converter, as a JSON string.
namespace launcher::json::detail {
template <>
void ReadValue<launcher::forum::ForumDateTime>(const nlohmann::json& value,
                                               launcher::forum::ForumDateTime& out, Registry registry);
template <>
nlohmann::ordered_json
WriteValue<launcher::forum::ForumDateTime>(const launcher::forum::ForumDateTime& value);
} // namespace launcher::json::detail
