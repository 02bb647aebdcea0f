// The engine's fatal texts as the audio driver tests see them: an event
// callback that keeps them, and a locked copy to check.
#pragma once

#include "engine/client/voip_events.h"

#include <mutex>
#include <string>
#include <vector>

namespace zvtest {

inline std::mutex& FatalTextsMutex() {
    static std::mutex m;
    return m;
}

inline std::vector<std::string>& FatalTextStore() {
    static std::vector<std::string> texts;
    return texts;
}

// Install with voip_event_callback_set.
inline int CollectFatalText(voip_event_record* e) {
    if (e->type == VOIP_EVENT_TEXT && e->ev.text.subtype == voip_text_fatal) {
        std::lock_guard<std::mutex> g(FatalTextsMutex());
        FatalTextStore().push_back(e->ev.text.message);
    }
    return VOIP_EVENT_HANDLED;
}

inline std::vector<std::string> FatalTexts() {
    std::lock_guard<std::mutex> g(FatalTextsMutex());
    return FatalTextStore();
}

}  // namespace zvtest
