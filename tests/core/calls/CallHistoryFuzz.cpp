// History files: any bytes give at most the limit of entries, and what is
// saved from them reads back the same.
#include "core/calls/SoftphoneCallHistory.h"

#include <cstdint>
#include <cstdlib>

static bool Same(const std::vector<CallHistoryEntry>& a, const std::vector<CallHistoryEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].number != b[i].number || a[i].name != b[i].name || a[i].date != b[i].date) return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const auto first = SoftphoneCallHistory::Parse(bytes, 10);
    if (first.size() > 10) abort();
    const auto second = SoftphoneCallHistory::Parse(SoftphoneCallHistory::Serialize(first), 10);
    const auto third = SoftphoneCallHistory::Parse(SoftphoneCallHistory::Serialize(second), 10);
    if (!Same(second, third)) abort();
    return 0;
}
