#include "common/ZipCentralDirectory.h"

#include <array>
#include <optional>
#include <span>

namespace launcher::zip {
namespace {

// Where an end record says the central directory lies.
struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;

    bool NamesEntries() const { return count != 0 || size != 0; }
    bool operator==(const DirectoryPlace&) const = default;
};

// An end record read as libzip reads it: with a ZIP64 locator right before it, the place comes from the
// ZIP64 end record alone.
struct EndRecord {
    DirectoryPlace place;
    // Where the record that gives the place lies; the directory has to end before it.
    std::uint64_t placeGivenAt = 0;
    // The classic record's own fields say the same as the ZIP64 one, where they are not saturated.
    bool classicAgrees = true;
};

// The central directory that libzip reads, walked in the archive's bytes, for what libzip does not tell:
// where each entry's data lies. libzip tries every end record in the archive's last 64 KiB and, when
// several name a directory, keeps one by how consistent it looks. Rather than follow that choice, every
// end record from which libzip could read a directory with entries has to name the same one; an archive
// that names two is refused, since bounds computed on one would not hold for the other.
class CentralDirectory {
public:
    explicit CentralDirectory(const ArchiveBytes& bytes) : bytes_(bytes) {}

    // One record per entry, in libzip's order, of the directory of listedCount entries that libzip lists.
    std::vector<DirectoryRecord> Records(zip_uint64_t listedCount) const {
        const auto named = TheNamedDirectory();
        const zip_uint64_t namedCount = named ? named->place.count : 0;
        if (namedCount != listedCount) {
            RefuseDamaged(Reason(ZIP_ER_INCONS));
        }
        return named ? Walk(*named) : std::vector<DirectoryRecord>{};
    }

private:
    static constexpr std::size_t kEndRecordSize = 22;
    static constexpr std::size_t kMaximumCommentSize = 0xFFFF;
    static constexpr std::size_t kZip64LocatorSize = 20;
    static constexpr std::size_t kZip64EndRecordSize = 56;
    static constexpr std::size_t kDirectoryHeaderSize = 46;
    static constexpr std::size_t kLocalHeaderSize = 30;
    static constexpr std::uint64_t kEndRecordSignature = 0x06054b50;
    static constexpr std::uint64_t kZip64LocatorSignature = 0x07064b50;
    static constexpr std::uint64_t kZip64EndRecordSignature = 0x06064b50;
    static constexpr std::uint64_t kDirectoryHeaderSignature = 0x02014b50;
    static constexpr std::uint64_t kLocalHeaderSignature = 0x04034b50;
    static constexpr std::uint64_t kInZip64Field = 0xFFFFFFFF;
    static constexpr std::uint64_t kCountInZip64Field = 0xFFFF;
    static constexpr std::uint64_t kZip64ExtraField = 0x0001;
    static constexpr std::size_t kStoredSizeField = 20;
    static constexpr std::size_t kUnpackedSizeField = 24;
    static constexpr std::size_t kLocalHeaderField = 42;
    static constexpr std::array kZip64Order = {kUnpackedSizeField, kStoredSizeField, kLocalHeaderField};
    // libzip looks for end records in this many bytes at the archive's end; where the archive is longer,
    // the first 20 of them are left for a ZIP64 locator.
    static constexpr std::uint64_t kSearchedTail = kMaximumCommentSize + kEndRecordSize + kZip64LocatorSize;

    const ArchiveBytes& bytes_;

    bool Fits(std::uint64_t at, std::uint64_t length) const {
        return at <= bytes_.Size() && length <= bytes_.Size() - at;
    }

    static std::uint64_t LittleEndian(std::span<const std::byte> raw) {
        std::uint64_t number = 0;
        for (std::size_t byte = raw.size(); byte-- > 0;) {
            number = (number << 8) | std::to_integer<std::uint64_t>(raw[byte]);
        }
        return number;
    }

    // The little-endian number of width bytes at at; all bits set where it does not fit, which is no
    // signature and no offset that fits.
    std::uint64_t Number(std::uint64_t at, std::size_t width) const {
        std::array<std::byte, 8> raw{};
        if (width > raw.size() || !bytes_.Read(at, std::span(raw.data(), width))) {
            return UINT64_MAX;
        }
        return LittleEndian(std::span(raw.data(), width));
    }

