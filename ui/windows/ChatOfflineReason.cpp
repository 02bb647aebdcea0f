// The sentences are the main page's too (mainWindow.js, chatOfflineText):
// the page shows them in its status line, the tray in its tool tip.
#include "ui/windows/ChatOfflineReason.h"

#include "chat/client/JabberClient.h"
#include "chat/client/XmppSession.h"
#include "chat/xmpp/xmpp_xml.h"

namespace {
const char kStreamError[] = "Stream Error: ";

// A stream error: the condition the client put after "Stream Error: ".
QString StreamErrorSentence(const QString& message) {
    // sizeof counts the closing zero, so one is taken off: 15 - 1 = 14 characters are skipped, and
    // "Stream Error: host-gone" leaves "host-gone". A message without the prefix leaves the
    // condition empty.
    const QString condition =
        message.startsWith(QLatin1String(kStreamError)) ? message.mid(int(sizeof kStreamError) - 1) : QString();
    if (condition == QLatin1String("host-unknown") || condition == QLatin1String("host-gone"))
        return QStringLiteral("The chat server does not serve this account's domain: check the Servers/ChatDomain "
                              "setting.");
    if (condition == QLatin1String("system-shutdown"))
        return QStringLiteral("The chat server is shutting down; chat reconnects by itself once it is back.");
    if (condition == QLatin1String("see-other-host"))
        return QStringLiteral("The chat server sends chat to another server, which chat does not follow: check the "
                              "Servers/ChatServer setting.");
    // A condition without a sentence of its own is quoted by name, so the user can pass it on.
    if (!condition.isEmpty())
        return QStringLiteral("The chat server ended the connection with the error %1; chat reconnects by itself.")
            .arg(condition);
    if (message.startsWith(QLatin1String("Presence Error")))
        return QStringLiteral("The chat server answered chat's presence with an error; chat reconnects by itself.");
    return QStringLiteral("The chat server ended the connection; chat reconnects by itself.");
}

// A log-in the server broke off: which step, from "... at login stage N".
QString LoginSentence(int backendCode, const QString& message) {
    switch (backendCode) {
        case 0:  // no cause known: the log-in's usual one
        case XmppNs::LOGINERR_AUTHFAIL:
            return QStringLiteral("Chat log-in failed: check your user name and password.");
        case XMPP_TIMEOUT:
            return QStringLiteral("The chat server did not finish the log-in; chat tries again by itself.");
        case XmppNs::LOGINERR_NO_STARTTLS:
            return QStringLiteral("The chat server offers no encrypted connection (STARTTLS), and chat does not log "
                                  "in without one: check the Servers/ChatServer setting.");
        case XmppNs::LOGINERR_NO_AUTHMETHOD:
            return QStringLiteral("The chat server offers no log-in method chat can use (PLAIN or DIGEST-MD5): ask "
                                  "the chat server's administrator.");
        default:
            break;
    }
    // Reached only by codes the switch did not take. Positive codes below LOGINERR_PROTOCOL are
    // told as a lost connection; the rest go on to the login stage.
    if (backendCode > 0 && backendCode < XmppNs::LOGINERR_PROTOCOL)
        return QStringLiteral("Chat lost its network connection during the log-in; it reconnects by itself.");
    const QLatin1String stageMark("at login stage ");
    // The last occurrence counts, and all text after it must be the number: toInt gives 0 for
    // anything else, as for a message without the mark.
    const int at = message.lastIndexOf(stageMark);
    const int stage = at < 0 ? 0 : message.mid(at + stageMark.size()).toInt();
    // Names a step only for the stages that come after the password was accepted; other stages
    // leave step null and get the general sentence below.
    const char* step = stage == XmppNs::LOGINSTATE_BINDING_RESOURCE ? "the chat resource (bind)"
                       : stage == XmppNs::LOGINSTATE_SESSION        ? "the chat session"
                       : stage == XmppNs::LOGINSTATE_LOGGED_IN      ? "the contact list"
                                                                    : nullptr;
    if (step)
        return QStringLiteral("The chat server refused %1 after accepting the password; chat tries again by itself.")
            .arg(QLatin1String(step));
    return QStringLiteral("The chat server broke off the log-in with an answer chat does not understand (not a "
                          "password fault); chat tries again by itself.");
}

// Chooses the sentence by code first and by backendCode within it. The meaning of message changes
// with the code: the host for a failed connect, the reason for a TLS failure, the client's error
// text for protocol and log-in errors.
QString Sentence(int code, int backendCode, const QString& message) {
    if (code == IMSTATE_CONNECT_RESULT) {
        // The host is worked into the start of the sentence: "chat.example.org" gives "The chat
        // server chat.example.org cannot be reached...", and an empty host leaves just "The chat
        // server".
        const QString server = message.isEmpty() ? QStringLiteral("The chat server")
                                                 : QStringLiteral("The chat server ") + message;
        if (backendCode == XMPP_NET_NODNS)
            return server + QStringLiteral(" is not found: check your network and the Servers/ChatServer setting.");
        if (backendCode == XMPP_NET_BADXML)
            return server + QStringLiteral(" answers with something that is not XMPP: check the Servers/ChatServer "
                                           "and Servers/ChatPort settings.");
        if (backendCode == XMPP_NET_TLSFAIL)
            return server + QStringLiteral(" could not be connected securely; chat tries again by itself.");
        // Comes after the codes with their own sentences, as a range test placed earlier could
        // take one of them. What is left over counts as unreachable.
        if (backendCode >= XmppNs::LOGINERR_PROTOCOL)
            return server + QStringLiteral(" refused the connection; chat tries again by itself.");
        return server + QStringLiteral(" cannot be reached: check your network; chat tries again by itself.");
    }
    // Must stand before the switch: a refused certificate arrives as IMERR_NETWORK and would
    // otherwise be told as a lost network connection. The final full stop is added here, so the
    // reason should come without one.
    if (backendCode == XMPP_NET_TLSFAIL && !message.isEmpty())
        return QStringLiteral("Chat could not connect securely: ") + message + QLatin1Char('.');
    switch (code) {
        case IMERR_NETWORK:
            // A close by the server is told apart from a connection that was lost on the way.
            if (backendCode == XMPP_NET_DROPPED)
                return QStringLiteral("The chat server closed the connection; chat reconnects by itself.");
            return QStringLiteral("Chat lost its network connection; it reconnects by itself.");
        case IMERR_KEEPALIVE:
            return QStringLiteral("The chat server stopped answering; reconnecting.");
        case IMERR_PROTOCOL:
            return StreamErrorSentence(message);
        case IMERR_LOGIN:
            return LoginSentence(backendCode, message);
        default:
            return QStringLiteral("Chat went offline.");
    }
}

// Keeps the raw codes and text next to the finished sentence, so a caller can decide by code and
// show the sentence.
ChatOfflineReason Make(int code, int backendCode, const QString& message) {
    ChatOfflineReason r;
    r.code = code;
    r.backendCode = backendCode;
    r.message = message;
    r.sentence = Sentence(code, backendCode, message);
    return r;
}
}  // namespace

// For a connection that did not come about. With the reason "certificate has expired" the sentence
// is "Chat could not connect securely: certificate has expired."; a TLS failure with an empty
// reason takes the other path and names the host instead.
ChatOfflineReason ReasonForFailedConnect(int xmppCode, const QString& host, const QString& tlsWhy) {
    // A refused certificate is told as a network error with its reason, as before.
    if (xmppCode == XMPP_NET_TLSFAIL && !tlsWhy.isEmpty()) return Make(IMERR_NETWORK, XMPP_NET_TLSFAIL, tlsWhy);
    return Make(IMSTATE_CONNECT_RESULT, xmppCode, host);
}

// For errors the chat client reports itself. The text must keep the client's wording, since the
// stream error prefix and the login stage are read out of it.
ChatOfflineReason ReasonForChatError(int errorCode, int backendCode, const QString& message) {
    return Make(errorCode, backendCode, message);
}
