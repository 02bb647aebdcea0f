// The local HTTP server with a double for the application, driven by real
// curl requests and raw loopback sockets.
#include "core/webif/HTTPServer.h"
#include "core/webif/IHttpServerApp.h"
#include "core/services/Logger.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSettings>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace HTTPServerNs;

namespace {

// The fixed replies as complete byte sequences, status line and headers included, because the
// tests compare whole replies.
const std::string k200 = std::string(kReply200Header) + kReply200Body;
const std::string k400 = kReply400;
const std::string k403 = kReply403;
const std::string k500 = kReply500;
// A page on the origin that is allowed by default, so tests that set no origins of their own can
// use it as their Referer.
const char kAllowed[] = "https://www.zorvelin.net/phone/click.html";

DialAnswer Taken() {
    DialAnswer a;
    a.taken = true;
    return a;
}

// A refusal with its reason. The flag picks the status the client sees: true gives 400, as the
// request itself is wrong, and false gives 409, as the number may be fine at another time.
DialAnswer Refused(const char* reason, bool numberAtFault) {
    DialAnswer a;
    a.numberAtFault = numberAtFault;
    a.reason = QString::fromUtf8(reason);
    return a;
}

// Stands in for the application: it logs calls in order as plain text and answers with values the
// test sets beforehand. Requests are carried out on the thread that spins the event loop, so tests
// read and change these members without a lock.
struct FakeApp : IHttpServerApp {
    QStringList calls;
    bool online = false;
    QString credit = QStringLiteral("12.50 EUR");
    DialAnswer answer = Taken();
    void RaiseMainWindow() override { calls << "raise"; }
    DialAnswer Dial(const QString& n, const QString& name) override {
        calls << "dial " + n + " " + name;
        return answer;
    }
    DialAnswer DialAsUser(const QString& n, const QString& name, const QString& u, const QString& p) override {
        calls << "dialas " + n + " " + name + " " + u + " " + p;
        return answer;
    }
    void Hangup() override { calls << "hangup"; }
    void SendDtmf(const QString& d) override { calls << "dtmf " + d; }
    bool IsVoiceOnline() const override { return online; }
    QString GetUserCredit() override { return credit; }
};

// Spins the event loop (the server's GUI thread) until done() or the time is up.
bool SpinUntil(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Opens a blocking loopback connection, or returns -1. The receive timeout of five seconds keeps
// ReadAll from hanging on a server that neither answers nor closes. The caller closes the socket.
int Connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// Collects bytes until the server closes, the timeout passes or an error occurs. The three are not
// told apart, so an empty result means just that no reply came.
std::string ReadAll(int s) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Gives each test its own server on a port the system picks (0 asks for a free one), so tests do
// not collide with each other or with a running program.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mServer = std::make_unique<HTTPServer>(&mApp, QStringLiteral("127.0.0.1"), 0);
        mServer->SetCreditTemplatePath(QString::fromStdString(zvtest::SourcePath("core/webif/credit.tpl")));
        ASSERT_TRUE(mServer->Start());
        mPort = mServer->Port();
        ASSERT_NE(mPort, 0);
    }
    // The server holds a pointer to mApp and goes first, while the application double is still
    // there.
    void TearDown() override { mServer.reset(); }

    // A real curl request; the reply as received (headers and body).
    std::string Curl(const QString& query, const QStringList& extra = {}) {
        QProcess p;
        // --raw and -i print headers and body as they came, --http0.9 accepts an answer without a
        // status line, and -m ends a request that hangs after ten seconds.
        QStringList args = {"-s", "-m", "10", "--http0.9", "--raw", "-i"};
        args << extra << QString("http://127.0.0.1:%1/%2").arg(mPort).arg(query);
        p.start("curl", args);
        // Waiting by running the event loop is essential: the server needs this thread to carry
        // out the request, so a blocking wait for curl would leave both sides waiting.
        SpinUntil([&] { return p.state() == QProcess::NotRunning; }, 15000);
        return p.readAllStandardOutput().toStdString();
    }
    std::string CurlFrom(const QString& query, const QString& referer) {
        return Curl(query, {"-H", "Referer: " + referer});
    }
    // Raw request from another thread while this one serves.
    std::string Raw(const std::string& request, int pieceBytes = 0, int pauseMs = 0) {
        std::string reply;
        std::atomic<bool> done{false};
        // The client blocks on its own thread while this one runs the event loop. It writes reply
        // before it sets done, and reply is read after the join, so the string needs no lock.
        std::thread t([&] {
            int s = Connect(mPort);
            if (s >= 0) {
                const int one = 1;
                // Without this the system may join small writes into one segment, and a request
                // meant to arrive in pieces could arrive whole.
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // Without a piece size the whole request is one step, and a piece size of 1 sends
                // it byte by byte.
                size_t step = pieceBytes > 0 ? static_cast<size_t>(pieceBytes) : request.size();
                for (size_t i = 0; i < request.size(); i += step) {
                    // The server may close before it has everything, as it does for an oversized
                    // request. MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE
                    // that would end the test program, and the reply is still read afterwards.
                    if (send(s, request.data() + i, std::min(step, request.size() - i), MSG_NOSIGNAL) < 0) break;
                    if (pauseMs) usleep(pauseMs * 1000);
                }
                reply = ReadAll(s);
                close(s);
            }
            done = true;
        });
        SpinUntil([&] { return done.load(); }, 30000);
        t.join();
        return reply;
    }

