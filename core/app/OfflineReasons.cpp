/*
 * Puts the reasons for being offline into sentences for the user. VoiceSentence chooses the text
 * by code and hands the two name lookup failures to ServerNameSentence. Combined then joins the
 * voice and chat sentences, and spots a double refusal by comparing both texts with the constants
 * here.
 */
#include "core/app/OfflineReasons.h"

#include "core/app/SettingsKeys.h"

namespace offline {
namespace {
const char kWrongPassword[] = "Wrong user name or password. Log out and enter them again.";
// ChatOfflineReason's sentence for a refused chat log-in.
const char kChatRefused[] = "Chat log-in failed: check your user name and password.";
const char kBothRefused[] =
    "Wrong user name or password: the call server and the chat server both refused them. Log out and enter them "
    "again.";
}  // namespace

// Drops the key's leading slash: "/Servers/CallServer" is shown as "Servers/CallServer".
QString CallServerSetting() { return QString::fromLatin1(SettingsKeys::kCallServer).mid(1); }

QString ServerNameSentence(const QString& host, const QString& setting, bool noIPv4) {
    if (noIPv4)
        return QStringLiteral("The call server %1 has no IPv4 address (only IPv6, which calls cannot use): check the "
                              "%2 setting.")
            .arg(host, setting);
    return QStringLiteral("The call server %1 cannot be found: check your network and the %2 setting.")
        .arg(host, setting);
}

QString VoiceSentence(int code, const QString& message) {
    switch (code) {
        case kRefused:
            return QLatin1String(kWrongPassword);
        case kBadServerSetting:
            return QStringLiteral("Voice cannot connect: the %1 setting is not a host name with a port from 1 to 65535.")
                .arg(message.isEmpty() ? CallServerSetting() : message);
        case kServerNotFound:
        case kServerNoIPv4:
        case kServerSilent: {
            // Splits at the first blank: "Servers/CallServer host1" gives that setting and
            // "host1". Without a blank indexOf is -1, so mid(0) takes the whole message as the
            // host and the setting falls back to the call server's.
            const int blank = message.indexOf(QLatin1Char(' '));
            const QString host = message.mid(blank + 1), setting = blank > 0 ? message.left(blank) : CallServerSetting();
            if (code == kServerSilent)
                return QStringLiteral("The call server %1 does not answer: check your network and the %2 setting.")
                    .arg(host, setting);
            return ServerNameSentence(host, setting, code == kServerNoIPv4);
        }
        default:
            return QString();
    }
}

QString Combined(const QString& voice, const QString& chat) {
    if (voice.isEmpty() || chat.isEmpty()) return voice.isEmpty() ? chat : voice;
    // Matches whole texts, so a chat sentence worded differently from kChatRefused is joined below
    // instead.
    if (voice == QLatin1String(kWrongPassword) && chat == QLatin1String(kChatRefused))
        return QLatin1String(kBothRefused);
    // "A fails." and "Chat fails." become "A fails; chat fails."
    QString first = voice;
    if (first.endsWith(QLatin1Char('.'))) first.chop(1);
    return first + QStringLiteral("; ") + chat.left(1).toLower() + chat.mid(1);
}

}  // namespace offline
