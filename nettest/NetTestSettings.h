// Where the network test looks: every endpoint is a setting of the main store
// (group "NetTest"), so a test bed or another service can point it elsewhere.
#pragma once

#include <QString>

class QSettings;

namespace NetTest {

struct TestEndpoints {
    QString webHost;           // "/NetTest/WebHost"
    int httpPort = 80;         // "/NetTest/HttpPort"
    int httpsPort = 443;       // "/NetTest/HttpsPort"
    QString registrationHost;  // "/NetTest/RegistrationHost", host[:port], IAX2 port 4569 by default
    QString chatHost;          // "/NetTest/ChatHost", also named in the stream header
    int chatPort = 5222;       // "/NetTest/ChatPort"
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

extern const char kDefaultWebHost[];
extern const char kDefaultRegistrationHost[];
extern const char kDefaultChatHost[];
extern const char kDefaultTestUser[];

}  // namespace NetTest