    FakeApp mApp;
    std::unique_ptr<HTTPServer> mServer;
    uint16_t mPort = 0;
};

// One row per rule, through the full path from curl to the application. Comparing the exact list
// of calls as well as the reply catches a request that is refused on the wire but still carried
// out.
TEST_F(HttpServerTest, ActionsAndTheAccessCheckWithCurl) {
    struct Case {
        const char* name;
        bool online;
        QString query;
        QStringList headers;
        std::string reply;
        QStringList calls;
        // Rows that leave this out have their dial accepted.
        DialAnswer answer = Taken();  // what the application makes of a dial
    };
    const QString ref = QString("Referer: ") + kAllowed;
    const std::string head = "Connection: close\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n<html>\r\n";
    const DialAnswer busy = Refused("A call already holds the line: hang up first.", false);
    // The text for a call without a number. The rows show that a missing callnumber and an empty
    // one are treated alike, and that the window is not raised for them.
    const std::string noNumber = "HTTP/1.0 400 Bad Request\r\n" + head +
                                 "The call was not placed: the request gives no number to call (its callnumber is "
                                 "empty).</html>\r\n";
    // The first rows vary the headers around one harmless action. A Referer or an Origin can let a
    // page in, but a foreign Origin, a "null" one or a foreign Host is refused even beside a good
    // Referer. Being offline turns a plain call into 403, while a call with its own user goes
    // through to the application. An unknown action gives 400 online and 403 offline.
    const std::vector<Case> cases = {
        {"hangup offline", false, "?action=hangup", {ref}, k200, {"raise", "hangup"}},
        {"hangup online", true, "?action=hangup", {ref}, k200, {"raise", "hangup"}},
        {"no referring page", true, "?action=hangup", {}, k403, {}},
        {"suffix of the host", true, "?action=hangup", {"Referer: https://www.zorvelin.net.evil/"}, k403, {}},
        {"user info", true, "?action=hangup", {"Referer: https://www.zorvelin.net@evil.example/"}, k403, {}},
        {"other scheme", true, "?action=hangup", {"Referer: http://www.zorvelin.net/"}, k403, {}},
        {"other port", true, "?action=hangup", {"Referer: https://www.zorvelin.net:8443/"}, k403, {}},
        {"origin-only referer", true, "?action=hangup", {"Referer: https://WWW.zorvelin.net"}, k200,
         {"raise", "hangup"}},
        {"explicit default port", true, "?action=hangup", {"Referer: https://www.zorvelin.net:443/x"}, k200,
         {"raise", "hangup"}},
        {"foreign Origin", true, "?action=hangup", {ref, "Origin: https://evil.example"}, k403, {}},
        {"null Origin", true, "?action=hangup", {ref, "Origin: null"}, k403, {}},
        {"allowed Origin alone", true, "?action=hangup", {"Origin: https://www.zorvelin.net"}, k200,
         {"raise", "hangup"}},
        {"foreign Host", true, "?action=hangup", {ref, "Host: rebind.example:53419"}, k403, {}},
        {"call online", true, "?action=CALL&callnumber=123", {ref}, k200, {"raise", "dial 123 "}},
        {"call offline", false, "?action=call&callnumber=123", {ref}, k403, {}},
        // Keys and values are decoded (a "+" stays a "+"), then dialled.
        {"call decoded", true, "?action=call&call%6Eumber=%2B44%20600+1&callname=Echo%20Test%20M%C3%BC%E2%80%A6",
         {ref}, k200, {"raise", "dial +44 600+1 Echo Test M\u00fc\u2026"}},
        {"call without number", true, "?action=call", {ref}, noNumber, {}},
        {"call with an empty number", true, "?action=call&callnumber=&callname=x", {ref}, noNumber, {}},
        // A dial the application refuses is not a 200: the reason goes back,
        // as text, whichever characters it holds.
        {"call refused: the line is held", true, "?action=call&callnumber=600", {ref},
         "HTTP/1.0 409 Conflict\r\n" + head + "A call already holds the line: hang up first.</html>\r\n",
         {"raise", "dial 600 "}, busy},
        {"call refused for its number", true, "?action=call&callnumber=a@b", {ref},
         "HTTP/1.0 400 Bad Request\r\n" + head + "No &lt;number&gt; &amp; &#39;no&#39; &#8230;</html>\r\n",
         {"raise", "dial a@b "}, Refused("No <number> & 'no' \xE2\x80\xA6", true)},
        {"as user refused", false, "?action=call&user=bob&password=pw&callnumber=7", {ref},
         "HTTP/1.0 409 Conflict\r\n" + head + "A call already holds the line: hang up first.</html>\r\n",
         {"raise", "dialas 7  bob pw"}, busy},
        {"as user while offline", false, "?action=call&user=bob&password=pw&callnumber=7", {ref}, k200,
         {"raise", "dialas 7  bob pw"}},
        {"as user without number", false, "?action=call&user=x", {ref}, noNumber, {}},
        // Whether the credentials can go with a call is the dial's to say.
        {"as user, escaped", false, "?action=call&user=erin%40x&password=erin%40secret%2F2:1&callnumber=7", {ref},
         k200, {"raise", "dialas 7  erin@x erin@secret/2:1"}},
        {"DTMF", false, "?action=DTMF&callnumber=12%23", {ref}, k200, {"raise", "dtmf 12#"}},
        // A query that cannot be decoded is refused, whatever it asks.
        {"malformed escape", true, "?action=call&callnumber=%2G44", {ref},
         "HTTP/1.0 400 Bad Request\r\n" + head +
             "The request was not understood: its parameter &quot;callnumber&quot; holds a &quot;%&quot; that is "
             "not followed by two hexadecimal digits.</html>\r\n",
         {}},
        {"not UTF-8", false, "?action=hangup&callname=M%FC", {ref},
         "HTTP/1.0 400 Bad Request\r\n" + head +
             "The request was not understood: its parameter &quot;callname&quot; is not UTF-8 text once its "
             "percent escapes are decoded.</html>\r\n",
         {}},
        {"key case matters", true, "?ACTION=call&callnumber=1", {ref}, k400, {}},
        {"unknown action online", true, "?action=reboot", {ref}, k400, {}},
        {"unknown action offline", false, "?action=reboot", {ref}, k403, {}},
        {"no query", true, "", {ref}, k400, {}},
        {"bad pair", true, "?a=1&b", {ref}, k400, {}},
        {"credit offline", false, "?action=getcredit", {ref}, k403, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The double lives as long as the fixture, so its record and answers are set anew for each
        // row.
        mApp.calls.clear();
        mApp.online = c.online;
        mApp.answer = c.answer;
        QStringList extra;
        // Each header becomes its own -H option. One that curl would send itself, such as Host, is
        // replaced by the given value, which is how the foreign host is put in.
        for (const QString& h : c.headers) extra << "-H" << h;
        EXPECT_EQ(Curl(c.query, extra), c.reply);
        EXPECT_EQ(mApp.calls, c.calls);
    }
}

// The policy lists host names with the server's actual port and drops the port of the allowed
// page: pages.example:8080 appears as pages.example.
TEST_F(HttpServerTest, CrossDomainPolicyNamesTheAllowedHostsOnly) {
    mServer->SetAllowedOrigins({"https://www.zorvelin.net", "http://pages.example:8080"});
    const std::string want = "<?xml version=\"1.0\"?><!DOCTYPE cross-domain-policy SYSTEM "
                             "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\"><cross-domain-policy>"
                             "<allow-access-from domain=\"www.zorvelin.net\" to-ports=\"" +
                             std::to_string(mPort) +
                             "\" /><allow-access-from domain=\"pages.example\" to-ports=\"" + std::to_string(mPort) +
                             "\" /></cross-domain-policy>";
    EXPECT_EQ(Curl("?action=checkaccess"), want);  // no referring page needed
    EXPECT_TRUE(mApp.calls.isEmpty());
    // A page of the user's own, once allowed, may call.
    mApp.online = true;
    // The port belongs to the origin. The same host passes with :8080 and fails without it, where
    // the default port 80 applies.
    EXPECT_EQ(CurlFrom("?action=call&callnumber=9", "http://pages.example:8080/my.html"), k200);
    EXPECT_EQ(CurlFrom("?action=call&callnumber=9", "http://pages.example/my.html"), k403);
}

TEST_F(HttpServerTest, CreditFillsTheTemplateEscapedOrFailsWith500) {
    mApp.online = true;
    mApp.credit = "<b>5</b> & more";
    const std::string tpl = zvtest::ReadFile(zvtest::SourcePath("core/webif/credit.tpl"));
    std::string want = tpl;
    // 23 is the length of the marker, so the marker alone gives way to the escaped credit and the
    // rest of the template must come back unchanged.
    want.replace(want.find("softphone::GETCREDIT##:"), 23, "&lt;b&gt;5&lt;/b&gt; &amp; more");
    EXPECT_EQ(CurlFrom("?action=getcredit", kAllowed), want);
    // The template carries its own status line, 15 characters and a CR LF. An editor that turns
    // its line ends into bare line feeds would break the reply, and this check shows it.
    EXPECT_EQ(tpl.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    // An empty credit is treated as a failure to obtain one, and a template that cannot be read
    // gives the same 500.
    mApp.credit.clear();
    EXPECT_EQ(CurlFrom("?action=getcredit", kAllowed), k500);
    mApp.credit = "1";
    mServer->SetCreditTemplatePath("/nonexistent/credit.tpl");
    EXPECT_EQ(CurlFrom("?action=getcredit", kAllowed), k500);
}

// Feeds the parser directly. It returns an object the caller owns, or null for a request it cannot
// use.
TEST(HttpRequestParse, RequestLinesParametersAndHeaders) {
    // One request holds many leniencies: a lower-case method, an empty value, a repeated key whose
    // last value wins, an empty pair that is skipped, and a header value trimmed of blanks.
    // "Referrer" is accepted as a spelling, and the first of the two headers is the one kept. The
    // last header has no line end and must still be read.
    std::unique_ptr<HTTPRequest> r(HTTPServerConnection::ParseRequest(
        "get /?a=&b=2&b=3&&x=%41+ HTTP/1.0\r\nReferrer:  https://a.example/p \r\nReferer: https://b.example/\r\n"
        "Origin: https://a.example\r\nHost: 127.0.0.1:1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->params.value("a"), "");
    EXPECT_EQ(r->params.value("b"), "3");
    EXPECT_EQ(r->params.value("x"), "A+");
    EXPECT_EQ(r->referer, "https://a.example/p");
    EXPECT_EQ(r->origin, "https://a.example");
    EXPECT_EQ(r->host, "127.0.0.1:1");
    // Each of these must give null: no request line, a missing target, another method, no
    // parameters at all, or a pair without exactly one "=".
    for (const char* bad : {"", "\r\n", "GET", "POST /?a=1 HTTP/1.0", "GET / HTTP/1.0", "GET /? HTTP/1.0",
                            "GET /?a=1=2 HTTP/1.0", "GET /?a HTTP/1.0"}) {
        EXPECT_EQ(HTTPServerConnection::ParseRequest(bad), nullptr) << bad;
    }
    // The first "?" starts the query and a second one is ordinary text, so the key is "y?z". The
    // path in front of it plays no part.
    std::unique_ptr<HTTPRequest> q(HTTPServerConnection::ParseRequest("GET /x?y?z=1 HTTP/1.0"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->params.value("y?z"), "1");
    // Scheme and host are put in lower case and the default port is written out, so two spellings
    // of one origin compare equal. The path is dropped.
    EXPECT_EQ(OriginOf("HTTPS://Host.Example/a?b"), "https://host.example:443");
    // An empty result means no usable origin: a scheme without a host, a host without a scheme, or
    // an address with user information in it.
    EXPECT_EQ(OriginOf("javascript:alert(1)"), "");
    EXPECT_EQ(OriginOf("//host.example/"), "");
    EXPECT_EQ(OriginOf("https://u:p@host.example/"), "");
}

// Keys and values as a page's encodeURIComponent sends them, and as a
// careless or hostile client might: decoded as UTF-8 once, after the query
// is split, or refused with the reason the reply gives.
TEST(HttpRequestParse, PercentEscapesAreDecodedOnceAsUtf8OrRefused) {
    struct Case {
        const char* raw;   // a value as sent
        // Null marks a raw value that must be refused, and then reason holds the end of the
        // expected message.
        const char* want;  // decoded; null: refused
        const char* reason = nullptr;
    };
    const char* badEscape = "holds a \"%\" that is not followed by two hexadecimal digits.";
    const char* notUtf8 = "is not UTF-8 text once its percent escapes are decoded.";
    // The split comes before the decoding, so "a%3Db%26c%3F" stays one value instead of adding a
    // pair. In "%2541" the "%25" becomes "%" and the "41" behind it must not be read as part of a
    // new escape.
    const Case cases[] = {
        {"%2B44%20600", "+44 600"},
        {"+44+600", "+44+600"},  // a "+" is not a blank here
        {"Echo%20Test%20M%C3%BC%e2%80%a6", "Echo Test M\u00fc\u2026"},
        {"a%3Db%26c%3F", "a=b&c?"},  // escaped separators are text
        {"%2541", "%41"},            // decoded once only
        {"M\xC3\xBC", "M\u00fc"},   // unescaped UTF-8 bytes
        {"%F0%9F%93%9E", "\U0001F4DE"},
        {"", ""},
        {"%", nullptr, badEscape},
        {"50%", nullptr, badEscape},
        {"%4", nullptr, badEscape},
        {"%G1", nullptr, badEscape},
        {"%%41", nullptr, badEscape},
        {"%FF", nullptr, notUtf8},
        {"M%FC", nullptr, notUtf8},         // Latin-1, not UTF-8
        {"%C3", nullptr, notUtf8},          // cut short
        {"%C0%AF", nullptr, notUtf8},       // an over-long "/"
        {"%ED%A0%80", nullptr, notUtf8},    // a surrogate
        {"%F4%90%80%80", nullptr, notUtf8}, // beyond U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        QString reason;
        std::unique_ptr<HTTPRequest> r(HTTPServerConnection::ParseRequest(
            QString::fromLatin1("GET /?action=call&callname=%1 HTTP/1.0").arg(QString::fromLatin1(c.raw)), &reason));
        if (c.want) {
            // Ends the test on a null result, since the next lines read through the pointer.
            ASSERT_TRUE(r) << reason.toStdString();
            EXPECT_EQ(r->params.value("callname"), QString::fromUtf8(c.want));
            EXPECT_EQ(r->params.value("action"), "call");
        } else {
            EXPECT_FALSE(r);
            EXPECT_EQ(reason, QString("The request was not understood: its parameter \"callname\" ") + c.reason);
        }
    }
    // In a key: the key is decoded too, or the reason cannot name it.
    QString reason;
    // "call%6Eumber" must be found as "callnumber", and a key made of two escaped bytes as one
    // letter.
    std::unique_ptr<HTTPRequest> k(HTTPServerConnection::ParseRequest("GET /?call%6Eumber=1&%C3%BC=2 HTTP/1.0"));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->params.value("callnumber"), "1");
    EXPECT_EQ(k->params.value("\u00fc"), "2");
    // With a broken key there is no name that could be quoted, so the message speaks of one of the
    // parameters instead.
    EXPECT_FALSE(HTTPServerConnection::ParseRequest("GET /?a=1&x%zz=2 HTTP/1.0", &reason));
    EXPECT_EQ(reason, QString("The request was not understood: the name of one of its parameters ") + badEscape);
    EXPECT_FALSE(HTTPServerConnection::ParseRequest("GET /?a=1&x%80=2 HTTP/1.0", &reason));
    EXPECT_EQ(reason, QString("The request was not understood: the name of one of its parameters ") + notUtf8);
    // Requests that are not usable at all keep the plain 400, without a reason.
    reason.clear();
    EXPECT_FALSE(HTTPServerConnection::ParseRequest("GET /?a=1=2 HTTP/1.0", &reason));
    EXPECT_TRUE(reason.isEmpty());
}

// The password is masked wherever its key, once decoded, is "password".
TEST(HttpRequestParse, MaskingFindsThePasswordWhateverItsSpelling) {
    // The key is compared decoded and without regard to case, but it is printed as it was sent.
    // The value runs to the next "&" or blank: an escaped "%26" or a tab inside it does not end
    // it, so "hun%26ter2" and "hun\tter2" are hidden whole. A longer key such as "passwords" and
    // the word as a value stay untouched.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/?action=call&password=hunter2&callnumber=1", "/?action=call&password=*****&callnumber=1"},
        {"/?pass%77ord=hunter2&user=bob", "/?pass%77ord=*****&user=bob"},
        {"/?%70%61ssword=hun%26ter2", "/?%70%61ssword=*****"},
        {"/?PASSWORD=hunter2", "/?PASSWORD=*****"},
        {"/x?password=hun\tter2", "/x?password=*****"},
        {"password=a=b", "password=*****"},  // a malformed pair, as logged
        {"/?user=password&passwords=1", "/?user=password&passwords=1"},
        {"GET /?password=x HTTP/1.0\r\nReferer: r", "GET /?password=***** HTTP/1.0\r\nReferer: r"},
    };
    for (const auto& c : cases) EXPECT_EQ(HTTPServerConnection::MaskPassword(c.in), c.out) << c.in;
}

TEST(HttpAllowedOrigins, SettingWithTheServicePagesAsDefault) {
    zvtest::TempDir d;
    QSettings s(QString::fromStdString(d.file("Zorvelin.conf")), QSettings::IniFormat);
    // The settings file does not hold the key yet, so reading it must give the defaults.
    EXPECT_EQ(ReadAllowedOrigins(s), DefaultAllowedOrigins());
    // The service's own site, the one the network test reaches.
    EXPECT_EQ(DefaultAllowedOrigins(), QStringList({"https://www.zorvelin.net"}));
    // Here the setting is one string, which has to be split at the comma and trimmed of the blank.
    s.setValue(kAllowedOriginsKey, "https://www.zorvelin.net, http://localhost:8000");
    EXPECT_EQ(ReadAllowedOrigins(s), QStringList({"https://www.zorvelin.net", "http://localhost:8000"}));
    // The README's example, as a user would write it into the file.
    zvtest::WriteFile(d.file("user.conf"),
                      "[Prefs]\nWebInterface\\AllowedOrigins=https://www.zorvelin.net, http://localhost:8000\n");
    // In a hand-written file the value has no quotes, and QSettings then reads the comma as a list
    // separator and returns several strings. Both forms must give the same origins. The backslash
    // in the key is the INI spelling of the "/" between its parts.
    QSettings u(QString::fromStdString(d.file("user.conf")), QSettings::IniFormat);
    FakeApp app;
    // The server is not started, as OriginAllowed can be asked without a connection and the port
    // number stays unused.
    HTTPServer server(&app, "127.0.0.1", 53419);
    server.SetAllowedOrigins(ReadAllowedOrigins(u));
    HTTPRequest r;
    r.referer = "http://localhost:8000/page.html";
    EXPECT_TRUE(server.OriginAllowed(r));
    // One digit in the port makes another origin.
    r.referer = "http://localhost:8001/page.html";
    EXPECT_FALSE(server.OriginAllowed(r));
}

// Goes through requests that are slow, oversized, cut short or not text. After each group the
// record of calls must be empty, and the last request shows that the server still works.
TEST_F(HttpServerTest, HostileAndMalformedRequests) {
    ServerLimits l;
    // A short limit keeps the slow cases quick, but it must leave room for the byte by byte
    // request below: 84 bytes with 1 ms between them need about a tenth of a second, well within
    // 800 ms.
    l.requestTimeoutMs = 800;
    mServer->SetLimits(l);
    const std::string good =
        std::string("GET /?action=hangup HTTP/1.0\r\nReferer: ") + kAllowed + "\r\n\r\n";
    // Split at every byte.
    EXPECT_EQ(Raw(good, 1, 1), k200);
    EXPECT_EQ(mApp.calls, QStringList({"raise", "hangup"}));
    mApp.calls.clear();
    // Oversize without an end: 400 and closed.
    EXPECT_EQ(Raw(std::string(100000, 'A')), k400);
    // Slow: cut off by the time limit, without a reply.
    QElapsedTimer t;
    t.start();
    // Twenty bytes with 200 ms between them would take four seconds, five times the limit. The
    // bytes keep coming, so this also shows that the limit covers the request as a whole and does
    // not start again with each byte.
    EXPECT_EQ(Raw(good.substr(0, 20), 1, 200), "");
    EXPECT_LT(t.elapsed(), 5000);
    // Closed before the empty line: no reply.
    EXPECT_EQ(Raw("GET /?action=hangup HTTP/1.0\r\n"), "");
    // Bytes that are not text, NULs and bare line feeds.
    EXPECT_EQ(Raw(std::string("\xff\xfe\0\0GET /?\x80=\x81 HTTP/1.0\n\n\r\n\r\n", 28)), k400);
    // An empty request that is properly ended gets a 400, unlike one that does not end, which gets
    // no reply.
    EXPECT_EQ(Raw("\r\n\r\n"), k400);
    EXPECT_TRUE(mApp.calls.isEmpty());
    EXPECT_EQ(Raw(good), k200);
}

// Eight threads open a thousand connections as fast as they can. The server may turn some away,
// but an answer that does come must be complete, and the event loop must keep turning meanwhile.
TEST_F(HttpServerTest, ManyConnectionsAtOnceAreAnsweredOrDroppedAndTheLoopStaysResponsive) {
    const std::string good =
        std::string("GET /?action=hangup HTTP/1.0\r\nReferer: ") + kAllowed + "\r\n\r\n";
    std::atomic<int> ok{0}, dropped{0}, other{0}, finished{0};
    // Has to be a multiple of the eight threads: each makes n / 8 = 125 connections, and the sum
    // is compared with n at the end.
    const int n = 1000;
    std::vector<std::thread> clients;
    for (int k = 0; k < 8; ++k) {
        clients.emplace_back([&] {
            for (int i = 0; i < n / 8; ++i) {
                int s = Connect(mPort);
                // A connection that is not accepted counts as dropped, just like one closed
                // without a reply.
                if (s < 0) {
                    ++dropped;
                    continue;
                }
                send(s, good.data(), good.size(), MSG_NOSIGNAL);
                const std::string r = ReadAll(s);
                close(s);
                // The whole reply is compared, so one cut off in the middle lands in other and
                // fails the test.
                if (r == k200) ++ok;
                else if (r.empty()) ++dropped;
                else ++other;
            }
            ++finished;
        });
    }
    // The event loop's latency while the flood lasts.
    qint64 worst = 0;
    QElapsedTimer probe;
    probe.start();
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // restart() returns the time since the previous tick, so worst holds the longest gap
        // between two turns of the loop. It is close to the 10 ms interval when nothing holds the
        // loop up. The slot runs on this thread, so worst needs no lock.
        worst = std::max(worst, probe.restart());
    });
    timer.start();
    // The threads are joined after they have all finished, because joining earlier would stop the
    // loop that answers them.
    SpinUntil([&] { return finished.load() == 8; }, 60000);
    timer.stop();
    for (auto& c : clients) c.join();
    // Every connection is accounted for. The check that more than half were answered keeps a
    // server that drops nearly everything from passing.
    EXPECT_EQ(ok + dropped, n);
    EXPECT_EQ(other, 0);
    EXPECT_GT(ok, n / 2);
    EXPECT_LT(worst, 500);
    // Ties the two sides together: each 200 stands for exactly one hang-up, and no dropped request
    // was carried out.
    EXPECT_EQ(mApp.calls.count("hangup"), ok.load());
    // The clients may be done before the server has cleared its side, so the count gets a few
    // seconds to reach zero.
    SpinUntil([&] { return mServer->ConnectionCount() == 0; }, 5000);
    EXPECT_EQ(mServer->ConnectionCount(), 0);
    EXPECT_EQ(Raw(good), k200);
}

// Stops the server from the very thread its pending request is waiting for. If Stop waited for
// that request to be answered, neither could go on.
TEST_F(HttpServerTest, StopsWithoutDeadlockWhileConnectionsAreStuckOrWaiting) {
    const std::string good =
        std::string("GET /?action=hangup HTTP/1.0\r\nReferer: ") + kAllowed + "\r\n\r\n";
    std::vector<int> sockets;
    for (int i = 0; i < 5; ++i) {  // stuck mid-request
        int s = Connect(mPort);
        // Nine bytes of a request line, so the server keeps waiting for the rest of it.
        send(s, "GET /?act", 9, MSG_NOSIGNAL);
        sockets.push_back(s);
    }
    int waiting = Connect(mPort);  // complete, its request waits for this thread
    send(waiting, good.data(), good.size(), MSG_NOSIGNAL);
    QElapsedTimer t;
    t.start();
    while (mServer->ConnectionCount() < 6 && t.elapsed() < 5000) usleep(10000);  // no event handling
    // ConnectionCount shows that the connection was accepted, not that its request was read. The
    // pause gives the server time to get that far. It sleeps instead of running the loop, which
    // would answer the request and spoil the case.
    usleep(100000);
    EXPECT_EQ(mServer->ConnectionCount(), 6);
    t.restart();
    mServer->Stop();
    // Stop has to cut the stuck connections off itself: their clients hold the sockets open and
    // send nothing more.
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_EQ(mServer->ConnectionCount(), 0);
    // Whatever was queued for this thread before the stop gets its chance to run now, so the empty
    // record below means that it was really abandoned.
    QCoreApplication::processEvents();
    EXPECT_TRUE(mApp.calls.isEmpty());  // the abandoned request was not carried out
    EXPECT_EQ(ReadAll(waiting), "");
    close(waiting);
    for (int s : sockets) close(s);
    // Start again on the same port straight away.
    HTTPServer again(&mApp, "127.0.0.1", mPort);
    // Connections on this port were closed a moment ago, and their remains must not keep a new
    // server from binding it.
    EXPECT_TRUE(again.Start());
    EXPECT_EQ(again.Port(), mPort);
}

TEST_F(HttpServerTest, PasswordsStayOffTheOutput) {
    // Takes over standard output, file descriptor 1, while the requests run.
    zvtest::FdCapture cap(1);
    std::string req = std::string("GET /?action=call&user=bob&pass") ;
    std::string rest = std::string("word=hunter2&callnumber=1 HTTP/1.0\r\nReferer: ") + kAllowed + "\r\n\r\n";
    // The first piece is 31 bytes long and ends in "pass", so the key reaches the server in two
    // parts 50 ms apart. Masking that looked at each part alone would miss it.
    EXPECT_EQ(Raw(req + rest, static_cast<int>(req.size()), 50), k200);
    // Its key escaped, as the parser reads it.
    EXPECT_EQ(Raw(std::string("GET /?action=call&user=bob&pass%77ord=hunter3&callnumber=1 HTTP/1.0\r\nReferer: ") +
                  kAllowed + "\r\n\r\n"),
              k200);
    // The capture ends before the checks, so a failure message goes to the real output and not
    // into the captured text.
    const std::string out = cap.Stop();
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter3"), std::string::npos) << out;
    // Entries 0 and 2 are the "raise" of each request. The application must still get the real
    // password, as the masking is for the output alone.
    EXPECT_EQ(mApp.calls.value(1), "dialas 1  bob hunter2");
    EXPECT_EQ(mApp.calls.value(3), "dialas 1  bob hunter3");
}

// A request's text reaches the log file and the terminal on one line that its
// controls cannot bend: the request line, a malformed parameter and an
// unknown action, each with ESC, BEL, CR and LF (and a bidirectional override)
// inside, from a client on loopback.
TEST_F(HttpServerTest, RequestTextCannotBendALogLine) {
    zvtest::TempDir dir;
    const std::string logFile = dir.file("Zorvelin.log");
    // The logger is one object for the whole process, so it is pointed at a file of this test
    // before the first request.
    Logger::Instance().Open(logFile.c_str(), 0);
    mApp.online = true;
    // No blank: that would end the request target.
    const std::string hostile = "x\x1B[2J\x1B]0;t\x07y\rz\n[16-12-2026]forged\xE2\x80\xAE\xE2\x81\xA0" "1";
    // Each control becomes one "?", and so does each of the two characters that take three bytes
    // in UTF-8, so "forged" is followed by two marks and not by six.
    const std::string shown = "x?[2J?]0;t?y?z?[16-12-2026]forged??1";
    struct Case {
        const char* name;
        std::string query;
        std::vector<std::string> lines;  // in the log, in this order
    };
    const Case cases[] = {
        {"unknown action", "action=" + hostile + "&callnumber=1",
         {"HTTPServer: url request: /?action=" + shown + "&callnumber=1", "HTTPServer: unrecognized action: " + shown}},
        {"malformed parameter", "action=hangup&" + hostile,
         {"HTTPServer: url request: /?action=hangup&" + shown, "Param tuple '" + shown + "' not in format param=value"}},
        {"dialled as another user", "action=call&user=bob&password=hunter2&callnumber=" + hostile,
         {"HTTPServer: url request: /?action=call&user=bob&password=*****&callnumber=" + shown}},
    };
    zvtest::FdCapture terminal(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the file, so the checks below see the lines of this case alone.
        Logger::Instance().Clear();
        Raw("GET /?" + c.query + " HTTP/1.0\r\nReferer: " + kAllowed + "\r\n\r\n");
        const std::string log = zvtest::ReadFile(logFile);
        size_t at = 0;
        for (const std::string& line : c.lines) {
            // The "] " that closes the timestamp and the CR LF pin the text to a whole line, so
            // extra text before or after it is noticed. Searching on from the last match enforces
            // the order.
            at = log.find("] " + line + "\r\n", at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        }
        // Every line of the file is one of ours: a timestamp, no control inside.
        size_t start = 0;
        // Splits at CR LF pairs. A CR or LF standing alone stays inside the line and is caught as
        // a control by the check below.
        for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = log.substr(start, end - start);
            EXPECT_EQ(line.rfind("[", 0), 0u) << line;
            // The cast matters where char is signed: bytes of 0x80 and above would be negative and
            // fail a check that is meant for controls.
            for (char ch : line) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20) << line;
        }
        // Nothing may follow the last CR LF, so an unfinished line fails too.
        EXPECT_EQ(start, log.size()) << log;
        // The override is made of bytes above 0x20, which the loop lets pass, so it needs a check
        // of its own.
        EXPECT_EQ(log.find("\xE2\x80\xAE"), std::string::npos) << log;
    }
    const std::string out = terminal.Stop();
    // CR and LF cannot be forbidden outright, as the terminal lines end with them. The letters in
    // front tie these two patterns to the places where the hostile text has its own.
    for (const char* never : {"\x1B", "\x07", "z\n", "y\r"}) EXPECT_EQ(out.find(never), std::string::npos) << out;
    EXPECT_NE(out.find("HTTPServer: unrecognized action: " + shown + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(mApp.calls.count(), 2);  // raise and the dial as bob, hostile number and all
}

TEST(HttpServerStart, BindsLoopbackOnlyAndReportsABusyPort) {
    FakeApp app;
    HTTPServer a(&app, "127.0.0.1", 0);
    ASSERT_TRUE(a.Start());
    // Reachable on 127.0.0.1, not on another local address.
    int s = Connect(a.Port());
    EXPECT_GE(s, 0);
    close(s);
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(a.Port());
    inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
    EXPECT_NE(connect(t, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    close(t);
    // The first server still holds the port. The second must report that from Start and must not
    // count itself as listening.
    HTTPServer b(&app, "127.0.0.1", a.Port());
    EXPECT_FALSE(b.Start());
    EXPECT_FALSE(b.IsListening());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The tests run Qt's event loop and start curl through QProcess, so the application object has
    // to exist before them. No window is opened, so the core class is enough.
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
