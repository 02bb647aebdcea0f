// Where the network test looks: the softphone's own servers (the "Servers"
// settings, else their defaults) and the service's web site; a setting of the
// group "NetTest" names another endpoint, for a test bed or another service.
#pragma once

#include <QString>

class QSettings;

namespace NetTest {

struct TestEndpoints {
    QString webHost;           // "/NetTest/WebHost"
    int httpPort = 80;         // "/NetTest/HttpPort"
    int httpsPort = 443;       // "/NetTest/HttpsPort"
    // "/NetTest/RegistrationHost", host[:port], IAX2 port 4569 by default;
    // else the softphone's registration server.
    QString registrationHost;
    QString chatHost;          // "/NetTest/ChatHost", else the softphone's; also named in the stream header
    int chatPort = 5222;       // "/NetTest/ChatPort", else the softphone's
    // The IAX2 test only needs an answer, so an unknown user with no password
    // serves: a rejection proves the server is reachable.
    QString testUser;          // "/NetTest/TestUser"
    QString testPassword;      // "/NetTest/TestPassword"
    // Extra trusted CA certificates (PEM file) for the HTTPS test, added to the
    // system's; empty: the system's only.
    QString caCertificates;    // "/NetTest/CACertificates"
    int timeoutMs = 20000;     // "/NetTest/TimeoutSeconds": a test still waiting then fails

    static TestEndpoints Read(QSettings& store);
};

extern const char kDefaultTestUser[];

}  // namespace NetTest
