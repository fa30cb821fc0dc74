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
    EXPECT_EQ(read->Links->at(0), (Inner{"r1", std::map<std::string, std::string>{{"de", "Eins"}}}));
    EXPECT_EQ(read->Links->at(1), Inner{});
    ASSERT_TRUE(read->Properties);
    EXPECT_EQ(read->Properties->at("k2"), 5);
    EXPECT_TRUE(read->Properties->at("k3").is_null());
}

TEST(LeanRegistry, KeepsAbsentNullAndEmptyApart) {
    const auto absent = Deserialize<Outer>("{}", Registry::Lean);
    const auto null = Deserialize<Outer>(R"({"subject": null})", Registry::Lean);
    const auto empty = Deserialize<Outer>(R"({"subject": ""})", Registry::Lean);
    EXPECT_FALSE(absent->Subject.has_value());
    EXPECT_FALSE(null->Subject.has_value());
    EXPECT_EQ(empty->Subject, "");
    EXPECT_FALSE(Deserialize<Outer>("null", Registry::Lean).has_value());
}

TEST(LeanRegistry, RejectsValuesOfTheWrongKind) {
    for (const std::string text :
         {R"({"expires_in": "300"})", R"({"expires_in": 1.5})", R"({"subject": 5})", R"({"aliases": "a"})",
          R"({"links": [1]})", R"([{"subject": "x"}])", "<html></html>", R"({"expires_in": 99999999999})"}) {
        EXPECT_THROW(Deserialize<Outer>(text, Registry::Lean), JsonReadError) << text;
    }
}

TEST(PreciseRegistry, RejectsUnknownMembersEvenNested) {
    EXPECT_THROW(Deserialize<Outer>(R"({"subject": "x", "other": 1})", Registry::Precise), JsonReadError);
    EXPECT_THROW(Deserialize<Outer>(R"({"links": [{"href": "x"}]})", Registry::Precise), JsonReadError);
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

} // namespace
} // namespace launcher::json
