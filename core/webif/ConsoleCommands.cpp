/*
 * Carries out text commands typed into the console, answering through a message box or a presenter
 * set by the program. ExecuteConsoleCommand normalizes the text, splits it at "=" into a name and
 * a value, and tries the known names one after another. Depending on the command it changes the
 * caller's status mask, the settings store, the engine's filter flags, the application or the chat
 * switch, and most outcomes end in Reply. The two settings reports can also be called by
 * themselves; they open the store, read it and close it again.
 */
#include "core/webif/ConsoleCommands.h"

#include "core/app/OsInfo.h"
#include "core/app/SettingsKeys.h"
#include "core/app/SoftphoneApp.h"
#include "engine/client/voip.h"

#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStringList>

#include <atomic>

const char kConsoleServiceDomainKey[] = "/Servers/ServiceDomain";
const char kConsoleDefaultServiceDomain[] = "zorvelin.net";

namespace {

// Atomic, so the presenter can be set on one thread while another is replying.
std::atomic<ConsoleReplyPresenter> gPresenter{nullptr};

QString Tr(const char* text) { return QCoreApplication::translate("Console", text); }

// The pointer is loaded once, so the test and the call use the same presenter even if it is
// replaced meanwhile. Without one, a modal box is shown and the call returns when the user closes
// it.
void Reply(const QString& text, bool zorvelinButton = false) {
    if (ConsoleReplyPresenter p = gPresenter.load()) {
        p(text, zorvelinButton);
        return;
    }
    QMessageBox box(QMessageBox::Information, QStringLiteral("Zorvelin Zurareviv"), text);
    if (zorvelinButton) box.addButton(QStringLiteral("Zorvelin"), QMessageBox::AcceptRole);
    else box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

// Ties a command name to its bit in the engine's preprocessor flags.
struct Filter {
    const char* name;
    int bit;
    const char* label;  // of the reply "<label> fitler enabled. ..."
};

// The bits do not overlap and together make 0x3f, the upper limit that the "filters" command
// accepts. A filter added here also needs that limit and ConsoleFilterStateText extended.
const Filter kFilters[] = {
    {"filters.nr", 0x01, "Noise Reduction"}, {"filters.agc", 0x02, "AGC"},  {"filters.ec", 0x04, "EC"},
    {"filters.aagc", 0x08, "AAGC"},          {"filters.cn", 0x10, "CN"},    {"filters.bassboost", 0x20, "Bass Boost"},
};

// A host name label by label: letters, digits and inner hyphens only, so the
// value can only name a host inside the service's domain.
bool IsHostLabels(const QString& value) {
    if (value.isEmpty() || value.size() > 200) return false;
    // Splitting keeps empty parts, so "a..b", ".a" and "a." each yield an empty label and are
    // refused.
    for (const QString& label : value.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63) return false;
        if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-'))) return false;
        for (QChar c : label) {
            const ushort u = c.unicode();
            // Capitals are refused too, so callers lower the text first. Dots were used up by the
            // split; a colon, slash or "@" fails here.
            if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-')) return false;
        }
    }
    return true;
}

QString ServiceDomain() {
    if (!gApp) return QString::fromLatin1(kConsoleDefaultServiceDomain);
    QSettings* store = gApp->OpenSettings();
    QString domain = store->value(QLatin1String(kConsoleServiceDomainKey)).toString().trimmed().toLower();
    SoftphoneApp::CloseSettings(store);
    // A stored value that is not a plain host name is ignored: "example.org:5060" fails on its
    // colon and the default domain is used.
    if (domain.isEmpty() || !IsHostLabels(domain)) domain = QString::fromLatin1(kConsoleDefaultServiceDomain);
    return domain;
}

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

// Accepts exactly "on" or "off" in lower case. Anything else, the empty text included, returns
// false and leaves on unchanged.
bool ParseOnOff(const QString& value, bool& on) {
    if (value == QLatin1String("on")) on = true;
    else if (value == QLatin1String("off")) on = false;
    else return false;
    return true;
}

}  // namespace

