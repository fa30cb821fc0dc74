#pragma once

// Owners of libzip's handles, shared by the extractor and the archives the tests write.

#include <memory>
#include <zip.h>

namespace launcher::zip {

struct ArchiveDiscarder {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const noexcept { zip_fclose(entry); }
};
struct SourceFreer {
    void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscarder>;
using OpenEntry = std::unique_ptr<zip_file_t, EntryCloser>;
using Source = std::unique_ptr<zip_source_t, SourceFreer>;

// A libzip error record, released when it goes out of scope.
class ErrorRecord {
public:
    ErrorRecord() { zip_error_init(&error_); }
    ~ErrorRecord() { zip_error_fini(&error_); }
    ErrorRecord(const ErrorRecord&) = delete;
    ErrorRecord& operator=(const ErrorRecord&) = delete;

    zip_error_t* get() { return &error_; }

private:
    zip_error_t error_{};
};

} // namespace launcher::zip
