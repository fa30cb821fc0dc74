#pragma once

// ZIP archives written by tests, hostile ones included: names are stored exactly as given.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace launcher::testkit {

struct ZipEntrySpec {
    std::string name;
    std::string content;
    // The Unix mode recorded for the entry, e.g. 0100755 for a file, 0120777 for a symbolic link whose
    // content is the link's target. Without it the entry says it was made on DOS, with no Unix mode.
    std::optional<unsigned> unixMode;
};

// The entries in order, deflated. Names with NUL bytes, which libzip cannot take, are written with a
// stand-in byte and patched into the finished archive.
std::vector<std::byte> MakeZipArchive(const std::vector<ZipEntrySpec>& entries);
// The same bytes as text, for HTTP response bodies.
std::string MakeZipArchiveText(const std::vector<ZipEntrySpec>& entries);

} // namespace launcher::testkit
