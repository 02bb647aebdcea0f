#include "nettest/NetTestSettings.h"

#include <QSettings>

namespace NetTest {

const char kDefaultWebHost[] = "www.zorvelin.example";
const char kDefaultRegistrationHost[] = "iax.zorvelin.example";
const char kDefaultChatHost[] = "chat.zorvelin.example";
const char kDefaultTestUser[] = "nettest";

namespace {

int ReadPort(QSettings& s, const char* key, int def) {
    bool ok = false;
    const int v = s.value(QLatin1String(key), def).toInt(&ok);
    return ok && v > 0 && v <= 65535 ? v : def;
}

}  // namespace

TestEndpoints TestEndpoints::Read(QSettings& s) {
    TestEndpoints e;
    e.webHost = s.value(QStringLiteral("/NetTest/WebHost"), QLatin1String(kDefaultWebHost)).toString();
    e.httpPort = ReadPort(s, "/NetTest/HttpPort", 80);
    e.httpsPort = ReadPort(s, "/NetTest/HttpsPort", 443);
    e.registrationHost = s.value(QStringLiteral("/NetTest/RegistrationHost"),
                                 QLatin1String(kDefaultRegistrationHost)).toString();
    e.chatHost = s.value(QStringLiteral("/NetTest/ChatHost"), QLatin1String(kDefaultChatHost)).toString();
    e.chatPort = ReadPort(s, "/NetTest/ChatPort", 5222);
    e.testUser = s.value(QStringLiteral("/NetTest/TestUser"), QLatin1String(kDefaultTestUser)).toString();
    e.testPassword = s.value(QStringLiteral("/NetTest/TestPassword"), QString()).toString();
    e.caCertificates = s.value(QStringLiteral("/NetTest/CACertificates"), QString()).toString();
    bool ok = false;
    const int seconds = s.value(QStringLiteral("/NetTest/TimeoutSeconds"), 20).toInt(&ok);
    if (ok && seconds > 0 && seconds <= 600) e.timeoutMs = seconds * 1000;
    return e;
}

}  // namespace NetTest
