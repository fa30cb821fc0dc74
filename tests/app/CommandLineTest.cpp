#include "app/CommandLine.h"

#include "testkit/OutputCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::app {
namespace {

using testing::HasSubstr;

struct Parsed {
    ParseOutcome outcome;
    std::string output;
};

Parsed Parse(const std::vector<std::string>& arguments) {
    // Capture is stopped before the text is read, and the text is returned with the outcome so
    // that a failing case can show it.
    testkit::OutputCapture capture;
    auto outcome = ParseCommandLine(arguments, "1.2.3.4");
    capture.Stop();
    return {std::move(outcome), capture.Text()};
}

TEST(CommandLine, ValidArgumentsAndTheirEffects) {
    struct Case {
        std::vector<std::string> arguments;
        bool noSelfUpdate;
        std::optional<std::string> updatedFrom;
    };
    // The value of "--no-self-update" is optional and may follow as its own argument or after "=",
    // and the two options may come in either order.
    const std::vector<Case> cases = {
        {{}, false, std::nullopt},
        {{"--no-self-update"}, true, std::nullopt},
        {{"--no-self-update", "true"}, true, std::nullopt},
        {{"--no-self-update", "false"}, false, std::nullopt},
        {{"--no-self-update=false"}, false, std::nullopt},
        {{"--updated-from", "1.0.0.0"}, false, "1.0.0.0"},
        {{"--updated-from", "0.9.1.0", "--no-self-update"}, true, "0.9.1.0"},
        {{"--no-self-update", "--updated-from", "0.9.1.0"}, true, "0.9.1.0"},
    };
    for (const auto& [arguments, noSelfUpdate, updatedFrom] : cases) {
        const auto parsed = Parse(arguments);
        const auto* options = std::get_if<CommandLine>(&parsed.outcome);
        // ASSERT ends the test at the first list that does not yield a CommandLine, showing the
        // arguments and what the parser printed.
        ASSERT_NE(options, nullptr) << testing::PrintToString(arguments) << parsed.output;
        EXPECT_EQ(options->noSelfUpdate, noSelfUpdate) << testing::PrintToString(arguments);
        EXPECT_EQ(options->updatedFrom, updatedFrom) << testing::PrintToString(arguments);
    }
}

TEST(CommandLine, ParserAnswersEndTheProcessWithTheirExitCode) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string printed;
    };
    // Help and version end with 0; a missing value, a bad boolean, an unknown option or a stray
    // argument end with 1, and the printed text must name the offending argument.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "RODazuvavi - Dein Einstieg in die alte Varnholm"},
        {{"-h"}, 0, "--no-self-update"},
        {{"--version"}, 0, "1.2.3.4"},
        {{"--updated-from"}, 1, "--updated-from"},
        {{"--no-self-update", "vielleicht"}, 1, "vielleicht"},
        {{"--unbekannt"}, 1, "--unbekannt"},
        {{"überflüssig"}, 1, "überflüssig"},
    };
    for (const auto& [arguments, exitCode, printed] : cases) {
        const auto parsed = Parse(arguments);
        const auto* code = std::get_if<int>(&parsed.outcome);
        ASSERT_NE(code, nullptr) << testing::PrintToString(arguments);
        EXPECT_EQ(*code, exitCode) << testing::PrintToString(arguments);
        EXPECT_THAT(parsed.output, HasSubstr(printed)) << testing::PrintToString(arguments);
        if (exitCode == 1) {
            // The error report comes with the help text.
            EXPECT_THAT(parsed.output, HasSubstr("Die vorherige Version des Launchers")) << parsed.output;
        }
    }
}

} // namespace
} // namespace launcher::app
