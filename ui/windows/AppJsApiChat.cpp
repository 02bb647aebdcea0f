// The page object's chat methods: the main window's chat client.
#include "ui/windows/AppJsApi.h"

#include "core/app/MyException.h"
#include "core/app/SoftphoneApp.h"
#include "ui/windows/MainWindow.h"
#include "ui/windows/MyFrame.h"

namespace {
// The XMPP priority sent with each presence set here; a server uses it to choose among several
// connected clients of one account.
const int kPriority = 5;
}

bool AppJsApi::HasChatClient() { return mFrame->Main()->GetJabberClient() != nullptr; }
bool AppJsApi::IsChatConnecting() { return mFrame->Main()->IsChatConnecting(); }

void AppJsApi::GetUserPresence(const QString& user, int& code, QString& status) {
    code = -1;
    status.clear();
    JabberClient* client = mFrame->Main()->GetJabberClient();
    // The client's own answer replaces the -1 set above.
    if (client) code = client->GetUserPresence(user, status);
}

// The application gets the values even with no client connected; a live client is given them as
// well, so they need no new log-in.
void AppJsApi::SetChatKeepalive(int mode, int interval, int timeout) {
    if (!gApp) throw MyException("The application is not running");
    gApp->SetKeepalive(mode, interval, timeout);
    if (JabberClient* client = mFrame->Main()->GetJabberClient()) client->SetKeepalive(mode, interval, timeout);
}

void AppJsApi::SetPresence(int code, const QString& message) {
    if (!gApp) throw MyException("The application is not running");
    // Skipped while there is no client, yet the state is still handed to the application below.
    if (JabberClient* client = mFrame->Main()->GetJabberClient()) client->SetPresence(code, message, kPriority);
    gApp->SetPresenceState(code, message);
}

void AppJsApi::OpenChatWindow(const QString& user) {
    JabberClient* client = mFrame->Main()->GetJabberClient();
    // Opening a window needs a client, so its absence is an error for the page here, where the
    // setters above pass over it.
    if (!client) throw MyException("chatOpenMsgWindow: Chat is not logged in");
    client->OpenChatWindow(user);
}