// A null presenter brings back the message box.
void SetConsoleReplyPresenter(ConsoleReplyPresenter presenter) { gPresenter = presenter; }

// The lines do not follow the bit order: AAGC (0x08) comes before Echo Cancellation (0x04). With
// flags 5, that is 0x01 and 0x04, Noise Reduction and Echo Cancellation read ON and the other four
// OFF.
QString ConsoleFilterStateText(int flags) {
    return QString::asprintf(
        "Noise Reduction: %s\nAGC: %s\nAAGC: %s\nEcho Cancellation: %s\nComfort Noise: %s\nBass Boost:\t%s",
        OnOff(flags & 0x01), OnOff(flags & 0x02), OnOff(flags & 0x08), OnOff(flags & 0x04), OnOff(flags & 0x10),
        OnOff(flags & 0x20));
}

// Returns an empty text when there is no application object, as there are then no settings to
// read.
QString GetSpeexSettingsText() {
    if (!gApp) return QString();
    QSettings* s = gApp->OpenSettings();
    using namespace SettingsKeys;
    const bool allowed = ReadBool(*s, kAllowSpeex);
    const int preferred = ReadInt(*s, kPreferredCodec);
    // The permission is tested first, so a codec that is not allowed is reported as such even when
    // 512 is the preferred codec.
    QString text = !allowed ? QStringLiteral("Speex is currently NOT allowed")
                   : preferred == 512 ? QStringLiteral("Speex is the preferred codec")
                                      : QStringLiteral("Speex is allowed, but is NOT the preferred codec");
    const int abr = ReadInt(*s, kSPXABR);
    text += QString::asprintf("\nSpeex Tuning: %s", ReadBool(*s, kSPXTune) ? "enabled" : "disabled");
    text += QString::asprintf("\nDecoding Enhancement: %s", ReadBool(*s, kSPXEnhance) ? "enabled" : "disabled");
    text += QString::asprintf("\nQuality: %f", static_cast<double>(static_cast<float>(ReadDouble(*s, kSPXQuality))));
    text += QString::asprintf("\nBitrate: %d", ReadInt(*s, kSPXBitrate));
    // An ABR of 0 means it is off and is shown as "disabled", not as a number.
    text += abr != 0 ? QString::asprintf("\nABR: %d", abr) : QStringLiteral("\nABR: disabled");
    text += QString::asprintf("\nVBR: %s", ReadBool(*s, kSPXVBR) ? "enabled" : "disabled");
    text += QString::asprintf("\nComplexity: %d", ReadInt(*s, kSPXComplexity));
    SoftphoneApp::CloseSettings(s);
    return text;
}

QString GetCodecSettingsText() {
    if (!gApp) return QString();
    QSettings* s = gApp->OpenSettings();
    using namespace SettingsKeys;
    QString text = QStringLiteral("Allowed codecs:\n");
    const struct { const char* key; const char* name; } kAllowed[] = {
        {kAllowiLBC, "iLBC, "}, {kAllowGSM, "GSM, "}, {kAllowSpeex, "Speex, "}, {kAllowuLaw, "uLaw, "},
        {kAllowaLaw, "aLaw, "}};
    // Each name brings its own comma, so with GSM and uLaw allowed the line reads "GSM, uLaw, "
    // with a trailing separator.
    for (const auto& a : kAllowed)
        if (ReadBool(*s, a.key)) text += QLatin1String(a.name);
    const int preferred = ReadInt(*s, kPreferredCodec);
    SoftphoneApp::CloseSettings(s);
    // The setting holds one codec number, not a combination: 4 gives "uLaw", while 6 matches
    // nothing and gives "<unknown codec>".
    const char* name = preferred == 2 ? "GSM" : preferred == 4 ? "uLaw" : preferred == 8 ? "aLaw"
                     : preferred == 512 ? "Speex" : preferred == 1024 ? "iLBC" : "<unknown codec>";
    return text + QStringLiteral("\nPreferred Codec: ") + QLatin1String(name);
}

