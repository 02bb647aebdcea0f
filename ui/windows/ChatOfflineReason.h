// Why chat is offline, in the words the main page and the tray use: what
// happened and what to do. Made from the chat client's failure codes.
#pragma once

#include <QString>

struct ChatOfflineReason {
    // What the pages' "onChatOfflineError" is given.
    int code = 0;
    int backendCode = 0;
    QString message;
    // The sentence for the user; empty: no reason known.
    QString sentence;
};

// A connect or reconnect that failed before the stream was up: the library's
// code, the chat server's name and, for a refused certificate, why.
ChatOfflineReason ReasonForFailedConnect(int xmppCode, const QString& host, const QString& tlsWhy);

// An error the client reported for its session (not a resource conflict).
ChatOfflineReason ReasonForChatError(int errorCode, int backendCode, const QString& message);
