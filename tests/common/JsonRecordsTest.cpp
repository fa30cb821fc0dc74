/*
 * Tests how records whose JSON member names are listed by RecordFields specializations are read by
 * Deserialize under the Lean or Precise registry and written back by Serialize. Reading matches
 * member names without regard to case, maps absent or null members to empty optionals, and throws
 * JsonReadError on values of the wrong kind, on input nested too deeply, or on broken JSON.
 * Precise also refuses members it does not know, at any depth. Writing follows the order of the
 * fields tuple, writes empty optionals as null and replaces bytes that are not UTF-8.
 */
#include "common/JsonRecords.h"

#include <gtest/gtest.h>

namespace launcher::json {
namespace {

struct Inner {
    std::optional<std::string> Rel;
    std::optional<std::map<std::string, std::string>> Titles;
    bool operator==(const Inner&) const = default;
};

struct Outer {
    std::optional<std::string> Subject;
    std::optional<std::int32_t> ExpiresIn;
    std::optional<std::vector<std::string>> Aliases;
    std::optional<std::vector<Inner>> Links;
    std::optional<std::map<std::string, nlohmann::json>> Properties;
};

} // namespace

// The tuple order is the order Serialize writes members in, as WritesDeclarationOrderWithNulls
// shows for Outer.
template <> struct RecordFields<Inner> {
    static constexpr auto fields =
        std::make_tuple(Field{"rel", &Inner::Rel}, Field{"titles", &Inner::Titles});
};
template <> struct RecordFields<Outer> {
    static constexpr auto fields =
        std::make_tuple(Field{"subject", &Outer::Subject}, Field{"expires_in", &Outer::ExpiresIn},
                        Field{"aliases", &Outer::Aliases}, Field{"links", &Outer::Links},
                        Field{"properties", &Outer::Properties});
};

namespace {

TEST(LeanRegistry, ReadsNestedRecordsIgnoringCaseAndUnknownMembers) {
    const auto read = Deserialize<Outer>(R"({
        "SUBJECT": "acct:x", "Expires_In": 300, "unknown": {"deep": [1, 2]},
        "aliases": ["a", "b"],
        "links": [{"REL": "r1", "titles": {"de": "Eins"}, "href": "ignored"}, {}],
        "properties": {"k1": "v", "k2": 5, "k3": null}
    })",
                                         Registry::Lean);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Subject, "acct:x");
    EXPECT_EQ(read->ExpiresIn, 300);
    EXPECT_EQ(read->Aliases, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(read->Links);
    // Lean drops the unknown "href" and matches "REL" to "rel"; an empty object in the array reads
    // as an Inner with both members empty.
    EXPECT_EQ(read->Links->at(0), (Inner{"r1", std::map<std::string, std::string>{{"de", "Eins"}}}));
    EXPECT_EQ(read->Links->at(1), Inner{});
    ASSERT_TRUE(read->Properties);
    EXPECT_EQ(read->Properties->at("k2"), 5);
    // A null inside the properties map stays as a JSON null value, whereas a null subject becomes
    // an empty optional.
    EXPECT_TRUE(read->Properties->at("k3").is_null());
}

TEST(LeanRegistry, KeepsAbsentNullAndEmptyApart) {
    const auto absent = Deserialize<Outer>("{}", Registry::Lean);
    const auto null = Deserialize<Outer>(R"({"subject": null})", Registry::Lean);
    const auto empty = Deserialize<Outer>(R"({"subject": ""})", Registry::Lean);
    EXPECT_FALSE(absent->Subject.has_value());
    EXPECT_FALSE(null->Subject.has_value());
    EXPECT_EQ(empty->Subject, "");
    // A top-level null yields no record at all instead of throwing.
    EXPECT_FALSE(Deserialize<Outer>("null", Registry::Lean).has_value());
}

TEST(LeanRegistry, RejectsValuesOfTheWrongKind) {
    for (const std::string text :
         {R"({"expires_in": "300"})", R"({"expires_in": 1.5})", R"({"subject": 5})", R"({"aliases": "a"})",
          R"({"links": [1]})", R"([{"subject": "x"}])", "<html></html>", R"({"expires_in": 99999999999})"}) {
        // Covers a string or fraction for an int, a number for a string, a string for an array, a
        // non-object array element, a top-level array, text that is not JSON, and a number beyond
        // the int32 range of 2147483647.
        EXPECT_THROW(Deserialize<Outer>(text, Registry::Lean), JsonReadError) << text;
    }
}

