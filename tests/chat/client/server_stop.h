// How a real server's stop (SIGTERM, as a service manager stops it) reaches
// the chat account: never as a clean end of the stream (the scripted server's
// case), but as a system-shutdown stream error or, when the connection breaks
// off before that arrives, as a failed read. Either way a retry follows.
#pragma once

#include "chat/client/JabberClient.h"

#include <gtest/gtest.h>

#include <string>

namespace xt {

// e: the account's first error event after the stop; received: what came in meanwhile.
inline void ExpectStopError(const IMEventInfo& e, const std::string& received) {
    if (received.find("<system-shutdown") != std::string::npos) {
        EXPECT_EQ(e.errorCode, IMERR_PROTOCOL);
        EXPECT_EQ(e.backendCode, XmppNs::ERR_PROTOCOL);
        EXPECT_EQ(e.message.toStdString(), "Stream Error: system-shutdown");
    } else {
        EXPECT_EQ(e.errorCode, IMERR_NETWORK);
        EXPECT_EQ(e.backendCode, XMPP_NET_RWERR) << received;
    }
    EXPECT_TRUE(e.willReconnect);
}

}  // namespace xt
