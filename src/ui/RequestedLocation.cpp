#include "ui/RequestedLocation.h"

#include <algorithm>

namespace launcher::ui {

WindowPoint RequestedLocation::Current(WindowPoint reported) const {
    return unconfirmed_.empty() ? reported : unconfirmed_.back();
}

void RequestedLocation::Requested(WindowPoint target, WindowPoint reported) {
    if (unconfirmed_.empty()) {
        if (target == reported) {
            return;
        }
        confirmed_ = reported;
    } else if (unconfirmed_.back() == target) {
        return;
    }
    unconfirmed_.push_back(target);
    if (unconfirmed_.size() > maxUnconfirmed) {
        unconfirmed_.pop_front();
    }
}

void RequestedLocation::Reported(WindowPoint reported) {
    // The position from before the moves is reported again with every other change (a resize); it
    // is checked first, as a move may have returned there.
    if (unconfirmed_.empty() || reported == confirmed_) {
        return;
    }
    const auto asked = std::find(unconfirmed_.begin(), unconfirmed_.end(), reported);
    if (asked == unconfirmed_.end()) {
        unconfirmed_.clear();
        return;
    }
    unconfirmed_.erase(unconfirmed_.begin(), std::next(asked));
    confirmed_ = reported;
}

} // namespace launcher::ui