// Returns true when the command was dealt with, which includes replies about wrong syntax, and
// false when it was not taken as a command. statusDisplayMask belongs to the caller and is changed
// in place by "netstat" alone.
bool ExecuteConsoleCommand(const QString& command, int& statusDisplayMask, const ConsoleChatSwitch& chat) {
    QString text = command.toLower();
    // Blanks and capitals do not matter: "JB.Enabled = ON" becomes "jb.enabled=on", hence the name
    // "jb.enabled" and the value "on".
    text.remove(QLatin1Char(' '));
    text.remove(QLatin1Char('\t'));
    const QStringList parts = text.split(QLatin1Char('='));
    const QString name = parts.value(0);
    // Tells "name" from "name=", which both give an empty value. Anything after a second "=" is
    // ignored, so "netstat=on=off" acts as "on".
    const bool hasValue = parts.size() > 1;
    const QString value = parts.value(1);
    if (name.isEmpty()) return false;

    if (name == QLatin1String("version")) {
        Reply(QStringLiteral("Zorvelin Zurareviv version ") + QLatin1String(SoftphoneApp::kVersion) +
              QStringLiteral("\nRunning on ") + OsInfo::description);
        return true;
    }
    if (name == QLatin1String("netstat")) {
        // A bare "netstat" is left to the caller with no reply, while "netstat=" is answered as a
        // syntax error.
        if (!hasValue) return false;
        bool on = false;
        if (!ParseOnOff(value, on)) {
            Reply(Tr("Command syntax error"));
        } else if (on) {
            // Only the bit with value 4 changes: a mask of 1 becomes 5, and switching off brings
            // it back to 1.
            statusDisplayMask |= 4;
            Reply(Tr("Netstat display on"));
        } else {
            statusDisplayMask &= ~4;
            Reply(Tr("Netstat display off"));
        }
        return true;
    }
    if (name == QLatin1String("jb.enabled")) {
        if (!hasValue) {
            // Reports the engine's running value. The command below writes just the stored
            // setting, which is why its reply asks for a restart.
            Reply(iax_use_jitterbuffer ? Tr("JitterBuffer is currently enabled")
                                       : Tr("JitterBuffer is currently disabled"));
            return true;
        }
        bool on = false;
        if (!ParseOnOff(value, on) || !gApp) {
            Reply(Tr("Command syntax error"));
            return true;
        }
        QSettings* store = gApp->OpenSettings();
        store->setValue(QLatin1String(SettingsKeys::kUseJitterbuffer), on ? 1 : 0);
        SoftphoneApp::CloseSettings(store);
        Reply(on ? Tr("JitterBuffer enabled, please restart the application for the changes to take effect")
                 : Tr("JitterBuffer disabled, please restart the application for the changes to take effect"));
        return true;
    }
    if (name == QLatin1String("server")) {
        // Only a host name of the service's own domain: no port, path, user
        // or anything else that would send the calls somewhere else.
        const QString typed = command.section(QLatin1Char('='), 1, 1).trimmed();
        // Blanks were already stripped from value, so "server=a b" would pass as the host "ab".
        // The check therefore looks at the text as typed, where blanks around the value are fine
        // but blanks inside it are not.
        if (typed.contains(QLatin1Char(' ')) || typed.contains(QLatin1Char('\t')) || !IsHostLabels(value) || !gApp) {
            Reply(Tr("Command syntax error"));
            return true;
        }
        // With the default domain, "server=sip2" gives "sip2.zorvelin.net". The host is set before
        // registration starts, and success gives no reply here.
        gApp->SetAccountCallHost(value + QLatin1Char('.') + ServiceDomain());
        gApp->StartRegistration();
        return true;
    }
    if (name == QLatin1String("filters")) {
        // Both "filters" and "filters=" ask for the current state.
        if (value.isEmpty()) {
            Reply(QStringLiteral("Current state of filters:\n") + ConsoleFilterStateText(voip_preprocessor_flags_get()));
            return true;
        }
        bool ok = false;
        // Decimal only, so "0x3f" is refused. The number replaces all six switches at once: 37 is
        // 1 + 4 + 32 and leaves just Noise Reduction, EC and Bass Boost on.
        const int flags = value.toInt(&ok, 10);
        // Only the six filter bits reach the engine.
        if (!ok || flags < 0 || flags > 0x3f) {
            Reply(Tr("Number expected for filters"));
            return true;
        }
        voip_preprocessor_flags_set(flags);
        // The state is read back from the engine, so the reply shows what is in force there and
        // not what was typed.
        Reply(QStringLiteral("Filters successfully set\nFilter state:\n") +
              ConsoleFilterStateText(voip_preprocessor_flags_get()));
        return true;
    }
    for (const Filter& f : kFilters) {
        if (name != QLatin1String(f.name)) continue;
        bool on = false;
        // There is no query form for a single filter: "filters.agc" without a value ends here as
        // well.
        if (!ParseOnOff(value, on)) {
            Reply(Tr("on/off must be specified"));
            return true;
        }
        // The other filters keep their state because the new flags are built from the current
        // ones. With 0x05 in force, "filters.agc=on" sets 0x07 and "filters.agc=off" then returns
        // to 0x05.
        const int current = voip_preprocessor_flags_get();
        voip_preprocessor_flags_set(on ? (current | f.bit) : (current & ~f.bit));
        Reply(QString::asprintf("%s fitler %s. Current state of filters:\n", f.label, on ? "enabled" : "disabled") +
              ConsoleFilterStateText(voip_preprocessor_flags_get()));
        return true;
    }
    if (name == QLatin1String("startatboot")) {
        // Without an application object the command counts as handled but gives no reply. The
        // lambda below relies on this check when it uses gApp.
        if (!gApp) return true;
        auto replyState = [] {
            Reply(QString::asprintf("Start at boot is curently %s", gApp->GetStartAtBoot() ? "enabled" : "disabled"),
                  true);
        };
        if (value.isEmpty()) {
            replyState();
            return true;
        }
        bool on = false;
        if (!ParseOnOff(value, on)) {
            Reply(Tr("on/off expected"), true);
            return true;
        }
        gApp->SetStartAtBoot(on);
        // A switch that did not take is told as the state it left.
        if (gApp->GetStartAtBoot() != on)
            replyState();
        else
            Reply(on ? Tr("Start at boot enabled") : Tr("Start at boot disabled"), true);
        return true;
    }
    if (name == QLatin1String("speexinfo")) {
        // Without an application object the report is empty and the heading stands alone.
        Reply(QStringLiteral("Speex settings:\n") + GetSpeexSettingsText(), true);
        return true;
    }
    if (name == QLatin1String("codecinfo")) {
        Reply(GetCodecSettingsText(), true);
        return true;
    }
    if (name == QLatin1String("chatdebug")) {
        // Both callbacks must be present, even for a query that would call isOn alone.
        if (!chat.isOn || !chat.set) {
            Reply(Tr("chat is not connected"));
            return true;
        }
        // Only a bare "chatdebug" is a query; "chatdebug=" has a value, though an empty one, and
        // gets "on/off expected".
        if (!hasValue) {
            Reply(QString::asprintf("chat debug is %s", chat.isOn() ? "on" : "off"));
            return true;
        }
        bool on = false;
        if (!ParseOnOff(value, on)) {
            Reply(Tr("on/off expected"));
            return true;
        }
        chat.set(on);
        Reply(on ? Tr("chat debug enabled") : Tr("chat debug disabled"));
        return true;
    }
    // No name matched. Nothing was changed or shown, and the caller decides what to do with the
    // text.
    return false;
}
