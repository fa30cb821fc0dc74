/*
 * Turns the launcher's arguments into a CommandLine with CLI11, or into an exit code when the
 * parser has already answered on its own. One parser declares the version flag and both options.
 * --updated-from is copied only when it appeared, and a bare --no-self-update means true.
 */
#include "app/CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace launcher::app {

ParseOutcome ParseCommandLine(const std::vector<std::string>& arguments, const std::string& version) {
    CLI::App parser{"RODazuvavi - Dein Einstieg in die alte Varnholm", "RODazuvavi"};
    parser.set_version_flag("--version", version);
    parser.failure_message(CLI::FailureMessage::help);

    CommandLine options;
    std::string updatedFrom;
    const auto* updatedFromOption = parser.add_option(
        "--updated-from", updatedFrom,
        "Die vorherige Version des Launchers, welche diese hier durch ein Update gestartet hat");
    parser
        .add_option("--no-self-update", options.noSelfUpdate,
                    "Aktiviert oder deaktiviert die Funktion, dass der Launcher sich selbst updated")
        ->expected(0, 1)
        ->default_str("true");

    // CLI11 parses in reverse order from a vector.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        parser.parse(reversed);
    } catch (const CLI::ParseError& error) {
        // Help and version answer 0; every rejected command line answers 1.
        return parser.exit(error) == 0 ? 0 : 1;
    }
    // count() tells an absent option apart from one given with an empty value, so an empty
    // --updated-from still gives a set but empty updatedFrom.
    if (updatedFromOption->count() > 0) {
        options.updatedFrom = updatedFrom;
    }
    return options;
}

} // namespace launcher::app
