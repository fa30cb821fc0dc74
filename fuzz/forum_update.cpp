// The forum's answer: forum::LatestUpdateHtmlFromBody, and the forum's time format on its own.

#include "FuzzSupport.h"
#include "common/JsonRecords.h"
#include "forum/ForumMessage.h"
#include "forum/ForumService.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace launcher::forum;
    const std::string_view text = launcher::fuzz::AsText(data, size);
    try {
        static_cast<void>(LatestUpdateHtmlFromBody(text));
    } catch (const launcher::json::JsonReadError&) {
    }
    try {
        const ForumDateTime time = ForumDateTimeConverter::Read(text);
        // The format is exact, so a time that was read is written as the same text.
        launcher::fuzz::Require(ForumDateTimeConverter::Write(time) == text,
                                "a forum time writes as it was read");
    } catch (const launcher::json::JsonReadError&) {
    }
    return 0;
}
