#include "update/SwapJournal.h"

#include "common/FileReplacement.h"
#include "common/JsonRecords.h"
#include "platform/FileHandle.h"
#include "platform/Files.h"
#include "platform/PathText.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

namespace launcher::update {

namespace fs = std::filesystem;

namespace {

// The record as it is written: paths as UTF-8 text with "/" between their parts.
struct JournalEntry {
    SwapMoveKind Kind = SwapMoveKind::Rename;
    std::string From;
    std::string To;
};

struct JournalRecord {
    SwapPhase Phase = SwapPhase::Installing;
    std::vector<JournalEntry> Moves;
    std::uint64_t Undone = 0;
};

} // namespace
} // namespace launcher::update

template <> struct launcher::json::RecordFields<launcher::update::JournalEntry> {
    using E = launcher::update::JournalEntry;
    static constexpr auto fields =
        std::make_tuple(Field{"Kind", &E::Kind}, Field{"From", &E::From}, Field{"To", &E::To});
};

template <> struct launcher::json::RecordFields<launcher::update::JournalRecord> {
    using R = launcher::update::JournalRecord;
    static constexpr auto fields =
        std::make_tuple(Field{"Phase", &R::Phase}, Field{"Moves", &R::Moves}, Field{"Undone", &R::Undone});
};

template <> struct launcher::json::EnumNames<launcher::update::SwapMoveKind> {
    using K = launcher::update::SwapMoveKind;
    static constexpr std::array<std::pair<K, std::string_view>, 4> names{{{K::Rename, "Rename"},
                                                                          {K::BackUp, "BackUp"},
                                                                          {K::Replace, "Replace"},
                                                                          {K::MakeFolder, "MakeFolder"}}};
};

template <> struct launcher::json::EnumNames<launcher::update::SwapPhase> {
    using P = launcher::update::SwapPhase;
    static constexpr std::array<std::pair<P, std::string_view>, 3> names{
        {{P::Installing, "Installing"}, {P::Installed, "Installed"}, {P::Undoing, "Undoing"}}};
};

