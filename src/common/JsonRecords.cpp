#include "common/JsonRecords.h"

namespace launcher::json {

namespace {
std::string_view KindName(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::object:
        return "ein Objekt";
    case nlohmann::json::value_t::array:
        return "eine Liste";
    case nlohmann::json::value_t::string:
        return "ein Text";
    case nlohmann::json::value_t::boolean:
        return "ein Wahrheitswert";
    case nlohmann::json::value_t::number_float:
        return "eine Kommazahl";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "eine ganze Zahl";
    default:
        return "ein unbekannter Wert";
    }
}
} // namespace

nlohmann::json ParseJson(std::string_view text) {
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(byteOrderMark)) {
        text.remove_prefix(byteOrderMark.size());
    }
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw JsonReadError(error.what());
    }
}

std::string WriteIndented(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace detail {
void ThrowWrongKind(std::string_view expected, const nlohmann::json& value) {
    throw JsonReadError("Erwartet war " + std::string(expected) + ", gefunden wurde " +
                        std::string(KindName(value)) + ".");
}
} // namespace detail

} // namespace launcher::json