    // Where libzip looks for an end record: every place of the searched tail that holds its signature.
    std::vector<std::uint64_t> EndRecordCandidates() const {
        if (bytes_.Size() < kEndRecordSize) {
            return {};
        }
        const std::uint64_t first =
            bytes_.Size() >= kSearchedTail ? bytes_.Size() - kSearchedTail + kZip64LocatorSize : 0;
        std::vector<std::byte> tail(static_cast<std::size_t>(bytes_.Size() - first));
        if (!bytes_.Read(first, tail)) {
            return {};
        }
        std::vector<std::uint64_t> candidates;
        for (std::size_t at = 0; at + kEndRecordSize <= tail.size(); ++at) {
            if (LittleEndian(std::span(tail).subspan(at, 4)) == kEndRecordSignature) {
                candidates.push_back(first + at);
            }
        }
        return candidates;
    }

    // The one directory with entries that the end records name; nothing when none names one.
    std::optional<EndRecord> TheNamedDirectory() const {
        std::optional<EndRecord> named;
        for (const std::uint64_t at : EndRecordCandidates()) {
            const auto record = EndRecordAt(at);
            if (!record || !record->place.NamesEntries()) {
                continue; // libzip reads no entry from there
            }
            if (named && named->place != record->place) {
                RefuseDamaged("es nennt mehrere Inhaltsverzeichnisse, die sich widersprechen");
            }
            if (!record->classicAgrees) {
                RefuseDamaged("sein ZIP64-Endeintrag widerspricht dem gewöhnlichen");
            }
            named = record;
        }
        return named;
    }

    // The end record at at as libzip reads it; nothing where libzip reads no directory from it. What
    // libzip refuses here is refused alike; anything else counts, so that every directory libzip may
    // read is seen.
    std::optional<EndRecord> EndRecordAt(std::uint64_t at) const {
        if (Number(at + 20, 2) > bytes_.Size() - at - kEndRecordSize) {
            return std::nullopt; // the comment would run past the archive's end
        }
        EndRecord record{{Number(at + 16, 4), Number(at + 12, 4), Number(at + 10, 2)}, at, true};
        if (at >= kZip64LocatorSize && Number(at - kZip64LocatorSize, 4) == kZip64LocatorSignature) {
            const auto zip64 = Zip64EndRecordBefore(at - kZip64LocatorSize);
            if (!zip64) {
                return std::nullopt;
            }
            record = *zip64;
            record.classicAgrees = ClassicAgrees(at, record.place);
        } else if (Number(at + 4, 4) != 0 || Number(at + 8, 2) != Number(at + 10, 2)) {
            return std::nullopt; // another disk, or another count on this disk than in all
        }
        const DirectoryPlace& place = record.place;
        if (place.size > UINT64_MAX - place.offset || place.offset + place.size > at) {
            return std::nullopt;
        }
        // A directory with entries begins with a record.
        if (place.NamesEntries() && Number(place.offset, 4) != kDirectoryHeaderSignature) {
            return std::nullopt;
        }
        return record;
    }

    // The ZIP64 end record that the locator at locator points to.
    std::optional<EndRecord> Zip64EndRecordBefore(std::uint64_t locator) const {
        const std::uint64_t at = Number(locator + 8, 8);
        if (at > INT64_MAX || at + kZip64EndRecordSize > locator ||
            Number(at, 4) != kZip64EndRecordSignature) {
            return std::nullopt;
        }
        const DirectoryPlace place{Number(at + 48, 8), Number(at + 40, 8), Number(at + 32, 8)};
        if (Number(at + 24, 8) != place.count || place.offset > INT64_MAX ||
            place.count > place.size / kDirectoryHeaderSize) {
            return std::nullopt;
        }
        return EndRecord{place, at, true};
    }

    // Whether the classic end record at at gives the ZIP64 one's numbers wherever it does not leave them to
    // it by a saturated field.
    bool ClassicAgrees(std::uint64_t at, const DirectoryPlace& zip64) const {
        const auto agrees = [this, at](std::size_t field, std::size_t width, std::uint64_t zip64Value) {
            const std::uint64_t value = Number(at + field, width);
            return value == (width == 2 ? kCountInZip64Field : kInZip64Field) || value == zip64Value;
        };
        return agrees(8, 2, zip64.count) && agrees(10, 2, zip64.count) && agrees(12, 4, zip64.size) &&
               agrees(16, 4, zip64.offset);
    }

