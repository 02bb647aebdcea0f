// The sentences are the main page's too (mainWindow.js, chatOfflineText):
// the page shows them in its status line, the tray in its tool tip.
#include "ui/windows/ChatOfflineReason.h"

#include "chat/client/JabberClient.h"
#include "chat/xmpp/xmpp_xml.h"

namespace {
QString Sentence(int code, int backendCode, const QString& message) {
    if (code == IMSTATE_CONNECT_RESULT) {
        const QString server = message.isEmpty() ? QStringLiteral("The chat server")
                                                 : QStringLiteral("The chat server ") + message;
        if (backendCode == XMPP_NET_NODNS)
            return server + QStringLiteral(" is not found: check your network and the Servers/ChatServer setting.");
        return server + QStringLiteral(" cannot be reached: check your network; chat tries again by itself.");
    }
    if (backendCode == XMPP_NET_TLSFAIL && !message.isEmpty())
        return QStringLiteral("Chat could not connect securely: ") + message + QLatin1Char('.');
    switch (code) {
        case IMERR_NETWORK:
            return QStringLiteral("Chat lost its network connection; it reconnects by itself.");
        case IMERR_KEEPALIVE:
            return QStringLiteral("The chat server stopped answering; reconnecting.");
        case IMERR_PROTOCOL:
            return QStringLiteral("The chat server ended the connection; chat reconnects by itself.");
        case IMERR_LOGIN:
            if (backendCode == XMPP_TIMEOUT)
                return QStringLiteral("The chat server did not finish the log-in; chat tries again by itself.");
            return QStringLiteral("Chat log-in failed: check your user name and password.");
        default:
            return QStringLiteral("Chat went offline.");
    }
}

ChatOfflineReason Make(int code, int backendCode, const QString& message) {
    ChatOfflineReason r;
    r.code = code;
    r.backendCode = backendCode;
    r.message = message;
    r.sentence = Sentence(code, backendCode, message);
    return r;
}
}  // namespace

ChatOfflineReason ReasonForFailedConnect(int xmppCode, const QString& host, const QString& tlsWhy) {
    // A refused certificate is told as a network error with its reason, as before.
    if (xmppCode == XMPP_NET_TLSFAIL && !tlsWhy.isEmpty()) return Make(IMERR_NETWORK, XMPP_NET_TLSFAIL, tlsWhy);
    return Make(IMSTATE_CONNECT_RESULT, xmppCode, host);
}

ChatOfflineReason ReasonForChatError(int errorCode, int backendCode, const QString& message) {
    return Make(errorCode, backendCode, message);
}
