// A private D-Bus session bus with an unlocked gnome-keyring serving the
// Secret Service on it, both started and stopped by PID, for the password
// store tests. Start() points this process's DBUS_SESSION_BUS_ADDRESS at the
// bus; it must run before anything in the process talks to D-Bus.
#pragma once

#include <string>
#include <sys/types.h>

namespace zvtest {

class SecretServiceSession {
public:
    SecretServiceSession() = default;
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    // home: a private directory for the keyring files. False with a reason
    // when either daemon does not come up within a few seconds. locked: the
    // keyring's collection exists but stays locked, and with no prompter on
    // the bus every attempt to store in it is refused, as when a user
    // cancels the unlock prompt.
    bool Start(const std::string& home, std::string* error, bool locked = false);
    void Stop();
    const std::string& Address() const { return address_; }

private:
    bool StartKeyring(const std::string& home, bool unlock, std::string* error);
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
    std::string address_;
};

}  // namespace zvtest