namespace launcher::update {

namespace {

bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

[[noreturn]] void ThrowUnreadable(const fs::path& file, const std::string& reason) {
    throw fs::filesystem_error("Das Protokoll des Updates ist unlesbar: " + reason, file,
                               std::make_error_code(std::errc::invalid_argument));
}

// A relative path as the record holds it: UTF-8 with "/" between its parts, on every system.
std::string RecordText(const fs::path& path) {
    std::string text;
    for (const auto& part : path) {
        if (!text.empty()) {
            text += '/';
        }
        text += platform::Utf8FromPath(part);
    }
    return text;
}

// A path of the record: relative, and never above the base directory.
fs::path BelowBase(const std::string& text, const fs::path& file) {
    const fs::path path = platform::PathFromUtf8(text);
    const bool climbs =
        std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
    if (path.has_root_path() || climbs) {
        ThrowUnreadable(file, "ein Pfad liegt außerhalb des Launcher-Ordners");
    }
    return path;
}

JournalRecord ReadRecord(const fs::path& file) {
    std::string text;
    try {
        text = ReadReplaceableFile(file);
    } catch (const fs::filesystem_error& error) {
        throw fs::filesystem_error("Das Protokoll des Updates lässt sich nicht lesen", file, error.code());
    }
    try {
        auto record = json::Deserialize<JournalRecord>(text, json::Registry::Precise);
        if (!record || record->Undone > record->Moves.size()) {
            ThrowUnreadable(file, "es passt nicht zu seinen Schritten");
        }
        return std::move(*record);
    } catch (const json::JsonReadError& error) {
        ThrowUnreadable(file, error.what());
    }
}

} // namespace

SwapJournal::SwapJournal(fs::path baseDirectory, fs::path file, SwapObserver observer)
    : base_(std::move(baseDirectory)), file_(std::move(file)), observer_(std::move(observer)) {}

std::optional<SwapJournal> SwapJournal::Read(fs::path baseDirectory, fs::path file) {
    if (!Exists(file)) {
        return std::nullopt;
    }
    const JournalRecord record = ReadRecord(file);
    SwapJournal journal(std::move(baseDirectory), file);
    journal.phase_ = record.Phase;
    // The last move whose take-back had begun is looked at again: it may not have been taken back.
    journal.undone_ = record.Undone > 0 ? static_cast<std::size_t>(record.Undone) - 1 : 0;
    for (const auto& entry : record.Moves) {
        journal.moves_.push_back({entry.Kind, BelowBase(entry.From, file), BelowBase(entry.To, file)});
    }
    return journal;
}

void SwapJournal::Write() {
    JournalRecord record{phase_, {}, undone_};
    for (const auto& move : moves_) {
        record.Moves.push_back({move.kind, RecordText(move.from), RecordText(move.to)});
    }
    ReplaceFile(file_, json::Serialize(record));
}

void SwapJournal::Notify(const std::optional<SwapMove>& move, bool made) const {
    if (observer_) {
        observer_({phase_, move, made});
    }
}

void SwapJournal::Make(const SwapMove& move) {
    moves_.push_back(move);
    Write();
    Notify(move, false);
    const fs::path from = base_ / move.from;
    const fs::path to = base_ / move.to;
    switch (move.kind) {
    case SwapMoveKind::Rename:
    case SwapMoveKind::Replace:
        fs::rename(from, to);
        break;
    case SwapMoveKind::BackUp:
        platform::BackUpBeforeReplacement(from, to);
        break;
    case SwapMoveKind::MakeFolder:
        fs::create_directory(to);
        break;
    }
    Notify(move, true);
}

void SwapJournal::RecordInstalled() {
    phase_ = SwapPhase::Installed;
    Write();
    Notify(std::nullopt, false);
}

void SwapJournal::Forget() {
    moves_.clear();
    undone_ = 0;
    heldBack_ = 0;
}

// A take-back always removes the move's target, and before it the target is there: the installation
// gave it a name that was free. A move that was recorded but never made has no target either.
bool SwapJournal::IsTakenBack(const SwapMove& move) const {
    return move.kind == SwapMoveKind::Replace || !Exists(base_ / move.to);
}

void SwapJournal::TakeBackOne(const SwapMove& move) const {
    const fs::path from = base_ / move.from;
    const fs::path to = base_ / move.to;
    switch (move.kind) {
    case SwapMoveKind::Rename:
        fs::rename(to, from);
        break;
    case SwapMoveKind::BackUp:
        // A rename onto another name of the same file would do nothing.
        if (platform::AreOneFile(to, from)) {
            fs::remove(to);
        } else {
            PutBackOverRunning(to, from);
        }
        break;
    case SwapMoveKind::Replace:
        break;
    case SwapMoveKind::MakeFolder:
        fs::remove(to);
        break;
    }
}

// Renames the backup over the binary. Windows lets nobody replace the file of a running program (the
// launcher that repairs runs from the new binary), only rename it: then the binary goes out of the way
// into the staging folder first, where it stays until it no longer runs and the staging folder goes.
// Killed in between, the binary's name is free and the backup still there, so the repair renames it.
void SwapJournal::PutBackOverRunning(const fs::path& backup, const fs::path& binary) const {
    std::error_code replaced;
    fs::rename(backup, binary, replaced);
    if (!replaced) {
        return;
    }
    if (!Exists(binary)) {
        throw fs::filesystem_error("rename", backup, binary, replaced);
    }
    fs::path aside;
    for (int generation = 1; aside.empty() || Exists(aside); ++generation) {
        aside = file_.parent_path() / "running" / std::to_string(generation) / binary.filename();
    }
    fs::create_directories(aside.parent_path());
    fs::rename(binary, aside);
    try {
        fs::rename(backup, binary);
    } catch (const fs::filesystem_error&) {
        fs::rename(aside, binary);
        throw;
    }
}

namespace {

// One path is the other or lies below it.
bool Nested(const fs::path& one, const fs::path& other) {
    if (one.empty() || other.empty()) {
        return false;
    }
    const auto [oneEnd, otherEnd] = std::mismatch(one.begin(), one.end(), other.begin(), other.end());
    return oneEnd == one.end() || otherEnd == other.end();
}

bool TouchesPathsOf(const SwapMove& move, const SwapMove& other) {
    return Nested(move.from, other.from) || Nested(move.from, other.to) || Nested(move.to, other.from) ||
           Nested(move.to, other.to);
}

} // namespace

std::string SwapJournal::WarningAbout(const SwapMove& move, const fs::filesystem_error& error) const {
    const std::string reason = error.code().message();
    if (move.kind == SwapMoveKind::MakeFolder) {
        return "Warnung: Konnte " + platform::Utf8FromPath(base_ / move.to) + " nicht entfernen: " + reason;
    }
    return "Warnung: Konnte " + platform::Utf8FromPath(base_ / move.to) + " nicht zurück nach " +
           platform::Utf8FromPath(base_ / move.from) + " verschieben: " + reason;
}

TakeBackResult SwapJournal::TakeBack(OnFailure onFailure) {
    TakeBackResult result;
    if (undone_ + heldBack_ == moves_.size()) {
        return result;
    }
    const auto record = [&] {
        if (!recording_) {
            return;
        }
        try {
            Write();
        } catch (const fs::filesystem_error& error) {
            if (onFailure == OnFailure::Throw) {
                throw;
            }
            recording_ = false;
            result.warnings.push_back("Warnung: Das Protokoll des Updates lässt sich nicht schreiben: " +
                                      error.code().message());
        }
    };
    if (phase_ != SwapPhase::Undoing) {
        phase_ = SwapPhase::Undoing;
        record();
        Notify(std::nullopt, false);
    }
    while (undone_ + heldBack_ < moves_.size()) {
        const std::size_t at = moves_.size() - 1 - undone_;
        const SwapMove move = moves_[at];
        if (TouchesHeldBack(move)) {
            HoldBack(at);
            record();
            continue;
        }
        ++undone_;
        record();
        Notify(move, false);
        try {
            if (!IsTakenBack(move)) {
                TakeBackOne(move);
                result.takenBack.push_back(move);
            }
        } catch (const fs::filesystem_error& error) {
            if (onFailure == OnFailure::Throw) {
                throw;
            }
            result.warnings.push_back(WarningAbout(move, error));
            --undone_;
            HoldBack(at);
            record();
        }
        Notify(move, true);
    }
    if (heldBack_ > 0) {
        LeaveForRepair(result);
    }
    return result;
}

bool SwapJournal::TouchesHeldBack(const SwapMove& move) const {
    return std::any_of(moves_.begin(), moves_.begin() + static_cast<std::ptrdiff_t>(heldBack_),
                       [&](const SwapMove& held) { return TouchesPathsOf(move, held); });
}

// To the front of the record, before the moves held back earlier, which were all made after it: a repair
// takes the moves back from the end, so the moves held back come last, in the order of a whole undo. The
// moves not taken back yet touch none of their paths, so doing those first changes nothing for them.
void SwapJournal::HoldBack(std::size_t at) {
    const auto position = moves_.begin() + static_cast<std::ptrdiff_t>(at);
    std::rotate(moves_.begin(), position, position + 1);
    ++heldBack_;
}

// The moves held back are left for the repair at the next start, which may take them back only when the
// record names them as they are; a record that lags behind names moves already taken back.
void SwapJournal::LeaveForRepair(TakeBackResult& result) {
    if (!recording_) {
        try {
            Write();
            recording_ = true;
        } catch (const fs::filesystem_error&) {
            return; // its warning was given when it first failed
        }
    }
    result.leftForRepair = true;
    result.warnings.emplace_back(
        "Warnung: Was nicht zurückgenommen werden konnte, nimmt der nächste Start des Launchers zurück.");
}

} // namespace launcher::update