TEST(PreciseRegistry, RejectsUnknownMembersEvenNested) {
    EXPECT_THROW(Deserialize<Outer>(R"({"subject": "x", "other": 1})", Registry::Precise), JsonReadError);
    EXPECT_THROW(Deserialize<Outer>(R"({"links": [{"href": "x"}]})", Registry::Precise), JsonReadError);
    // Precise still ignores case, so "Subject", "LINKS" and "Rel" match their fields.
    EXPECT_NO_THROW(Deserialize<Outer>(R"({"Subject": "x", "LINKS": [{"Rel": "y"}]})", Registry::Precise));
}

TEST(Serialize, WritesDeclarationOrderWithNulls) {
    Outer outer;
    outer.Subject = "s";
    outer.Links = std::vector<Inner>{Inner{"r", std::nullopt}};
    EXPECT_EQ(Serialize(outer), "{\n"
                                "  \"subject\": \"s\",\n"
                                "  \"expires_in\": null,\n"
                                "  \"aliases\": null,\n"
                                "  \"links\": [\n"
                                "    {\n"
                                "      \"rel\": \"r\",\n"
                                "      \"titles\": null\n"
                                "    }\n"
                                "  ],\n"
                                "  \"properties\": null\n"
                                "}");
}

// Names from outside may hold bytes that are not UTF-8, in any member; writing replaces them.
TEST(Serialize, ReplacesBytesThatAreNotUtf8InEveryMemberInsteadOfFailing) {
    Outer outer;
    outer.Subject = "\xFF.mul";
    outer.Links = std::vector<Inner>{Inner{"r", std::map<std::string, std::string>{{"Gr\xFC\xDF"
                                                                                    "e",
                                                                                    "\xC3"}}}};
    // A json value holding a surrogate's bytes, so replacement must reach values inside
    // nlohmann::json and not only the string fields.
    outer.Properties = std::map<std::string, nlohmann::json>{{"k", nlohmann::json("\xED\xA0\x80")}};
    std::string text;
    ASSERT_NO_THROW(text = Serialize(outer));
    EXPECT_TRUE(IsUtf8(text)) << text;
    // Each byte of "\xFF", "\xFC\xDF" and "\xC3" becomes its own U+FFFD here, and the three
    // surrogate bytes become three.
    EXPECT_NE(text.find("\"subject\": \"\uFFFD.mul\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Gr\uFFFD\uFFFDe\": \"\uFFFD\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"k\": \"\uFFFD\uFFFD\uFFFD\""), std::string::npos) << text;
}

// Repeats open depth times and then close depth times, so Nested(3) gives "[[[]]]".
std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += open;
    }
    for (int i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

TEST(JsonNesting, IsLimitedWhileParsingInEveryRegistry) {
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"properties at the limit", R"({"properties":{"k":)" + Nested(kMaximumJsonDepth - 2) + "}}", true},
        {"properties one beyond", R"({"properties":{"k":)" + Nested(kMaximumJsonDepth - 1) + "}}", false},
        {"140,000 arrays", R"({"properties":{"k":)" + Nested(140'000) + "}}", false},
        {"objects beyond", R"({"properties":{"k":)" + Nested(kMaximumJsonDepth, R"({"a":)", "}") + "0}}",
         false},
        {"brackets inside strings do not count",
         R"({"subject":")" + Nested(1000) + R"(\"[[[","aliases":["{{{\\"]})", true},
        {"unknown member too deep", R"({"unknown":)" + Nested(kMaximumJsonDepth) + "}", false},
    };
    for (const auto& [name, text, readable] : cases) {
        for (const auto registry : {Registry::Lean, Registry::Precise}) {
            if (name == "unknown member too deep" && registry == Registry::Precise) {
                continue; // refused as unknown anyway
            }
            if (readable) {
                EXPECT_NO_THROW(Deserialize<Outer>(text, registry)) << name;
            } else {
                EXPECT_THROW(Deserialize<Outer>(text, registry), JsonReadError) << name;
            }
        }
    }
}

TEST(JsonErrors, NameThePositionButNeverQuoteTheInput) {
    const std::string secret = "geheim-AccessToken-4711";
    // The four texts fail in different ways: a string cut off, a raw control character, a bare
    // word instead of a value, and a number out of range that comes before the secret is reached.
    const std::vector<std::string> texts = {
        R"({"subject":")" + secret,             // cut inside the string
        R"({"subject":")" + secret + "\x01\"}", // a control character in the string
        R"({"subject":)" + secret + "}",        // not a value at all
        R"({"expires_in":1e999999,"subject":")" + secret + "\"}",
    };
    for (const auto& text : texts) {
        try {
            Deserialize<Outer>(text, Registry::Lean);
            ADD_FAILURE() << "read: " << text;
        } catch (const JsonReadError& error) {
            // Any part of the input in the message would expose the secret; the message must still
            // mention JSON so that the failure can be told apart.
            EXPECT_EQ(std::string(error.what()).find("geheim"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("JSON"), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace launcher::json
