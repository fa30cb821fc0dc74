#pragma once

// Table-driven JSON reading and writing of plain records.
//
// Each record type names its members once, in a RecordFields specialisation (JSON member name ->
// field). Two registries read and write them:
//  - Precise, for the launcher's own records (page messages, configuration): member names matched
//    without regard to case, unknown members rejected, enumerations written by name.
//  - Lean, for answers of web services: member names matched without regard to case, unknown
//    members skipped.
// Both leave absent members at the record's defaults, write indented with two spaces in declaration
// order, write absent optionals as null, and accept numbers only as JSON numbers.

#include "common/Text.h"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace launcher::json {

enum class Registry { Precise, Lean };

// A text that is not JSON, or JSON that does not fit the record's shape.
class JsonReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

template <class Record, class Member> struct Field {
    std::string_view name;
    Member Record::*member;
};
template <class Record, class Member> Field(std::string_view, Member Record::*) -> Field<Record, Member>;

// Specialise with `static constexpr auto fields = std::make_tuple(Field{"Name", &Record::Name}, ...);`
template <class Record> struct RecordFields;

// Specialise with `static constexpr std::array<std::pair<Enum, std::string_view>, N> names{...};`
template <class Enum> struct EnumNames;

template <class T>
concept JsonRecord = requires {
    RecordFields<T>::fields;
};

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires {
    EnumNames<T>::names;
};

using launcher::EqualsIgnoringCase;

// How deeply arrays and objects may nest. Real documents stay far below; the limit keeps a hostile
// answer from exhausting the stack of code that walks the value recursively.
inline constexpr int kMaximumJsonDepth = 64;

// Parses text as JSON; a leading UTF-8 byte order mark is skipped. Throws JsonReadError, whose message
// names the position of the fault but never quotes the text: an answer may carry a token.
nlohmann::json ParseJson(std::string_view text);

// Write JSON, indented by two spaces or on one line. Text that is not UTF-8 (a name from outside) is
// written with U+FFFD for each broken piece, as ValidUtf8 does, rather than failing the write.
std::string WriteIndented(const nlohmann::ordered_json& value);
std::string WriteCompact(const nlohmann::json& value);

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T> struct IsStringMap<std::map<std::string, T>> : std::true_type {};

[[noreturn]] void ThrowWrongKind(std::string_view expected, const nlohmann::json& value);

template <class T> void ReadValue(const nlohmann::json& value, T& out, Registry registry);

template <class Enum> std::optional<Enum> EnumFromName(std::string_view name) {
    for (const auto& [enumValue, enumName] : EnumNames<Enum>::names) {
        if (EqualsIgnoringCase(enumName, name)) {
            return enumValue;
        }
    }
    return std::nullopt;
}

template <class Integer> Integer ReadInteger(const nlohmann::json& value) {
    if (value.is_number_integer() || value.is_number_unsigned()) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) {
                return static_cast<Integer>(number);
            }
        } else {
            const auto number = value.get<std::int64_t>();
            if (number >= static_cast<std::int64_t>(std::numeric_limits<Integer>::min()) &&
                number <= static_cast<std::int64_t>(std::numeric_limits<Integer>::max())) {
                return static_cast<Integer>(number);
            }
        }
        throw JsonReadError("Eine Zahl liegt außerhalb des erlaubten Bereichs.");
    }
    ThrowWrongKind("eine ganze Zahl", value);
}

template <class Record> void ReadRecord(const nlohmann::json& value, Record& out, Registry registry) {
    if (!value.is_object()) {
        ThrowWrongKind("ein Objekt", value);
    }
    for (const auto& item : value.items()) {
        const std::string& key = item.key();
        const nlohmann::json& memberValue = item.value();
        bool known = false;
        std::apply(
            [&](const auto&... field) {
                const auto readIfNamed = [&](const auto& oneField) {
                    if (!known && EqualsIgnoringCase(oneField.name, key)) {
                        known = true;
                        ReadValue(memberValue, out.*(oneField.member), registry);
                    }
                };
                (readIfNamed(field), ...);
            },
            RecordFields<Record>::fields);
        if (!known && registry == Registry::Precise) {
            throw JsonReadError("Das JSON-Element '" + key + "' ist unbekannt.");
        }
    }
}

