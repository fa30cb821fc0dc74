#pragma once

// One line per moment of the swap, the same in the program that runs the swap and in the test that
// stops it there: "Installing: Rename RODazuvavi.bak -> .RODazuvavi-update/replaced/1/RODazuvavi.bak
// (made)", or the bare phase ("Installed", "Undoing") when a phase begins.

#include "update/SwapJournal.h"

#include <string>

namespace launcher::update::test {

inline std::string PhaseText(SwapPhase phase) {
    switch (phase) {
    case SwapPhase::Installing:
        return "Installing";
    case SwapPhase::Installed:
        return "Installed";
    case SwapPhase::Undoing:
        return "Undoing";
    }
    return "?";
}

inline std::string MoveText(const SwapMove& move) {
    switch (move.kind) {
    case SwapMoveKind::Rename:
        return "Rename " + move.from.generic_string() + " -> " + move.to.generic_string();
    case SwapMoveKind::BackUp:
        return "BackUp " + move.from.generic_string() + " -> " + move.to.generic_string();
    case SwapMoveKind::Replace:
        return "Replace " + move.from.generic_string() + " -> " + move.to.generic_string();
    case SwapMoveKind::MakeFolder:
        return "MakeFolder " + move.to.generic_string();
    }
    return "?";
}

inline std::string MomentText(const SwapMoment& moment) {
    if (!moment.move) {
        return PhaseText(moment.phase);
    }
    return PhaseText(moment.phase) + ": " + MoveText(*moment.move) +
           (moment.made ? " (made)" : " (recorded)");
}

} // namespace launcher::update::test
