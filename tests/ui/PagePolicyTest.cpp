/*
 * Checks PagePolicy on a page file whose path needs URI escaping. Decide is tried for frame and
 * new-window navigation, where each case expects the navigation to be allowed, refused or handed
 * to the browser. AcceptMessage is tried on the shown URI and the posted text, which must start
 * with the bridge token. Further tests cover the token placed in BridgeScript, fresh tokens from
 * NewBridgeToken, and the escaping in DeliveryScript and ScriptStringLiteral, which is checked by
 * parsing the literals back as JSON.
 */
#include "ui/PagePolicy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace launcher::ui {
namespace {

// A page whose path needs escaping in a URI: blanks, "#", "%" and a non-ASCII letter.
const std::filesystem::path pageFile = "/srv/Spiele/Varnholm Launcher #1/wwwroot ä%20/index.html";
// The same path as a URI: each blank becomes %20, "#" becomes %23, "ä" becomes its UTF-8 bytes
// %C3%A4, and the literal "%20" becomes %2520 because its "%" is escaped too.
const std::string pageUri = "file:///srv/Spiele/Varnholm%20Launcher%20%231/wwwroot%20%C3%A4%2520/index.html";
// The page's folder with a trailing slash, used to build addresses of neighbouring files and
// dot-segment paths.
const std::string pageFolderUri = "file:///srv/Spiele/Varnholm%20Launcher%20%231/wwwroot%20%C3%A4%2520/";
// Thirty-two lowercase hex characters, the same form and minimum length that NewBridgeToken is
// tested for below.
const std::string token = "0123456789abcdef0123456789abcdef";

struct NavigationCase {
    std::string name;
    NavigationRequest request;
    NavigationVerdict expected;
};

const NavigationVerdict allowed{.allowed = true, .openInBrowser = std::nullopt};
// A value-initialized verdict, which these cases treat as refused: not allowed and nothing opened
// in the browser.
const NavigationVerdict refused{};
// Not allowed in the page itself, but the exact address, capitals and query included, is handed to
// the browser.
NavigationVerdict ToBrowser(const std::string& uri) {
    return {.allowed = false, .openInBrowser = uri};
}
// redirect defaults to false; the cases below show that a web address reached by a redirect is
// refused instead of being opened in the browser.
NavigationRequest InFrame(const std::string& uri, bool redirect = false) {
    return {.kind = NavigationKind::Frame, .uri = uri, .redirect = redirect};
}
NavigationRequest InNewWindow(const std::string& uri, bool redirect = false) {
    return {.kind = NavigationKind::NewWindow, .uri = uri, .redirect = redirect};
}

// The page matches after normalization (query, fragment, dot segments and a localhost host are
// accepted), but only in escaped form; "about:" is matched exactly, so "about:blank#x" is refused,
// and the scheme test ignores case.
TEST(PagePolicyTest, FramesShowOnlyThePageOrInlineContentAndWebAddressesGoToTheBrowser) {
    const std::vector<NavigationCase> cases = {
        {"the page file", InFrame(pageUri), allowed},
        {"the page file with query and fragment", InFrame(pageUri + "?view=news#top"), allowed},
        {"the page file through dot segments", InFrame(pageFolderUri + "./assets/../index.html"), allowed},
        {"the page file of a local host", InFrame("file://localhost" + pageUri.substr(7)), allowed},
        {"a blank sub-frame", InFrame("about:blank"), allowed},
        {"an inline sub-frame", InFrame("about:srcdoc"), allowed},
        {"another file beside the page", InFrame(pageFolderUri + "foreign.html"), refused},
        {"the page's folder", InFrame(pageFolderUri), refused},
        {"the page's path unescaped", InFrame("file://" + pageFile.string()), refused},
        {"a system file", InFrame("file:///etc/passwd"), refused},
        {"a blank page with a fragment", InFrame("about:blank#x"), refused},
        {"another about page", InFrame("about:config"), refused},
        {"an http address", InFrame("http://varnholm.example/elsewhere"),
         ToBrowser("http://varnholm.example/elsewhere")},
        {"an https address", InFrame("https://varnholm.example/news?id=1"),
         ToBrowser("https://varnholm.example/news?id=1")},
        {"an https address in capitals", InFrame("HTTPS://VARNHOLM.EXAMPLE/"),
         ToBrowser("HTTPS://VARNHOLM.EXAMPLE/")},
        {"an https address reached by a redirect", InFrame("https://varnholm.example/next", true), refused},
        {"a script address", InFrame("javascript:alert(1)"), refused},
        {"a data address", InFrame("data:text/html,<p>hi</p>"), refused},
        {"a mail address", InFrame("mailto:rat@varnholm.example"), refused},
        {"a custom scheme", InFrame("app://scripts/first.js"), refused},
        {"a file share", InFrame("smb://host/share"), refused},
        {"no address", InFrame(""), refused},
        {"a text without scheme", InFrame("varnholm.example/x"), refused},
    };
    const PagePolicy policy(pageFile, token);
    for (const auto& [name, request, expected] : cases) {
        EXPECT_EQ(policy.Decide(request), expected) << name;
    }
}

// New windows are refused even for the page itself and inline content; only web addresses that
// were not reached by a redirect go to the browser.
TEST(PagePolicyTest, NewWindowsNeverOpenAndWebAddressesGoToTheBrowser) {
    const std::vector<NavigationCase> cases = {
        {"the page file", InNewWindow(pageUri), refused},
        {"a blank window", InNewWindow("about:blank"), refused},
        {"an inline window", InNewWindow("about:srcdoc"), refused},
        {"a system file", InNewWindow("file:///etc/passwd"), refused},
        {"an https address", InNewWindow("https://varnholm.example/popup"),
         ToBrowser("https://varnholm.example/popup")},
        {"an http address", InNewWindow("http://varnholm.example/blank"),
         ToBrowser("http://varnholm.example/blank")},
        {"an https address reached by a redirect", InNewWindow("https://varnholm.example/next", true),
         refused},
        {"a script address", InNewWindow("javascript:alert(1)"), refused},
        {"no address", InNewWindow(""), refused},
    };
    const PagePolicy policy(pageFile, token);
    for (const auto& [name, request, expected] : cases) {
        EXPECT_EQ(policy.Decide(request), expected) << name;
    }
}

TEST(PagePolicyTest, WithoutAPageFileOnlyInlineContentIsShown) {
    // Without a page file, no file address can match, yet inline content and web addresses are
    // still handled as with a page.
    const PagePolicy policy(std::nullopt, token);
    EXPECT_EQ(policy.Decide(InFrame(pageUri)), refused);
    EXPECT_EQ(policy.Decide(InFrame("about:blank")), allowed);
    EXPECT_EQ(policy.Decide(InFrame("https://varnholm.example/")), ToBrowser("https://varnholm.example/"));
}

// A message counts only when the shown URI is the page (a fragment is ignored) and the text starts
// with the token; the rest after the token is returned.
TEST(PagePolicyTest, OnlyMessagesOfThePageWithTheTokenCount) {
    struct Case {
        std::string name;
        std::string shown;
        std::string posted;
        std::optional<std::string> expected;
    };
    // For example token + token yields one token, because only the leading copy is stripped, and
    // 31 characters of the token followed by text is refused.
    const std::vector<Case> cases = {
        {"the page with the token", pageUri, token + R"({"MessageType":"READY"})",
         R"({"MessageType":"READY"})"},
        {"the page with the token and an empty text", pageUri, token, ""},
        {"the page after an in-page jump", pageUri + "#settings", token + "text", "text"},
        {"a text that holds the token twice", pageUri, token + token, token},
        {"the page without the token", pageUri, "text", std::nullopt},
        {"the page with the token inside the text", pageUri, "x" + token + "text", std::nullopt},
        {"the page with part of the token", pageUri, token.substr(0, 31) + "text", std::nullopt},
        {"the page with another token", pageUri, "fedcba9876543210fedcba9876543210text", std::nullopt},
        {"another file with the token", pageFolderUri + "foreign.html", token + "text", std::nullopt},
        {"a blank page with the token", "about:blank", token + "text", std::nullopt},
        {"a web page with the token", "https://varnholm.example/", token + "text", std::nullopt},
        {"nothing shown", "", token + "text", std::nullopt},
    };
    const PagePolicy policy(pageFile, token);
    for (const auto& [name, shown, posted, expected] : cases) {
        EXPECT_EQ(policy.AcceptMessage(shown, posted), expected) << name;
    }
}

// An empty token would be a prefix of every text, so these cases expect the policy to refuse even
// a text that is itself empty.
TEST(PagePolicyTest, WithoutATokenNoMessageCounts) {
    const PagePolicy policy(pageFile, "");
    EXPECT_EQ(policy.AcceptMessage(pageUri, "text"), std::nullopt);
    EXPECT_EQ(policy.AcceptMessage(pageUri, ""), std::nullopt);
}

// The script must carry the token as a quoted literal with no "@TOKEN@" placeholder left, and must
// post through the handler named by messageChannelName.
TEST(PagePolicyTest, BridgeScriptCarriesTheTokenAsAStringLiteral) {
    const std::string script = PagePolicy(pageFile, token).BridgeScript();
    EXPECT_NE(script.find("const token = \"" + token + "\";"), std::string::npos) << script;
    EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
    EXPECT_NE(script.find(std::string("handlers.") + messageChannelName), std::string::npos);
}

// Two calls must differ, and each must be lowercase hex of at least 32 characters.
TEST(PagePolicyTest, BridgeTokensAreFreshHexTexts) {
    const std::string first = NewBridgeToken();
    const std::string second = NewBridgeToken();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_GE(first.size(), 32U);
}

// The delivery script passes the texts of a batch as one array of string literals that reads back
// unchanged, in order, and leaves nothing outside it: no raw line break or line separator, which would
// end or break the statement.
TEST(PagePolicyTest, DeliveredTextsStayInsideTheirStringLiteralsInOrder) {
    // Each text tries a different way out of a string literal: quotes, backslashes, line breaks, a
    // closing script tag, non-ASCII text, U+2028 and U+2029, an embedded NUL (built with an
    // explicit length of 15 so it is not cut at the NUL), an empty text, and a text that tries to
    // close the array early.
    const std::vector<std::string> texts = {
        R"(quotes " and ' and `backticks` ${notATemplate})",
        R"(back\slash \n \u0041 \\ end\)",
        "line one\nline two\r\nline\tthree",
        "</script><script>window.external.sendMessage('injected')</script>",
        "Grüße aus Varnholm – Straße, 🎉",
        "separators \u2028 and \u2029 inside",
        std::string("a zero \0 inside", 15),
        "",
        R"(", "closing the array early"]); window.external.sendMessage("injected"); (["x)",
    };
    const std::string prefix = "window.__launcherDeliver(";
    const std::string suffix = ");";
    // Strips the fixed call around the argument, and fails the test if the script is not exactly
    // that call.
    const auto literalOf = [&](const std::string& script) {
        EXPECT_TRUE(script.starts_with(prefix) && script.ends_with(suffix)) << script;
        return script.substr(prefix.size(), script.size() - prefix.size() - suffix.size());
    };
    // A full batch, a batch of one, and two empty texts, so that separators and empty literals are
    // checked as well.
    const std::vector<std::vector<std::string>> batches = {texts, {texts.front()}, {"", ""}};
    for (const auto& batch : batches) {
        const std::string literal = literalOf(DeliveryScript(batch));
        // The set is every printable ASCII character, so tabs, line breaks, NULs and all non-ASCII
        // characters must appear as escapes inside the literal.
        EXPECT_EQ(literal.find_first_not_of(
                      " !\"#$%&'()*+,-./"
                      "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"),
                  std::string::npos)
            << literal;
        // JSON parsing reads the literal back as an array of strings, which must equal the batch
        // element by element and in order.
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::vector<std::string>>(), batch) << literal;
    }
}

TEST(PagePolicyTest, InvalidUtf8IsReplacedInsteadOfBreakingTheScript) {
    // "\xC3" starts a two-byte sequence that "\x28" cannot continue, so it becomes U+FFFD (bytes
    // EF BF BD) while the "(" is kept.
    const std::string literal = ScriptStringLiteral("broken \xC3\x28 text");
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), "broken \xEF\xBF\xBD( text");
}

} // namespace
} // namespace launcher::ui
