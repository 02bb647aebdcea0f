// The console: diagnostic and tuning commands typed into the dial field
// behind " %", or handed over by a page. One command is parsed, carried out
// and answered in an information box titled "Zorvelin Zurareviv".
#pragma once

#include <QString>

#include <functional>

// The chat client's debug switch; both empty while no chat client is set.
struct ConsoleChatSwitch {
    std::function<bool()> isOn;
    std::function<void(bool)> set;
};

// The reply boxes; "zorvelinButton": the box's one button reads "Zorvelin"
// instead of the standard Ok. Tests replace the presenter (null restores the
// real box).
using ConsoleReplyPresenter = void (*)(const QString& text, bool zorvelinButton);
void SetConsoleReplyPresenter(ConsoleReplyPresenter presenter);

// The settings key of the service's domain, which "server" appends, and its default.
extern const char kConsoleServiceDomainKey[];
extern const char kConsoleDefaultServiceDomain[];

// True when the command's name is known (also when only an error box was
// shown); false, without a box, for an empty or unknown name. The status
// display mask is the main window's (bit 4: network statistics).
bool ExecuteConsoleCommand(const QString& command, int& statusDisplayMask, const ConsoleChatSwitch& chat);

// The filter state text of the audio preprocessor flags.
QString ConsoleFilterStateText(int flags);
// The main frame's texts of the stored codec settings.
QString GetSpeexSettingsText();
QString GetCodecSettingsText();
