/*
 * Reads and writes the forum's "yyyy-MM-dd HH:mm:ss" times and hooks them into the JSON record
 * reader and writer. Read checks the length and the separators first, then reads each field as
 * plain digits, then lets std::chrono refuse a day that does not exist. Write splits the time into
 * a day and a time of day and formats them with snprintf. The ReadValue and WriteValue
 * specializations carry a JSON string through these two.
 */
#include "forum/ForumMessage.h"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace launcher::forum {

namespace {

constexpr std::string_view kFormat = "yyyy-MM-dd HH:mm:ss";

[[noreturn]] void ThrowNotForumTime() {
    throw json::JsonReadError("Ein Zeitpunkt des Forums hat nicht die Form '" + std::string(kFormat) + "'.");
}

// The decimal number of exactly the digits at [position, position + length); sign or blanks are not
// digits.
int DigitsAt(std::string_view text, std::size_t position, std::size_t length) {
    // At most four digits are read, so the number stays below 10000 and cannot overflow int.
    int number = 0;
    for (const char character : text.substr(position, length)) {
        if (character < '0' || character > '9') {
            ThrowNotForumTime();
        }
        number = number * 10 + (character - '0');
    }
    return number;
}

void RequireCharacterAt(std::string_view text, std::size_t position, char expected) {
    if (text[position] != expected) {
        ThrowNotForumTime();
    }
}

} // namespace

ForumDateTime ForumDateTimeConverter::Read(std::string_view text) {
    // Checking the length first keeps every fixed position below inside text, so text[position]
    // never reads past its end.
    if (text.size() != kFormat.size()) {
        ThrowNotForumTime();
    }
    RequireCharacterAt(text, 4, '-');
    RequireCharacterAt(text, 7, '-');
    RequireCharacterAt(text, 10, ' ');
    RequireCharacterAt(text, 13, ':');
    RequireCharacterAt(text, 16, ':');
    const int year = DigitsAt(text, 0, 4);
    const auto month = static_cast<unsigned>(DigitsAt(text, 5, 2));
    const auto day = static_cast<unsigned>(DigitsAt(text, 8, 2));
    const int hour = DigitsAt(text, 11, 2);
    const int minute = DigitsAt(text, 14, 2);
    const int second = DigitsAt(text, 17, 2);

    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                           std::chrono::day{day}};
    // year < 1 is checked on its own because date.ok() accepts year 0, which "0000" would give.
    if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) {
        throw json::JsonReadError(
            "Ein Zeitpunkt des Forums nennt einen Tag oder eine Uhrzeit, die es nicht gibt.");
    }
    return ForumDateTime{std::chrono::local_days{date} + std::chrono::hours{hour} +
                         std::chrono::minutes{minute} + std::chrono::seconds{second}};
}

std::string ForumDateTimeConverter::Write(const ForumDateTime& dateTime) {
    // floor rather than a truncating cast keeps the time of day non-negative for a time before the
    // epoch: one second before a midnight becomes the previous day at 23:59:59.
    const auto days = std::chrono::floor<std::chrono::days>(dateTime.value);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss time{dateTime.value - days};
    const int year = static_cast<int>(date.year());
    // Four digits keep the text at the format's 19 characters; a fifth year digit would make a
    // text that Read refuses by its length.
    if (year < 1 || year > 9999) {
        throw std::invalid_argument("Das Jahr " + std::to_string(year) + " passt nicht in die Form '" +
                                    std::string(kFormat) + "'.");
    }
    std::array<char, 32> text{};
    const int length = std::snprintf(
        text.data(), text.size(), "%04d-%02u-%02u %02d:%02d:%02d", year, static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
        static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    // length is the count snprintf wrote, without the terminating null.
    return std::string(text.data(), static_cast<std::size_t>(length));
}

} // namespace launcher::forum

namespace launcher::json::detail {

template <>
void ReadValue<forum::ForumDateTime>(const nlohmann::json& value, forum::ForumDateTime& out,
                                     Registry /*registry*/) {
    // A number, null or other non-string value is refused as the wrong kind before any conversion.
    if (!value.is_string()) {
        ThrowWrongKind("ein Zeitpunkt als Text", value);
    }
    out = forum::ForumDateTimeConverter::Read(value.get_ref<const std::string&>());
}

template <> nlohmann::ordered_json WriteValue<forum::ForumDateTime>(const forum::ForumDateTime& value) {
    return nlohmann::ordered_json(forum::ForumDateTimeConverter::Write(value));
}

} // namespace launcher::json::detail
