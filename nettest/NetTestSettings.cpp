/*
 * Builds the list of endpoints for the network test from the settings store. Each value falls back
 * in steps: the test's own key, then for the registration and chat servers the softphone's
 * setting, then a built-in default. Bad numbers are replaced silently, so Read has no error to
 * report.
 */
#include "nettest/NetTestSettings.h"

#include "core/app/SettingsKeys.h"

#include <QSettings>

namespace NetTest {

const char kDefaultTestUser[] = "nettest";

namespace {

int ReadPort(QSettings& s, const char* key, int def) {
    bool ok = false;
    const int v = s.value(QLatin1String(key), def).toInt(&ok);
    // Text that is no number, 0 and 70000 all give def; 1 and 65535 are still accepted.
    return ok && v > 0 && v <= 65535 ? v : def;
}

// The test's own setting where it names something, else the softphone's.
QString TestOrOwn(QSettings& s, const char* key, const QString& own) {
    const QString test = s.value(QLatin1String(key)).toString().trimmed();
    return test.isEmpty() ? own : test;
}

}  // namespace

TestEndpoints TestEndpoints::Read(QSettings& s) {
    TestEndpoints e;
    e.webHost = TestOrOwn(s, "/NetTest/WebHost", QLatin1String(SettingsKeys::kServiceWebHost));
    e.httpPort = ReadPort(s, "/NetTest/HttpPort", 80);
    e.httpsPort = ReadPort(s, "/NetTest/HttpsPort", 443);
    // The servers the softphone itself uses (its settings, else its defaults).
    QString registration = SettingsKeys::RegistrationServer(s);
    if (registration.isEmpty()) registration = QLatin1String(SettingsKeys::kDefaultCallServer);
    e.registrationHost = TestOrOwn(s, "/NetTest/RegistrationHost", registration);
    QString chat = SettingsKeys::ReadText(s, SettingsKeys::kChatServer).trimmed();
    if (chat.isEmpty()) chat = QLatin1String(SettingsKeys::kDefaultChatServer);
    e.chatHost = TestOrOwn(s, "/NetTest/ChatHost", chat);
    // The inner call runs first and supplies the default of the outer one: a bad test port gives
    // the softphone's port, and if that is bad too, 5222.
    e.chatPort = ReadPort(s, "/NetTest/ChatPort", ReadPort(s, SettingsKeys::kChatPort, 5222));
    e.testUser = s.value(QStringLiteral("/NetTest/TestUser"), QLatin1String(kDefaultTestUser)).toString();
    e.testPassword = s.value(QStringLiteral("/NetTest/TestPassword"), QString()).toString();
    e.caCertificates = s.value(QStringLiteral("/NetTest/CACertificates"), QString()).toString();
    bool ok = false;
    const int seconds = s.value(QStringLiteral("/NetTest/TimeoutSeconds"), 20).toInt(&ok);
    // 30 gives 30000 ms; 0, 601 or text leaves the struct's 20000.
    if (ok && seconds > 0 && seconds <= 600) e.timeoutMs = seconds * 1000;
    return e;
}

}  // namespace NetTest
