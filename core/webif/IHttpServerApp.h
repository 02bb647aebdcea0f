// What the local HTTP server needs of the application. Every call is made on
// the GUI thread.
#pragma once

#include <QString>

namespace HTTPServerNs {

// What became of a dial: taken (placed, or waiting for the call server's
// name) or refused, and then why, in the words the main page shows.
struct DialAnswer {
    bool taken = false;
    bool numberAtFault = false;  // refused for what it was asked to dial (the number, the credentials given)
    QString reason;
};

class IHttpServerApp {
public:
    virtual ~IHttpServerApp() = default;
    virtual void RaiseMainWindow() = 0;
    virtual DialAnswer Dial(const QString& number, const QString& name) = 0;
    // A call with another account's credentials.
    virtual DialAnswer DialAsUser(const QString& number, const QString& name, const QString& user,
                                  const QString& password) = 0;
    virtual void Hangup() = 0;
    virtual void SendDtmf(const QString& digits) = 0;
    virtual bool IsVoiceOnline() const = 0;
    // The result of the main page's "getUserCredit()" as text; empty on failure.
    virtual QString GetUserCredit() = 0;
};

}  // namespace HTTPServerNs