template <class T> void ReadValue(const nlohmann::json& value, T& out, Registry registry) {
    if constexpr (IsOptional<T>::value) {
        if (value.is_null()) {
            out.reset();
        } else {
            typename T::value_type inner{};
            ReadValue(value, inner, registry);
            out = std::move(inner);
        }
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = value;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (value.is_null()) {
            out.clear();
        } else if (value.is_string()) {
            out = value.get<std::string>();
        } else {
            ThrowWrongKind("ein Text", value);
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) {
            ThrowWrongKind("true oder false", value);
        }
        out = value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        out = ReadInteger<T>(value);
    } else if constexpr (NamedEnum<T>) {
        if (value.is_string()) {
            const auto named = EnumFromName<T>(value.get<std::string>());
            if (!named) {
                throw JsonReadError("Der Name ist kein bekannter Wert.");
            }
            out = *named;
        } else {
            out = static_cast<T>(ReadInteger<std::underlying_type_t<T>>(value));
        }
    } else if constexpr (IsVector<T>::value) {
        if (!value.is_array()) {
            ThrowWrongKind("eine Liste", value);
        }
        T items;
        items.reserve(value.size());
        for (const auto& element : value) {
            typename T::value_type item{};
            ReadValue(element, item, registry);
            items.push_back(std::move(item));
        }
        out = std::move(items);
    } else if constexpr (IsStringMap<T>::value) {
        if (!value.is_object()) {
            ThrowWrongKind("ein Objekt", value);
        }
        T entries;
        for (const auto& [key, element] : value.items()) {
            typename T::mapped_type item{};
            ReadValue(element, item, registry);
            entries.insert_or_assign(key, std::move(item));
        }
        out = std::move(entries);
    } else if constexpr (JsonRecord<T>) {
        ReadRecord(value, out, registry);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading for this member type");
    }
}

template <class T> nlohmann::ordered_json WriteValue(const T& value) {
    if constexpr (IsOptional<T>::value) {
        return value ? WriteValue(*value) : nlohmann::ordered_json(nullptr);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return nlohmann::ordered_json::parse(WriteCompact(value));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
        return nlohmann::ordered_json(value);
    } else if constexpr (NamedEnum<T>) {
        for (const auto& [enumValue, enumName] : EnumNames<T>::names) {
            if (enumValue == value) {
                return nlohmann::ordered_json(std::string(enumName));
            }
        }
        return nlohmann::ordered_json(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (IsVector<T>::value) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& item : value) {
            array.push_back(WriteValue(item));
        }
        return array;
    } else if constexpr (IsStringMap<T>::value) {
        auto object = nlohmann::ordered_json::object();
        for (const auto& [key, item] : value) {
            object[key] = WriteValue(item);
        }
        return object;
    } else if constexpr (JsonRecord<T>) {
        auto object = nlohmann::ordered_json::object();
        std::apply(
            [&](const auto&... field) {
                ((object[std::string(field.name)] = WriteValue(value.*(field.member))), ...);
            },
            RecordFields<T>::fields);
        return object;
    } else {
        static_assert(sizeof(T) == 0, "no JSON writing for this member type");
    }
}

} // namespace detail

// Reads one record from text. Yields nothing for the JSON literal null; throws JsonReadError when the
// text is not JSON or does not fit the record.
template <JsonRecord T> std::optional<T> FromJson(const nlohmann::json& document, Registry registry) {
    if (document.is_null()) {
        return std::nullopt;
    }
    T record{};
    detail::ReadRecord(document, record, registry);
    return record;
}

template <JsonRecord T> std::optional<T> Deserialize(std::string_view text, Registry registry) {
    const auto document = ParseJson(text);
    return FromJson<T>(document, registry);
}

template <JsonRecord T> std::string Serialize(const T& record) {
    return WriteIndented(detail::WriteValue(record));
}

} // namespace launcher::json