    [[noreturn]] static void RefuseMisfit() {
        RefuseDamaged("sein Endeintrag passt nicht zu seinem Inhaltsverzeichnis");
    }

    // The records of the directory, which has to hold exactly as many as its end record counts, in
    // exactly as many bytes as it says, and end before that record.
    std::vector<DirectoryRecord> Walk(const EndRecord& named) const {
        const std::uint64_t end = named.place.offset + named.place.size;
        if (end > named.placeGivenAt) {
            RefuseMisfit();
        }
        std::vector<DirectoryRecord> records;
        std::uint64_t at = named.place.offset;
        for (zip_uint64_t entry = 0; entry < named.place.count; ++entry) {
            const auto record = RecordAt(at);
            if (!record) {
                RefuseDamaged(Reason(ZIP_ER_INCONS));
            }
            records.push_back(*record);
            at += kDirectoryHeaderSize + Number(at + 28, 2) + Number(at + 30, 2) + Number(at + 32, 2);
            if (at > end) {
                RefuseMisfit();
            }
        }
        if (at != end) {
            RefuseMisfit();
        }
        return records;
    }

    // A number of the record at at from its field at field, or, when that field is saturated, from the
    // record's ZIP64 extra field. That field holds the unpacked size, the stored size and the local
    // header's offset, in this order, each only when its own field is saturated.
    std::optional<std::uint64_t> RecordValue(std::uint64_t at, std::size_t field, std::uint64_t extraStart,
                                             std::uint64_t extraLength) const {
        const std::uint64_t value = Number(at + field, 4);
        if (value != kInZip64Field) {
            return value;
        }
        std::uint64_t skipped = 0;
        for (const std::size_t earlier : kZip64Order) {
            if (earlier == field) {
                break;
            }
            skipped += Number(at + earlier, 4) == kInZip64Field ? 8 : 0;
        }
        for (std::uint64_t extra = extraStart; extra + 4 <= extraStart + extraLength;) {
            const std::uint64_t length = Number(extra + 2, 2);
            if (Number(extra, 2) == kZip64ExtraField) {
                return skipped + 8 <= length ? std::optional(Number(extra + 4 + skipped, 8)) : std::nullopt;
            }
            extra += 4 + length;
        }
        return std::nullopt;
    }

    std::optional<DirectoryRecord> RecordAt(std::uint64_t at) const {
        if (!Fits(at, kDirectoryHeaderSize) || Number(at, 4) != kDirectoryHeaderSignature) {
            return std::nullopt;
        }
        const std::uint64_t nameLength = Number(at + 28, 2);
        const std::uint64_t extraLength = Number(at + 30, 2);
        const std::uint64_t nameStart = at + kDirectoryHeaderSize;
        std::vector<std::byte> name(nameLength);
        if (!Fits(nameStart, nameLength + extraLength) || !bytes_.Read(nameStart, name)) {
            return std::nullopt;
        }
        const auto offset = RecordValue(at, kLocalHeaderField, nameStart + nameLength, extraLength);
        if (!offset || !Fits(*offset, kLocalHeaderSize) || Number(*offset, 4) != kLocalHeaderSignature) {
            return std::nullopt;
        }
        const std::uint64_t headerSize = kLocalHeaderSize + Number(*offset + 26, 2) + Number(*offset + 28, 2);
        if (!Fits(*offset, headerSize)) {
            return std::nullopt;
        }
        DirectoryRecord record;
        record.nameHoldsNul = std::find(name.begin(), name.end(), std::byte{0}) != name.end();
        record.localHeader = *offset;
        record.dataBegin = *offset + headerSize;
        return record;
    }
};

} // namespace

std::vector<DirectoryRecord> CentralDirectoryRecords(const ArchiveBytes& bytes, std::uint64_t listedCount) {
    return CentralDirectory(bytes).Records(listedCount);
}

} // namespace launcher::zip
