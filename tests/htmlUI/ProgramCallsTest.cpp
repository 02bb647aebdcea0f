// Calls from the main page of the real program against the scripted IAX2
// server: what the page says when the engine places no call, dialling from
// the busy card, a refused password, the Call button with a selected entry,
// what a log-out without password storing leaves of the session, and with
// two lines the call the page shows when another ends.
#include "tests/htmlUI/ProgramPagesFixture.h"

#include "core/app/ToneBuffer.h"
#include "core/calls/CallHandler.h"
#include "core/calls/SoftphoneCallHistory.h"
#include "core/webif/HTTPServer.h"
#include "tests/htmlUI/TestDnsServer.h"
#include "engine/client/voip.h"
#include "engine/iax2/iax_session.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

using namespace apptest;
using namespace zvpages;

namespace {

using Clock = std::chrono::steady_clock;

// The text in the bytes, as 8-bit text or as the histories' UTF-16.
bool Names(const std::string& bytes, const std::string& text) {
    std::string wide;
    for (char c : text) wide += std::string{c, '\0'};
    return bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos;
}

// The status line says why voice is offline: that sentence, or that
// sentence with chat's reason after it (the chat server of these tests is
// never found).
bool SaysVoiceReason(const std::string& line, const std::string& reason) {
    return line == reason || line.rfind(reason.substr(0, reason.size() - 1) + "; the chat server ", 0) == 0;
}

long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class ProgramCalls : public ProgramPages {
protected:
    int Count(const std::string& prefix) {
        int n = 0;
        for (const auto& r : Rec()) n += r.rfind(prefix, 0) == 0;
        return n;
    }
    // The numbers of outgoingHistory.lst, newest first.
    std::vector<std::string> StoredOutgoing() {
        std::vector<std::string> out;
        const std::string bytes = zvtest::ReadFile(ProfileDir() + "/outgoingHistory.lst");
        for (const auto& e : SoftphoneCallHistory::Parse(QByteArray::fromStdString(bytes), 100))
            out.push_back(e.number.toStdString());
        return out;
    }
    std::vector<std::string> CalledNumbers(const iaxpeer::Peer& peer) {
        std::vector<std::string> out;
        for (const auto& f : peer.Frames("rx", "IAX", "NEW")) out.push_back(f["ies"]["CALLED NUMBER"].str());
        return out;
    }
    // Types the number into the dial field and presses Enter.
    void DialTyped(const char* number) {
        Eval("$('dialField').value = ''; true");
        Click("dialField");
        Type(QString::fromLatin1(number));
        Key(Qt::Key_Return);
    }
    // A click-to-call page's request to the program's local web interface,
    // sent by a real HTTP client from one of the service's own pages: the
    // reply as received (status line, headers, body).
    std::string WebRequest(const std::string& query) {
        EXPECT_TRUE(app_->WebInterface());
        if (!app_->WebInterface()) return std::string();
        QProcess curl;
        curl.start("curl", {"-s", "-m", "10", "--http0.9", "--raw", "-i", "-H",
                            "Referer: https://www.zorvelin.net/phone/click.html",
                            QStringLiteral("http://127.0.0.1:%1/?%2")
                                .arg(app_->WebInterface()->Port())
                                .arg(QString::fromStdString(query))});
        EXPECT_TRUE(PumpUntil([&] { return curl.state() == QProcess::NotRunning; }, 15000));
        return curl.readAllStandardOutput().toStdString();
    }
    // The web interface's answer to a dial it refused for the softphone's state.
    static std::string Conflict(const std::string& reason) {
        return "HTTP/1.0 409 Conflict\r\nConnection: close\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n"
               "<html>\r\n" + reason + "</html>\r\n";
    }
    // Its answer to a request it refused for what it asked.
    static std::string BadRequest(const std::string& reason) {
        return "HTTP/1.0 400 Bad Request\r\nConnection: close\r\nContent-Type: text/html; charset=iso-8859-1\r\n"
               "\r\n<html>\r\n" + reason + "</html>\r\n";
    }
    // Two click-to-call requests that arrive together, as a double click on
    // a page's link sends them: both are read and handed to the program
    // before it handles either. The replies, in the order of the queries.
    std::vector<std::string> WebRequestsAtOnce(const std::vector<std::string>& queries) {
        const uint16_t port = app_->WebInterface() ? app_->WebInterface()->Port() : 0;
        EXPECT_NE(port, 0);
        std::vector<std::string> replies(queries.size());
        std::atomic<int> sent{0}, done{0};
        std::vector<std::thread> clients;
        for (size_t i = 0; i < queries.size(); ++i) {
            clients.emplace_back([&, i] {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                timeval tv{10, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    const std::string request = "GET /?" + queries[i] +
                                                " HTTP/1.0\r\nReferer: https://www.zorvelin.net/phone/click.html"
                                                "\r\n\r\n";
                    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    ++sent;
                    char buf[4096];
                    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) replies[i].append(buf, static_cast<size_t>(n));
                } else {
                    ++sent;
                }
                close(fd);
                ++done;
            });
        }
        // Not pumping: the connection threads read and post both requests meanwhile.
        while (sent < static_cast<int>(queries.size())) usleep(5000);
        usleep(400000);
        EXPECT_TRUE(PumpUntil([&] { return done == static_cast<int>(queries.size()); }, 15000));
        for (auto& c : clients) c.join();
        return replies;
    }
    // The status lines shown since RecordStatuses, but chat's: chat tries
    // its refused server again on its own schedule.
    std::vector<std::string> OwnStatuses() {
        std::vector<std::string> out;
        for (const QVariant& v :
             Eval("window.__statuses.filter(function (m) { return !/chat/i.test(m); })").toList())
            out.push_back(v.toString().toStdString());
        return out;
    }
    // Gives the list entry with this number an id for a click on its name.
    QString EntryName(const char* list, const char* number) { return EntryPart(list, number, ".name"); }
    // The same for a part of the entry (its name, its call button).
    QString EntryPart(const char* list, const char* number, const char* part) {
        const QString id = QStringLiteral("entry-%1-%2").arg(QLatin1String(number)).arg(++parts_);
        EXPECT_EQ(Js(QStringLiteral("(function(){var r=document.querySelector('#%1 .row[data-number=\"%2\"]');"
                                    "var p=r&&r.querySelector('%4');if(!p)return 'none';p.id='%3';return 'ok';})()")
                         .arg(QLatin1String(list), QLatin1String(number), id, QLatin1String(part))),
                  "ok")
            << number << part;
        return id;
    }
    int parts_ = 0;
    // The call of that number on a line; null: none.
    CallDescriptor* Line(const char* number) {
        for (int i = 0; i < app_->GetCallHandler()->Count(); ++i) {
            CallDescriptor* c = app_->GetCallHandler()->At(i);
            if (c->inUse && c->remote == QLatin1String(number)) return c;
        }
        return nullptr;
    }
    // Calls from peers that are not the registered server are taken while it lives.
    struct DirectCalls {
        DirectCalls() { voip_accept_direct_calls = 1; }
        ~DirectCalls() { voip_accept_direct_calls = 0; }
    };

    // Both servers under the one name pbx.test, as most accounts have them,
    // for the test's own resolver to answer with the call server's address;
    // chat refused at once, without a name to look up; password storing off.
    void NameTheServers(const iaxpeer::Peer& reg, const iaxpeer::Peer& calls) {
        Set("/Servers/RegistrationServer", QString::fromStdString("pbx.test" + PortOf(reg)));
        Set("/Servers/CallServer", QString::fromStdString("pbx.test" + PortOf(calls)));
        Set("/Servers/ChatServer", "127.0.0.1");
        Set("/Servers/ChatPort", 9);
        Set("/Prefs/PasswordStoringEnabled", 0);
    }
    // ":port" of a peer's address, and its host.
    static std::string PortOf(const iaxpeer::Peer& p) { return p.hostport().substr(p.hostport().find(':')); }
    static std::string HostOf(const iaxpeer::Peer& p) { return p.hostport().substr(0, p.hostport().find(':')); }

    // Runs the disabled case `inner` of this program in a private mount
    // namespace whose /etc/resolv.conf names a UDP port 53 on a loopback
    // address of this test's: the case is given the socket (ZV_DNS_FD) to
    // answer from, or leaves it unread (a resolver that takes every query and
    // never answers). Gives back what the case wrote to its report.
    std::string RunWithOwnResolver(const char* inner) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);  // handed down to the case
        EXPECT_GE(fd, 0);
        std::string resolver;
        for (int n = 1; n < 250 && resolver.empty(); ++n) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            const std::string ip = "127.53.0." + std::to_string(n);
            inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) resolver = ip;
        }
        EXPECT_FALSE(resolver.empty()) << strerror(errno);
        if (resolver.empty()) return std::string();
        const std::string conf = dir_.file("resolv.conf"), hosts = dir_.file("hosts"), nss = dir_.file("nsswitch.conf");
        zvtest::WriteFile(conf, "nameserver " + resolver + "\noptions timeout:5 attempts:2\n");
        zvtest::WriteFile(hosts, "127.0.0.1 localhost\n::1 localhost\n");
        zvtest::WriteFile(nss, "hosts: files dns\n");
        const std::string report = dir_.file("report.txt");
        char self[4096] = {};
        EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        setenv("ZV_RESOLVER_REPORT", report.c_str(), 1);
        setenv("ZV_DNS_FD", std::to_string(fd).c_str(), 1);
        const std::string command =
            "unshare -m -- sh -c 'mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && "
            "mount --bind \"$3\" /etc/nsswitch.conf && exec \"$4\" --gtest_also_run_disabled_tests "
            "--gtest_filter=ProgramCalls.$5' sh '" +
            conf + "' '" + hosts + "' '" + nss + "' '" + self + "' '" + inner + "'";
        const int status = std::system(command.c_str());
        unsetenv("ZV_RESOLVER_REPORT");
        unsetenv("ZV_DNS_FD");
        close(fd);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return zvtest::ReadFile(report);
    }
};

// With the one line held by an answered call, and with a call server whose
// name cannot be found, a dial places nothing: the history keeps none, and
// the status line says why and what to do. The page is told of no call in
// the first case; in the second the card shows the dial while the name is
// looked up, and goes with it.
TEST_F(ProgramCalls, ACallTheEngineDoesNotPlaceIsNeitherShownNorRecorded) {
    auto held = StartPeer("call-in", {"user=alice", "secret=secret", "wait=30", "hangup_wait=20"});
    ASSERT_TRUE(held);
    TypeLogIn(held.get());
    DialTyped("602");
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("602",""))")) << Dump() << held->Dump();
    EXPECT_EQ(StoredOutgoing(), std::vector<std::string>{"602"});

    // The page dials nothing in a call; a click-to-call page still may, and
    // is told that no call was placed, and why.
    const std::string line = "A call already holds the line: hang up first.";
    EXPECT_EQ(WebRequest("action=call&callnumber=600"), Conflict(line));
    EXPECT_TRUE(PumpUntil([&] { return Text("statusLine") == line; }, 2000)) << Text("statusLine");
    EXPECT_TRUE(Js("$('statusLine').className").find("err") != std::string::npos);
    EXPECT_EQ(Count("onDial("), 1) << Dump();
    EXPECT_EQ(Text("callState").rfind("In call", 0), 0u) << Text("callState");
    EXPECT_EQ(StoredOutgoing(), std::vector<std::string>{"602"});
    EXPECT_EQ(Js("S.history.map(function(h){return h.n;}).join()"), "602");
    Shot("program-main-dial-not-placed");
    // A number with nothing to dial in it is the request's fault.
    const std::string nothing =
        "The call was not placed: the number is empty once blanks, brackets, points and commas are taken out.";
    EXPECT_EQ(WebRequest("action=call&callnumber=(.)"),
              "HTTP/1.0 400 Bad Request\r\nConnection: close\r\nContent-Type: text/html; charset=iso-8859-1\r\n"
              "\r\n<html>\r\n" + nothing + "</html>\r\n");
    EXPECT_EQ(Text("statusLine"), nothing);
    EXPECT_EQ(Count("onDial("), 1) << Dump();

    Click("btnHangup");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    app_->SetAccountCallHost(QStringLiteral("no-such-host.invalid"));
    DialTyped("600");
    const std::string unknown =
        "The call server no-such-host.invalid cannot be found: check your network and the Servers/CallServer "
        "setting.";
    EXPECT_TRUE(PumpUntil([&] { return Text("statusLine") == unknown; }, 2000)) << Text("statusLine");
    Shot("program-main-dial-host-unknown");
    EXPECT_EQ(Js("$('dialField').value"), "600");  // kept for another try
    EXPECT_EQ(Count("onDial("), 2) << Dump();
    EXPECT_EQ(Count("onDialPlaced("), 1) << Dump();
    EXPECT_EQ(Rec().back(), "onCallDisconnected()") << Dump();
    EXPECT_FALSE(Shown("callCard"));
    EXPECT_EQ(StoredOutgoing(), std::vector<std::string>{"602"});
    EXPECT_EQ(LogCount("Dial: refused: another call is up or ringing"), 1u) << LogText();
    EXPECT_EQ(LogCount("Dial: the engine placed no call"), 1u) << LogText();
    ExpectPeerOk(*held, 5000);
    EXPECT_EQ(CalledNumbers(*held), std::vector<std::string>{"602"});
}

// With two lines, a click-to-call beside a call that is up or rings is
// refused as with one: the page follows one call, and the call it shows
// keeps its card and its Hang up; a ringing call given up is recorded
// missed. Two requests of one double click place one call.
TEST_F(ProgramCalls, WithTwoLinesAClickToCallLeavesNoCallOffThePage) {
    // The call server answers the call typed and, later, the one clicked.
    auto calls = StartPeer("call-in", {"user=alice", "secret=secret", "calls=2", "wait=30", "next_wait=40",
                                       "hangup_wait=30"});
    ASSERT_TRUE(calls);
    Set("nCalls", 2);
    TypeLogIn(calls.get());
    ASSERT_EQ(app_->CallCount(), 2);
    RecordStatuses();
    DialTyped("600");
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("600",""))")) << Dump() << calls->Dump();

    // A call up: refused, said, and the page still shows that call.
    const std::string up = "A call is under way: hang it up first.";
    EXPECT_EQ(WebRequest("action=call&callnumber=601&callname=Shop"), Conflict(up));
    EXPECT_TRUE(PumpUntil([&] { return Text("statusLine") == up; }, 2000)) << Text("statusLine");
    EXPECT_EQ(Text("callState").rfind("In call", 0), 0u) << Text("callState");
    EXPECT_EQ(Text("callName"), "600");
    EXPECT_TRUE(Shown("btnHangup"));
    EXPECT_EQ(Count("onDial("), 1) << Dump();
    Shot("program-main-two-lines-click-refused-in-call");
    // So is a dial from any page: the call has the line as far as the page can tell.
    Eval("$('statusLine').textContent = ''; softphone.dial('605', ''); true");
    EXPECT_EQ(Text("statusLine"), up);
    EXPECT_EQ(Count("onDial("), 1) << Dump();
    Click("btnHangup");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    EXPECT_EQ(CalledNumbers(*calls), std::vector<std::string>{"600"});

    // A call ringing in: refused; the card stays the caller's, and when he
    // gives up his call is in Recent as missed.
    voip_accept_direct_calls = 1;
    auto bob = StartPeer("call-out", {"calling_number=201", "calling_name=Bob", "expect=give-up", "ring_for_ms=2500"},
                         iax_get_port());
    ASSERT_TRUE(bob);
    ASSERT_TRUE(WaitFor(R"(onRingIn("201","Bob"))")) << Dump() << bob->Dump();
    const std::string ringing = "A call is ringing: answer or reject it first.";
    EXPECT_EQ(WebRequest("action=call&callnumber=602"), Conflict(ringing));
    EXPECT_EQ(Text("callState"), "Incoming call");
    EXPECT_EQ(Text("callName"), "Bob");
    EXPECT_TRUE(Shown("btnAnswer"));
    EXPECT_EQ(Count("onDial("), 1) << Dump();
    Shot("program-main-two-lines-click-refused-ringing");
    ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == 2; }, 6000)) << Dump() << bob->Dump();
    ExpectPeerOk(*bob, 5000);
    voip_accept_direct_calls = 0;
    EXPECT_EQ(OwnStatuses().back(), "Missed call");
    Click("tabRecent");
    EXPECT_EQ(Js("(function () { var r = document.querySelector('#historyList .row');"
                 " return r.querySelector('.name').textContent + '|' + r.querySelector('.sub').textContent; })()"),
              "Bob|201 \xC2\xB7 Missed");
    Shot("program-main-two-lines-recent-missed");

    // Two requests at once: one call, on the card, with its Hang up.
    const auto replies = WebRequestsAtOnce({"action=call&callnumber=603", "action=call&callnumber=604"});
    const std::string taken = std::string(HTTPServerNs::kReply200Header) + HTTPServerNs::kReply200Body;
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(std::count(replies.begin(), replies.end(), taken), 1) << replies[0] << replies[1];
    EXPECT_EQ(std::count(replies.begin(), replies.end(), Conflict(up)), 1) << replies[0] << replies[1];
    const std::string placed = replies[0] == taken ? "603" : "604";
    ASSERT_TRUE(WaitFor("onCallAnswered(\"" + placed + "\",\"\")")) << Dump() << calls->Dump();
    EXPECT_EQ(Text("callName"), placed);
    EXPECT_TRUE(Shown("btnHangup"));
    int inUse = 0;
    for (int i = 0; i < app_->GetCallHandler()->Count(); ++i) inUse += app_->GetCallHandler()->At(i)->inUse;
    EXPECT_EQ(inUse, 1);
    Click("btnHangup");
    ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == 3; }, 5000)) << Dump();
    EXPECT_FALSE(app_->GetCallHandler()->AnyInUse());
    ExpectPeerOk(*calls, 8000);
    EXPECT_EQ(CalledNumbers(*calls), (std::vector<std::string>{"600", placed}));
    EXPECT_EQ(StoredOutgoing(), (std::vector<std::string>{placed, "600"}));
}

// With two lines a call rings in during another (call waiting): the
// caller's card comes first, and when either call ends the page shows the
// call left: back on 600 its card is in call with its timer and its Hang up,
// and it is the engine's selected call again (its voice, its DTMF); while
// bob's card rings the call behind it may end without taking the card. A
// call never answered is in Recent as missed.
TEST_F(ProgramCalls, WithTwoLinesThePageComesBackToTheCallLeft) {
    enum class Then { BobGivesUp, BobAnsweredThenHungUp, FarEndEnds600 };
    struct Row {
        const char* name;
        Then then;
        std::vector<std::string> server;  // the call server's options for the call to 600
        std::vector<std::string> bob;
        const char* recent;               // bob's entry in Recent afterwards: name|number|kind
    };
    const std::vector<Row> rows = {
        {"bob gives up", Then::BobGivesUp, {"hangup_wait=30"}, {"expect=give-up", "ring_for_ms=3000"},
         "Bob|201|missed"},
        {"bob is answered, then hung up", Then::BobAnsweredThenHungUp, {"hangup_wait=30"},
         {"expect=answer", "end=client-hangup", "hangup_wait=20"}, "Bob|201|in"},
        // The far end of 600 hangs up on a DTMF 5 from the test.
        {"600 ends while bob rings", Then::FarEndEnds600, {"dtmf_in=5", "dtmf_wait=30", "end=server-hangup"},
         {"expect=answer", "answer_wait=20", "end=client-hangup", "hangup_wait=20"}, "Bob|201|in"},
    };
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto recentTop = [&] {
        return Js("S.history.length ? S.history[0].m + '|' + S.history[0].n + '|' + S.history[0].d : ''");
    };
    // The page is on the call to 600 again, in call with the time since
    // its answer, and Hang up ends it at the call server.
    const auto backOn600ThenHangUp = [&](iaxpeer::Peer& server) {
        EXPECT_TRUE(PumpUntil([&] { return Text("callName") == "600" && Shown("btnHangup"); }, 3000))
            << Text("callName") << "\n" << Dump();
        EXPECT_EQ(Text("callState").rfind("In call", 0), 0u) << Text("callState");
        EXPECT_FALSE(Shown("btnAnswer"));
        EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::InCall);
        CallDescriptor* call = Line("600");
        ASSERT_TRUE(call);
        EXPECT_EQ(voip_call_selected(), call->Handle());
        // The time since its answer at once, not from nought.
        const long since = static_cast<long>(time(nullptr) - call->startTime);
        const std::string shown = Js("S.callTime");
        const auto mmss = [](long t) { return QString::asprintf("%02ld:%02ld", t / 60, t % 60).toStdString(); };
        EXPECT_TRUE(shown == mmss(since) || shown == mmss(since - 1)) << shown << " " << since;
        Click("btnHangup");
        EXPECT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == 2; }, 5000)) << Dump();
        ExpectPeerOk(server, 5000);
        EXPECT_EQ(server.Frames("rx", "IAX", "HANGUP").size(), 1u) << server.Dump();
        EXPECT_FALSE(Shown("callCard"));
        EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::Idle);
    };

    Set("nCalls", 2);
    TypeLogIn(nullptr);
    ASSERT_EQ(app_->CallCount(), 2);
    RecordStatuses();
    const DirectCalls direct;  // bob calls from an address of his own, not through the server
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto server = StartPeer("call-in", with({"user=alice", "secret=secret", "wait=30"}, row.server));
        ASSERT_TRUE(server);
        app_->SetAccountCallHost(QString::fromStdString(server->hostport()));
        Eval("window.__rec = []; true");
        DialTyped("600");
        ASSERT_TRUE(WaitFor(R"(onCallAnswered("600",""))")) << Dump() << server->Dump();
        auto bob = StartPeer("call-out", with({"calling_number=201", "calling_name=Bob"}, row.bob), iax_get_port());
        ASSERT_TRUE(bob);
        ASSERT_TRUE(WaitFor(R"(onRingIn("201","Bob"))")) << Dump() << bob->Dump();
        EXPECT_EQ(Text("callState"), "Incoming call");
        EXPECT_TRUE(Shown("btnAnswer"));
        if (row.then == Then::BobGivesUp) Shot("program-main-two-lines-bob-rings-during-a-call");

        switch (row.then) {
            case Then::BobGivesUp:
                ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == 1; }, 6000)) << Dump();
                ExpectPeerOk(*bob, 5000);
                EXPECT_EQ(OwnStatuses().back(), "Missed call");
                Shot("program-main-two-lines-back-on-the-call-after-a-missed-one");
                break;
            case Then::BobAnsweredThenHungUp: {
                Click("btnAnswer");
                ASSERT_TRUE(WaitFor(R"(onCallAnswered("201","Bob"))")) << Dump() << bob->Dump();
                EXPECT_EQ(Text("callName"), "Bob");
                EXPECT_EQ(Text("callState").rfind("In call", 0), 0u) << Text("callState");
                // Bob's is the call with the voice now; 600 waits unheard.
                CallDescriptor* b = Line("201");
                ASSERT_TRUE(b && Line("600"));
                EXPECT_EQ(voip_call_selected(), b->Handle());
                Shot("program-main-two-lines-answered-during-a-call");
                Click("btnHangup");
                ExpectPeerOk(*bob, 5000);
                EXPECT_EQ(bob->Frames("rx", "IAX", "HANGUP").size(), 1u) << bob->Dump();
                ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == 1; }, 3000)) << Dump();
                EXPECT_EQ(server->Frames("rx", "IAX", "HANGUP").size(), 0u) << server->Dump();
                ASSERT_TRUE(PumpUntil([&] { return HasPrefix("onCallTimerTick("); }, 3000)) << Dump();
                Shot("program-main-two-lines-back-on-the-call-after-the-other");
                break;
            }
            case Then::FarEndEnds600: {
                const int ringPlays = app_->RingTone() ? app_->RingTone()->PlayCount() : -1;
                EXPECT_GE(ringPlays, 1);
                Eval("softphone.sendDtmf('5'); true");
                ASSERT_TRUE(WaitFor(R"(onOtherCallEnded("600","","out"))")) << Dump() << server->Dump();
                ExpectPeerOk(*server, 5000);
                // Bob's card stays, ringing.
                Pump(300);
                EXPECT_EQ(Text("callState"), "Incoming call");
                EXPECT_EQ(Text("callName"), "Bob");
                EXPECT_TRUE(Shown("btnAnswer"));
                EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::RingingIn);
                EXPECT_EQ(Count("onCallDisconnected()"), 0) << Dump();
                EXPECT_EQ(Count("onRingIn("), 1) << Dump();
                EXPECT_EQ(OwnStatuses().back(), "Call with 600 ended");
                EXPECT_EQ(app_->RingTone()->PlayCount(), ringPlays);
                Shot("program-main-two-lines-the-call-behind-ended");
                Click("btnAnswer");
                ASSERT_TRUE(WaitFor(R"(onCallAnswered("201","Bob"))")) << Dump() << bob->Dump();
                EXPECT_EQ(Text("callName"), "Bob");
                ASSERT_TRUE(Line("201"));
                EXPECT_EQ(voip_call_selected(), Line("201")->Handle());
                Click("btnHangup");
                ExpectPeerOk(*bob, 5000);
                EXPECT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == 1; }, 3000)) << Dump();
                EXPECT_EQ(Main()->GetDisplayMode(), MainWindow::Idle);
                break;
            }
        }
        if (row.then != Then::FarEndEnds600) backOn600ThenHangUp(*server);
        EXPECT_FALSE(app_->GetCallHandler()->AnyInUse());
        EXPECT_EQ(recentTop(), row.recent);
    }
    EXPECT_EQ(LogCount("Call: missed call from Bob (201)"), 1u) << LogText();
    // Recent as the user reads it, newest first.
    Click("tabRecent");
    EXPECT_EQ(Js("Array.prototype.map.call(document.querySelectorAll('#historyList .row'), function (r) {"
                 " return r.querySelector('.name').textContent + '|' + r.querySelector('.sub').textContent;"
                 " }).join(',')"),
              "Bob|201 \xC2\xB7 Incoming,600|Outgoing,Bob|201 \xC2\xB7 Incoming,600|Outgoing,"
              "Bob|201 \xC2\xB7 Missed,600|Outgoing");
    Shot("program-main-two-lines-recent");
}

// With two lines two callers ring at once: the first keeps the card and the
// second rings behind it, then comes to the card when the first is
// rejected; Answer takes the caller on the card, not the one behind it on a
// lower line, and that one's card comes first until he gives up; the page
// is then back on the answered call, recorded as incoming when it ends.
TEST_F(ProgramCalls, WithTwoLinesTwoCallersAreTakenInTurn) {
    Set("nCalls", 2);
    TypeLogIn(nullptr);
    ASSERT_EQ(app_->CallCount(), 2);
    const DirectCalls direct;
    const auto caller = [&](const char* number, const char* name, std::vector<std::string> opts) {
        opts.push_back(std::string("calling_number=") + number);
        opts.push_back(std::string("calling_name=") + name);
        return StartPeer("call-out", opts, iax_get_port());
    };
    const auto card = [&] { return Text("callState") + "|" + Text("callName"); };

    auto bob = caller("201", "Bob", {"expect=reject", "answer_wait=20"});
    ASSERT_TRUE(bob);
    ASSERT_TRUE(WaitFor(R"(onRingIn("201","Bob"))")) << Dump() << bob->Dump();
    auto carol = caller("202", "Carol", {"expect=answer", "answer_wait=20", "end=client-hangup", "hangup_wait=20"});
    ASSERT_TRUE(carol);
    ASSERT_TRUE(PumpUntil([&] { return Line("202") && Line("202")->toneOn; }, 5000)) << carol->Dump();
    Pump(200);
    EXPECT_EQ(card(), "Incoming call|Bob");
    EXPECT_FALSE(HasPrefix("onRingIn(\"202\"")) << Dump();

    Click("btnReject");
    ASSERT_TRUE(WaitFor(R"(onRingIn("202","Carol"))")) << Dump() << bob->Dump();
    ExpectPeerOk(*bob, 5000);
    EXPECT_EQ(card(), "Incoming call|Carol");
    EXPECT_TRUE(Shown("btnAnswer"));
    EXPECT_EQ(Js("S.history[0].m + '|' + S.history[0].x"), "Bob|Declined");

    // Dave takes the line bob left, below carol's.
    auto dave = caller("203", "Dave", {"expect=give-up", "ring_for_ms=4000"});
    ASSERT_TRUE(dave);
    ASSERT_TRUE(PumpUntil([&] { return Line("203") && Line("203")->toneOn; }, 5000)) << dave->Dump();
    ASSERT_LT(Line("203")->callNo, Line("202")->callNo);
    EXPECT_EQ(card(), "Incoming call|Carol");
    Click("btnAnswer");
    ASSERT_TRUE(WaitFor(R"(onRingIn("203","Dave"))")) << Dump() << carol->Dump();
    ASSERT_TRUE(Line("202"));
    EXPECT_TRUE(Line("202")->answered);
    EXPECT_EQ(voip_call_selected(), Line("202")->Handle());
    EXPECT_EQ(card(), "Incoming call|Dave");
    Shot("program-main-two-lines-a-caller-behind-the-answered-one");

    ASSERT_TRUE(WaitFor(R"(onCallResumed("202","Carol",true,true))", 6000)) << Dump() << dave->Dump();
    ExpectPeerOk(*dave, 5000);
    EXPECT_EQ(Text("callState").rfind("In call", 0), 0u) << Text("callState");
    EXPECT_EQ(Text("callName"), "Carol");
    Click("btnHangup");
    ExpectPeerOk(*carol, 5000);
    EXPECT_EQ(carol->Frames("rx", "IAX", "HANGUP").size(), 1u) << carol->Dump();
    ASSERT_TRUE(PumpUntil([&] { return !app_->GetCallHandler()->AnyInUse(); }, 3000));
    EXPECT_FALSE(Shown("callCard"));
    EXPECT_EQ(Js("S.history.slice(0, 3).map(function (h) { return h.m + '|' + h.d; }).join()"),
              "Carol|in,Dave|missed,Bob|in");
}

// A page's encodeURIComponent reaches the program decoded: the number is
// dialled as the dial field would dial it, the name reaches the card and
// Recent, and an escaped password of another account authenticates. What
// cannot be dialled, or decoded, is refused with the reason.
TEST_F(ProgramCalls, ClickToCallTakesPercentEscapes) {
    auto calls = StartPeer("call-in", {"user=alice", "secret=secret", "wait=30", "hangup_wait=20"});
    auto erin = StartPeer("call-in", {"user=erin", "secret=erin@secret/2", "wait=60", "hangup_wait=20"});
    ASSERT_TRUE(calls && erin);
    TypeLogIn(calls.get());
    EXPECT_EQ(WebRequest("action=call&callnumber=%2B44%20600&callname=Echo%20Test%20M%C3%BC%E2%80%A6"),
              std::string(HTTPServerNs::kReply200Header) + HTTPServerNs::kReply200Body);
    // The engine reports the number it dialled (without blanks); the card keeps the one given.
    ASSERT_TRUE(WaitFor("onCallAnswered(\"+44600\",\"Echo Test M\xC3\xBC\xE2\x80\xA6\")")) << Dump() << calls->Dump();
    EXPECT_EQ(Text("callName") + "|" + Text("callNumber"), "Echo Test M\xC3\xBC\xE2\x80\xA6|+44 600");
    Shot("program-main-click-to-call-escaped");
    Click("btnHangup");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*calls, 5000);
    EXPECT_EQ(CalledNumbers(*calls), std::vector<std::string>{"+44600"});  // as the dial field dials it
    Click("tabRecent");
    EXPECT_EQ(Js("(function () { var r = document.querySelector('#historyList .row');"
                 " return r.querySelector('.name').textContent + '|' + r.querySelector('.sub').textContent; })()"),
              "Echo Test M\xC3\xBC\xE2\x80\xA6|+44 600 \xC2\xB7 Outgoing");
    Shot("program-main-recent-escaped-name");

    // Refused for what the request asks, with the reason; nothing dialled.
    RecordStatuses();
    const struct {
        const char* query;
        std::string reason;
        bool shown;  // on the status line too: the dial refused it
    } refused[] = {
        {"action=call&callnumber=", "The call was not placed: the request gives no number to call (its callnumber "
                                    "is empty).", false},
        {"action=call&callnumber=%2B44%2", "The request was not understood: its parameter \"callnumber\" holds a "
                                           "\"%\" that is not followed by two hexadecimal digits.", false},
        {"action=call&callnumber=600&callname=M%FCller", "The request was not understood: its parameter \"callname\" "
                                                         "is not UTF-8 text once its percent escapes are decoded.",
         false},
        {"action=call&callnumber=600%40evil.example", "The call was not placed: the number holds characters (such as "
                                                      "@) that would send it somewhere else.", true},
        {"action=call&callnumber=%20%28%29", "The call was not placed: the number is empty once blanks, brackets, "
                                            "points and commas are taken out.", true},
        {"action=call&user=er%3Ain&password=x&callnumber=700",
         "The call was not placed: this user name and password cannot be sent with a call without changing where it "
         "goes (too long, a \":\" or \"/\" in the user name, or an \"@\" in it with a \"/\" in the password).",
         true},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.query);
        const size_t before = OwnStatuses().size();
        std::string body = r.reason;
        for (size_t at; (at = body.find('"')) != std::string::npos;) body.replace(at, 1, "&quot;");
        EXPECT_EQ(WebRequest(r.query), BadRequest(body));
        if (r.shown) EXPECT_TRUE(PumpUntil([&] { return Text("statusLine") == r.reason; }, 2000)) << Text("statusLine");
        else EXPECT_EQ(OwnStatuses().size(), before);
    }
    EXPECT_EQ(Count("onDial("), 1) << Dump();

    // Another account's escaped password, ":", "@" and "/" and all.
    app_->SetAccountCallHost(QString::fromStdString(erin->hostport()));
    EXPECT_EQ(WebRequest("action=call&user=erin&password=erin%40secret%2F2&callnumber=700"),
              std::string(HTTPServerNs::kReply200Header) + HTTPServerNs::kReply200Body);
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("700",""))")) << Dump() << erin->Dump();
    Click("btnHangup");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*erin, 5000);
    const auto auth = erin->Records("auth");
    ASSERT_EQ(auth.size(), 1u) << erin->Dump();
    EXPECT_TRUE(auth[0]["ok"].truthy()) << erin->Dump();
    EXPECT_EQ(LogText().find("erin@secret"), std::string::npos);
}

// A caller who sent no number, and one whose number and name are blanks
// (this program's own caller ID: another copy of it calling in): the
// incoming card, the card of the answered call and the Recent entry say
// "Unknown caller", and the entry is not called back whichever way a person
// asks (its call button, Enter on it, a double click, the Call button): the
// page says there is no number to call, the call server gets no call and
// nothing is recorded. The core refuses the engine's word for no number
// from any page.
TEST_F(ProgramCalls, ACallerWhoSentNoNumberIsNotCalledBack) {
    auto server = StartPeer("silent", {"duration_ms=30000"});  // the call server, listening throughout
    ASSERT_TRUE(server);
    TypeLogIn(server.get());
    ASSERT_TRUE(Eval(RecorderScript({"onDialFailed"})).toBool());
    struct Caller {
        const char* name;
        std::vector<std::string> opts;
        bool answer;
        const char *ringIn, *recent;
    } const callers[] = {
        {"sent none", {"expect=reject"}, false, R"(onRingIn("unknown","unknown"))", "Declined"},
        {"blanks", {"calling_number= ", "calling_name=  ", "expect=answer", "end=client-hangup", "hangup_wait=10"},
         true, R"(onRingIn(" ","  "))", "Incoming"},
    };
    const std::string none = "There is no number to call: this caller did not send one.";
    RecordStatuses();
    // Each way of calling it is told (counted: why chat is offline may take
    // the line in between).
    const auto told = [&] {
        return std::stoi(Js(QStringLiteral("String(window.__statuses.filter(function (m) { return m === %1; }).length)")
                                .arg(JsQuote(none.c_str()))));
    };
    int ended = 0, toldBefore = 0;
    for (const Caller& c : callers) {
        SCOPED_TRACE(c.name);
        Click("tabKeypad");
        voip_accept_direct_calls = 1;
        auto caller = StartPeer("call-out", c.opts, iax_get_port());
        ASSERT_TRUE(caller);
        ASSERT_TRUE(WaitFor(c.ringIn)) << Dump() << caller->Dump();
        EXPECT_EQ(Text("callName") + "|" + Text("callNumber"), "Unknown caller|");
        if (c.answer) {
            Shot("program-main-incoming-blank-caller");
            Click("btnAnswer");
            ASSERT_TRUE(WaitFor(R"(onCallAnswered(" ","  "))")) << Dump() << caller->Dump();
            EXPECT_EQ(Text("callName") + "|" + Text("callNumber"), "Unknown caller|");
            EXPECT_EQ(Text("callState").rfind("In call", 0), 0u) << Text("callState");
            Shot("program-main-call-blank-caller");
            Click("btnHangup");
        } else {
            Click("btnReject");
        }
        ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == ended + 1; }, 5000))
            << Dump() << caller->Dump();
        ++ended;
        voip_accept_direct_calls = 0;
        ExpectPeerOk(*caller, 5000);

        Click("tabRecent");
        EXPECT_EQ(Js("(function () { var r = document.querySelector('#historyList .row');"
                     " return r.querySelector('.name').textContent + '|' + r.querySelector('.sub').textContent + '|' +"
                     " r.querySelector('.call-btn').title; })()"),
                  std::string("Unknown caller|No number \xC2\xB7 ") + c.recent + "|" + none);
        Click(EntryPart("historyList", "", ".call-btn"));
        EXPECT_EQ(told(), toldBefore + 1);
        Shot(c.answer ? "program-main-recent-blank-caller" : "program-main-recent-no-number");
        Click(EntryName("historyList", ""));
        EXPECT_EQ(Js("$('dialField').value"), "");
        Key(Qt::Key_Return);
        EXPECT_EQ(told(), toldBefore + 2);
        Click("btnCall");
        EXPECT_EQ(told(), toldBefore + 3);
        DoubleClickElement(Main(), EntryName("historyList", ""));
        EXPECT_EQ(told(), toldBefore + 4);
        toldBefore = told();
    }
    // A page that asks the core for the word itself is told the same.
    Eval("softphone.dial('unknown', 'unknown'); true");
    EXPECT_TRUE(PumpUntil([&] { return Count("onDialFailed(") == 1; }, 2000)) << Dump();
    EXPECT_EQ(Rec().back(), "onDialFailed(\"" + none + "\")");
    EXPECT_EQ(Count("onDial("), 0) << Dump();
    EXPECT_EQ(Js("S.history.length"), "2");
    EXPECT_TRUE(StoredOutgoing().empty());
    EXPECT_EQ(LogCount("Dial: no number to call"), 1u) << LogText();
    Pump(300);
    EXPECT_TRUE(server->Running());
    EXPECT_TRUE(server->Frames("rx", "IAX", "NEW").empty()) << server->Dump();
}

// The busy card is only a busy signal: every way of dialling from it ends
// the busy call and places the new one at once, as Redial does.
TEST_F(ProgramCalls, EveryWayOfDiallingFromTheBusyCardEndsItAndCalls) {
    struct Way {
        const char* name;
        std::function<void()> prepare;  // up to the last key or click
        std::function<void()> go;
    };
    const auto typed = [this] {
        Eval("$('dialField').value = ''; true");
        Click("dialField");
        Type("600");
    };
    const auto recentRow = [this] { Click("tabRecent"); };
    const std::vector<Way> ways = {
        {"typed number, Enter", typed, [this] { Key(Qt::Key_Return); }},
        {"typed number, Call button", typed, [this] { Click("btnCall"); }},
        {"Recent row, Enter",
         [&] {
             recentRow();
             Click(EntryPart("historyList", "600", ".name"));
             EXPECT_EQ(Js("$('dialField').value"), "600");
         },
         [this] { Key(Qt::Key_Return); }},
        {"the row's call icon", recentRow, [this] { Click(EntryPart("historyList", "600", ".call-btn")); }},
        {"double click on the row", recentRow,
         [this] { DoubleClickElement(Main(), EntryPart("historyList", "600", ".name")); }},
    };
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "wait=30", "next_wait=20", "reply=busy",
                                      "hangup_wait=20", "calls=" + std::to_string(2 * ways.size() + 1)});
    ASSERT_TRUE(peer);
    TypeLogIn(peer.get());
    DialTyped("600");  // Recent holds 600 for the rows
    ASSERT_TRUE(WaitFor(R"(onBusy("600",""))")) << Dump() << peer->Dump();
    Click("btnHangup");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    size_t news = 1;
    bool shot = false;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Click("tabKeypad");
        DialTyped("602");
        ++news;
        ASSERT_TRUE(PumpUntil([&] { return Count(R"(onBusy("602",""))") == static_cast<int>(news / 2); }, 5000))
            << Dump() << peer->Dump();
        ASSERT_TRUE(Shown("btnRedial"));
        const size_t seen = Rec().size();
        way.prepare();
        if (!shot) Shot("program-main-busy-card-dial-typed");
        const auto asked = Clock::now();
        way.go();
        ++news;
        ASSERT_TRUE(PumpUntil([&] { return peer->Frames("rx", "IAX", "NEW").size() == news; }, 5000))
            << Dump() << peer->Dump();
        EXPECT_LT(MsSince(asked), 1000);
        EXPECT_EQ(CalledNumbers(*peer).back(), "600");
        // The busy call ended at the server before the new one began.
        std::vector<std::string> order;
        for (const auto& f : peer->Frames("rx", "IAX"))
            if (f["sub"].str() == "NEW" || f["sub"].str() == "HANGUP") order.push_back(f["sub"].str());
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()),
                  (std::vector<std::string>{"HANGUP", "NEW"}));
        // The page saw the busy call end, then the new call.
        ASSERT_TRUE(WaitFor(R"(onDial("600",""))")) << Dump();
        std::vector<std::string> after;
        const auto rec = Rec();
        for (size_t i = seen; i < rec.size(); ++i)
            if (rec[i].rfind("onDial(", 0) == 0 || rec[i] == "onCallDisconnected()") after.push_back(rec[i]);
        EXPECT_EQ(after, (std::vector<std::string>{"onCallDisconnected()", R"(onDial("600",""))"}));
        EXPECT_NE(Text("statusLine"), "A call already holds the line: hang up first.");
        if (!shot) {
            Shot("program-main-busy-card-dial-calling");
            shot = true;
        }
        // The first 600 was busy before the table began.
        ASSERT_TRUE(PumpUntil([&] { return Count(R"(onBusy("600",""))") == static_cast<int>(news + 1) / 2; }, 5000))
            << Dump() << peer->Dump();
        Click("btnHangup");
        ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == static_cast<int>(news); }, 5000))
            << Dump();
    }
    ExpectPeerOk(*peer, 8000);
    EXPECT_EQ(LogCount("Dial: the engine placed no call"), 0u) << LogText();
}

// Redial on the busy card ends the busy call and places the call again at once.
TEST_F(ProgramCalls, BusyCardRedialEndsTheBusyCallAndCallsAgain) {
    auto busy = StartPeer("call-in", {"user=alice", "secret=secret", "wait=30", "reply=busy", "hangup_wait=20",
                                      "calls=2"});
    ASSERT_TRUE(busy);
    TypeLogIn(busy.get());
    DialTyped("602");
    ASSERT_TRUE(WaitFor(R"(onBusy("602",""))")) << Dump() << busy->Dump();
    ASSERT_TRUE(Shown("btnRedial"));
    const auto clicked = Clock::now();
    Click("btnRedial");
    ASSERT_TRUE(PumpUntil([&] { return busy->Frames("rx", "IAX", "NEW").size() == 2; }, 5000)) << busy->Dump();
    EXPECT_LT(MsSince(clicked), 1000);
    // The busy call ended at the server before the new one began.
    const auto hangups = busy->Frames("rx", "IAX", "HANGUP");
    ASSERT_EQ(hangups.size(), 1u) << busy->Dump();
    EXPECT_EQ(hangups[0]["leg"].str(), "call");
    EXPECT_EQ(CalledNumbers(*busy), (std::vector<std::string>{"602", "602"}));
    Shot("program-main-busy-redial-calling");
    ASSERT_TRUE(PumpUntil([&] { return Count(R"(onBusy("602",""))") == 2; }, 5000)) << Dump() << busy->Dump();
    // The page followed the calls in their order.
    std::vector<std::string> calls;
    for (const auto& r : Rec())
        if (r.rfind("onDial(", 0) == 0 || r.rfind("onBusy(", 0) == 0 || r == "onCallDisconnected()") calls.push_back(r);
    EXPECT_EQ(calls, (std::vector<std::string>{R"(onDial("602",""))", R"(onBusy("602",""))", "onCallDisconnected()",
                                               R"(onDial("602",""))", R"(onBusy("602",""))"}));
    EXPECT_EQ(Text("callState"), "Busy");
    Shot("program-main-busy-redial-busy-again");
    Click("btnHangup");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();
    ExpectPeerOk(*busy, 5000);
    EXPECT_EQ(StoredOutgoing(), std::vector<std::string>{"602"});  // a repeat folds into the newest entry
}

// A refused password is said within a second of the server's answer, once
// for each log-in, and the page's own guess about a silent server stays
// away; the right password still goes online.
TEST_F(ProgramCalls, WrongPasswordIsSaidAtOnceAndTheRightOneGoesOnline) {
    reg_ = StartPeer("register", {"user=alice", "secret=secret", "count=3", "wait=30", "linger_ms=100"});
    ASSERT_TRUE(reg_);
    UsePeer(*reg_);
    Set("/Servers/RegistrationServer", QString::fromStdString(reg_->hostport()));
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    ASSERT_TRUE(Eval(RecorderScript({"onIaxOfflineError", "onIaxOnlineStateChange"})).toBool());
    // The page's wait for a silent server, short enough to have passed below.
    Eval("LOGIN_WAIT_MS = 300; true");
    const std::string wrong = "Wrong user name or password. Log out and enter them again.";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        TypeCredentials("alice", "not-the-secret");
        ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
        bool answered = false;
        Clock::time_point answer;
        ASSERT_TRUE(PumpUntil([&] {
            if (!answered && reg_->Frames("tx", "IAX", "REGREJ").size() == static_cast<size_t>(attempt)) {
                answered = true;
                answer = Clock::now();
            }
            return Count("onIaxOfflineError(") == attempt;
        }, 10000)) << Dump() << reg_->Dump();
        ASSERT_TRUE(answered) << reg_->Dump();
        EXPECT_LT(MsSince(answer), 1000);
        EXPECT_EQ(Rec().back(), R"(onIaxOfflineError(101,0,"Registration rejected"))");
        EXPECT_TRUE(SaysVoiceReason(Text("statusLine"), wrong)) << Text("statusLine");
        EXPECT_EQ(Text("labelVoice"), "Voice offline");
        Pump(600);
        EXPECT_TRUE(SaysVoiceReason(Text("statusLine"), wrong)) << Text("statusLine");
        if (attempt == 1) Shot("program-main-wrong-password");
        // A retry refused again tells the page nothing new.
        voip_event_record* again = voipEventAlloc();
        again->type = VOIP_EVENT_REGISTRATION;
        again->ev.reg = {app_->Account().registrationId, VOIP_REGISTRATION_REJECTED, -1};
        SoftphoneApp::OnVoipEvent(again);
        Pump(100);
        EXPECT_EQ(Count("onIaxOfflineError("), attempt);
        EXPECT_TRUE(app_->RetryTimer().armed);
        // The log is emptied at each log-out (no password kept).
        EXPECT_EQ(LogCount("The server refused the registration"), 1u) << LogText();
        Click("btnLogout");
        ASSERT_FALSE(app_->IsLoggedIn());
    }
    EXPECT_EQ(Rec().size(), 2u) << Dump();  // nothing but the two refusals
    Eval("$('loginPass').value = ''; true");
    Click("loginPass");
    Type("secret");
    Click("loginButton");
    ASSERT_TRUE(WaitForIaxOnline()) << reg_->Dump();
    ASSERT_TRUE(PumpUntil([&] { return Text("labelVoice") == "Voice online"; }, 2000)) << Text("labelVoice");
    EXPECT_FALSE(SaysVoiceReason(Text("statusLine"), wrong)) << Text("statusLine");
    ExpectPeerOk(*reg_, 5000);
}

// A registration server setting whose port is out of range can never
// register: the page says which setting at once, voice shows offline, and a
// retry tells nothing new. The dial says it in its own words.
TEST_F(ProgramCalls, ACallServerSettingThatCannotRegisterIsSaid) {
    Set("/Prefs/PasswordStoringEnabled", 0);
    Set("/Servers/CallServer", QStringLiteral("127.0.0.1:99999"));
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    ASSERT_TRUE(Eval(RecorderScript({"onIaxOfflineError", "onIaxOnlineStateChange"})).toBool());
    Frame()->resize(340, 600);
    struct Case {
        const char *call, *registration, *setting;
    } cases[] = {{"127.0.0.1:99999", "", "Servers/CallServer"},
                 {"127.0.0.1:4569", "127.0.0.1:0", "Servers/RegistrationServer"}};
    int told = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // Read at each registration: the settings as they are at this log-in.
        Set("/Servers/CallServer", QString::fromLatin1(c.call));
        Set("/Servers/RegistrationServer", QString::fromLatin1(c.registration));
        TypeCredentials("alice", "secret");
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
        const std::string why = std::string("Voice cannot connect: the ") + c.setting +
                                " setting is not a host name with a port from 1 to 65535.";
        const auto said = [&] { return SaysVoiceReason(Text("statusLine"), why); };
        ASSERT_TRUE(PumpUntil(said, 5000)) << Text("statusLine") << Dump();
        EXPECT_LT(MsSince(start), 2000);
        EXPECT_EQ(Text("labelVoice"), "Voice offline");
        ++told;
        ASSERT_EQ(Rec().size(), static_cast<size_t>(told)) << Dump();
        EXPECT_EQ(Rec().back(), "onIaxOfflineError(102,0,\"" + std::string(c.setting) + "\")");
        if (told == 1) Shot("program-main-call-server-port-out-of-range");
        // The retries go on (for a corrected setting) and tell nothing new.
        EXPECT_TRUE(app_->RetryTimer().armed);
        app_->ReRegister();
        Pump(200);
        EXPECT_EQ(Rec().size(), static_cast<size_t>(told)) << Dump();
        EXPECT_TRUE(said()) << Text("statusLine");
        Click("btnLogout");
        ASSERT_FALSE(app_->IsLoggedIn());
    }
}

// The Call button and Enter call the selected Recent or Contacts entry; with
// nothing selected an empty field redials.
TEST_F(ProgramCalls, CallButtonAndEnterCallTheSelectedEntry) {
    auto peer = StartPeer("call-in", {"user=alice", "secret=secret", "wait=30", "next_wait=10", "reply=reject",
                                      "calls=6"});
    ASSERT_TRUE(peer);
    TypeLogIn(peer.get());
    int ended = 0;
    auto callEnds = [&] {
        ++ended;
        return PumpUntil([&] { return Count("onCallDisconnected()") == ended; }, 8000);
    };
    DialTyped("604");
    ASSERT_TRUE(callEnds()) << Dump() << peer->Dump();
    DialTyped("600");
    ASSERT_TRUE(callEnds()) << Dump() << peer->Dump();

    // Recent: 600 (dialled last), then 604. One click selects 604 and shows
    // its number in the field; the Call button calls it.
    Click("tabRecent");
    Click(EntryName("historyList", "604"));
    EXPECT_EQ(Js("$('dialField').value"), "604");
    EXPECT_EQ(Count("onDial("), 2);
    Click("btnCall");
    ASSERT_TRUE(callEnds()) << Dump() << peer->Dump();
    // Enter after a click elsewhere on the page calls the selected 600.
    Click(EntryName("historyList", "600"));
    Shot("program-main-recent-selected-in-field");
    Click("accountName");
    EXPECT_EQ(Js("document.activeElement.tagName"), "BODY");
    Key(Qt::Key_Return);
    ASSERT_TRUE(callEnds()) << Dump() << peer->Dump();
    // A placed call ends the selection: the empty field redials.
    EXPECT_EQ(Js("String(document.querySelectorAll('.row.selected').length)"), "0");
    EXPECT_EQ(Js("$('dialField').value"), "");
    Click("btnCall");
    ASSERT_TRUE(callEnds()) << Dump() << peer->Dump();
    // A number typed over the selection is what is called.
    Click(EntryName("historyList", "604"));
    Click("dialField");
    Key(Qt::Key_Backspace);
    Type("5");
    EXPECT_EQ(Js("String(document.querySelectorAll('.row.selected').length)"), "0");

    // A selected contact, with its name.
    Click("tabContacts");
    Click("btnAddContact");
    Click("cfName");
    Type("Bo Example");
    Click("cfCell");
    Type("605");
    Click("cfSave");
    Click(EntryName("contactList", "605"));
    EXPECT_EQ(Js("$('dialField').value"), "605");
    Click("btnCall");
    ASSERT_TRUE(WaitFor(R"(onDial("605","Bo Example"))")) << Dump();
    ASSERT_TRUE(callEnds()) << Dump() << peer->Dump();
    ExpectPeerOk(*peer, 8000);
    EXPECT_EQ(CalledNumbers(*peer), (std::vector<std::string>{"604", "600", "604", "600", "600", "605"}));
}

// A log-out with password storing off ends the session on the page as well
// as on disk: the next user on the same form sees nothing of the last one,
// and nothing written for the next user brings the last one's data back.
TEST_F(ProgramCalls, LogOutWithoutStoringLeavesNothingOfTheSession) {
    const std::vector<std::string> alices = {"9046041", "9046001", "9046051", "Bo Example", "dentist"};
    auto calls = StartPeer("call-in", {"user=alice", "secret=secret", "wait=30", "next_wait=10", "reply=reject",
                                       "calls=2"});
    ASSERT_TRUE(calls);
    TypeLogIn(calls.get());
    DialTyped("9046041");
    ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == 1; }, 8000)) << Dump() << calls->Dump();
    DialTyped("9046001");
    ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == 2; }, 8000)) << Dump() << calls->Dump();
    Click("tabContacts");
    Click("btnAddContact");
    Click("cfName");
    Type("Bo Example");
    Click("cfCell");
    Type("9046051");
    Click("cfSave");
    Click("presenceText");
    Type("at the dentist");
    Key(Qt::Key_Return);
    Click("tabRecent");
    Click(EntryName("historyList", "9046041"));
    ASSERT_EQ(Js("$('dialField').value"), "9046041");
    const std::string p = ProfileDir();
    for (const char* file : {"/AppRegistry.conf", "/outgoingHistory.lst", "/contactlist.xml"})
        ASSERT_TRUE(Names(zvtest::ReadFile(p + file), "90460")) << file;

    QSettings* reg = app_->LockAppRegistry();
    EXPECT_EQ(reg->value("presence/text").toString().toStdString(), "at the dentist");
    app_->UnlockAppRegistry(reg);

    Click("btnLogout");
    ASSERT_FALSE(app_->IsLoggedIn());
    for (const char* file : {"/AppRegistry.conf", "/outgoingHistory.lst", "/contactlist.xml"})
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(p + file))) << file;
    // Nothing of it is left on the page.
    const auto pageHolds = [this] {
        return Js("[$('dialField').value, $('presenceText').value, String(S.selected), S.history.length,"
                  " S.contacts.length, document.querySelectorAll('#historyList .row, #contactList .row').length,"
                  " document.querySelectorAll('.row.selected').length].join('|')");
    };
    EXPECT_EQ(pageHolds(), "||null|0|0|0|0");
    reg = app_->LockAppRegistry();
    EXPECT_EQ(reg->allKeys().join(QLatin1Char(',')).toStdString(), "");
    app_->UnlockAppRegistry(reg);
    ExpectPeerOk(*calls, 5000);

    // carol on the same form, with her own servers.
    auto carolReg = StartPeer("register", {"user=carol", "secret=pw2", "linger_ms=100"});
    auto carolCalls = StartPeer("call-in", {"user=carol", "secret=pw2", "wait=30", "reply=reject"});
    ASSERT_TRUE(carolReg && carolCalls);
    UsePeer(*carolCalls);
    Set("/Servers/RegistrationServer", QString::fromStdString(carolReg->hostport()));
    TypeCredentials("carol", "pw2");
    ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
    ASSERT_TRUE(WaitForIaxOnline()) << carolReg->Dump();
    Click("tabRecent");
    EXPECT_EQ(Js("document.querySelectorAll('#historyList .row').length"), "0");
    EXPECT_EQ(Js("$('dialField').value + $('presenceText').value"), "");
    Shot("program-main-next-user-recent");
    Click("tabContacts");
    EXPECT_EQ(Js("document.querySelectorAll('#contactList .row').length"), "0");
    Click("tabKeypad");
    DialTyped("601");
    ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == 3; }, 8000)) << Dump()
                                                                                    << carolCalls->Dump();
    EXPECT_EQ(StoredOutgoing(), std::vector<std::string>{"601"});
    EXPECT_NE(zvtest::ReadFile(p + "/AppRegistry.conf").find("601"), std::string::npos);
    // No file of the profile names alice's calls or contact.
    QDirIterator files(QString::fromStdString(p), QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const std::string path = files.next().toStdString();
        const std::string bytes = zvtest::ReadFile(path);
        for (const auto& a : alices) EXPECT_FALSE(Names(bytes, a)) << path << " names " << a;
    }
    ExpectPeerOk(*carolCalls, 5000);

    // alice again, after carol's log-out: no selection of hers is back.
    Click("btnLogout");
    ASSERT_FALSE(app_->IsLoggedIn());
    auto againReg = StartPeer("register", {"user=alice", "secret=secret", "linger_ms=100"});
    ASSERT_TRUE(againReg);
    Set("/Servers/CallServer", QString::fromStdString(againReg->hostport()));
    Set("/Servers/RegistrationServer", QString::fromStdString(againReg->hostport()));
    TypeCredentials("alice", "secret");
    ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
    ASSERT_TRUE(WaitForIaxOnline()) << againReg->Dump();
    Click("tabRecent");
    EXPECT_EQ(pageHolds(), "||null|0|0|0|0");
    ExpectPeerOk(*againReg, 5000);
    ExpectPeerOk(*carolReg, 5000);
}

// The log, and so the terminal, has a line for each turn of each call: one
// she places that is answered and hung up, one busy, and calls coming in
// that she answers, turns down with Reject, or leaves until the caller gives
// up; with the caller as the call card names him, and the call's length.
TEST_F(ProgramCalls, TheLogHasALineForEachTurnOfACall) {
    auto answering =
        StartPeer("call-in", {"user=alice", "secret=secret", "ring_ms=300", "wait=30", "hangup_wait=20"});
    auto busy = StartPeer("call-in", {"user=alice", "secret=secret", "reply=busy", "wait=40", "hangup_wait=20"});
    ASSERT_TRUE(answering && busy);
    TypeLogIn(answering.get());
    const auto callLines = [&] {
        std::vector<std::string> out;
        const std::string log = LogText();
        for (size_t at = log.find("] Call: "); at != std::string::npos; at = log.find("] Call: ", at + 1))
            out.push_back(log.substr(at + 2, log.find('\r', at) - at - 2));
        return out;
    };
    DialTyped("600");
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("600",""))")) << Dump() << answering->Dump();
    Click("btnHangup");
    ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == 1; }, 3000)) << Dump();
    ExpectPeerOk(*answering, 5000);
    app_->SetAccountCallHost(QString::fromStdString(busy->hostport()));
    DialTyped("601");
    ASSERT_TRUE(WaitFor(R"(onBusy("601",""))")) << Dump() << busy->Dump();
    Click("btnHangup");
    ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == 2; }, 3000)) << Dump();
    ExpectPeerOk(*busy, 5000);

    struct Caller {
        std::vector<std::string> opts;
        const char* button;  // clicked while it rings; none: left to ring
    } const callers[] = {
        {{"calling_number=700", "calling_name=Dave", "expect=answer", "end=server-hangup"}, "btnAnswer"},
        {{"calling_number=701", "calling_name=Erin", "expect=reject"}, "btnReject"},
        {{"calling_number=702", "expect=give-up", "ring_for_ms=800"}, nullptr},
    };
    voip_accept_direct_calls = 1;
    int ended = 2, rung = 0;
    for (const Caller& c : callers) {
        auto caller = StartPeer("call-out", c.opts, iax_get_port());
        ASSERT_TRUE(caller);
        ASSERT_TRUE(PumpUntil([&] { return Count("onRingIn(") == rung + 1; }, 5000)) << Dump() << caller->Dump();
        ++rung;
        if (c.button) Click(c.button);
        ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == ended + 1; }, 5000))
            << Dump() << caller->Dump();
        ++ended;
        ExpectPeerOk(*caller, 5000);
    }
    voip_accept_direct_calls = 0;
    // The calls lasted a second or so: their lengths in whole seconds may
    // be 0 or a few.
    std::vector<std::string> lines = callLines();
    for (std::string& l : lines) {
        const size_t at = l.find(" ended after 0:0");
        if (at != std::string::npos && l.size() == at + 17 && isdigit(static_cast<unsigned char>(l.back())))
            l.back() = '?';
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Call: call with 600 answered",
                         "Call: call with 600 ended after 0:0?",
                         "Call: 601 is busy",
                         "Call: call to 601 ended unanswered",
                         "Call: incoming call from Dave (700)",
                         "Call: call with Dave (700) answered",
                         "Call: call with Dave (700) ended after 0:0?",
                         "Call: incoming call from Erin (701)",
                         "Call: incoming call from Erin (701) declined",
                         "Call: incoming call from 702",
                         "Call: missed call from 702",
                     }))
        << LogText();
    Click("tabRecent");
    Shot("program-main-recent-after-the-logged-calls");
}

// A number is cleaned of blanks, brackets, points and commas only: one
// with a "/" or a ":" goes to the call server as it stands (the server reads
// the number after the host's "/"). An "@" would make the rest a dial
// context of the server's: refused, with the reason, and nothing sent.
TEST_F(ProgramCalls, ANumberWithASlashIsDialledAsItStands) {
    auto server = StartPeer("call-in", {"user=alice", "secret=secret", "reply=busy", "calls=2", "wait=30",
                                        "next_wait=20", "hangup_wait=20"});
    ASSERT_TRUE(server);
    TypeLogIn(server.get());
    ASSERT_TRUE(Eval(RecorderScript({"onDialFailed"})).toBool());
    for (const char* number : {"60/1", "60:1"}) {
        SCOPED_TRACE(number);
        const size_t sent = server->Frames("rx", "IAX", "NEW").size();
        DialTyped(number);
        ASSERT_TRUE(PumpUntil([&] { return server->Frames("rx", "IAX", "NEW").size() == sent + 1; }, 3000))
            << Dump() << server->Dump();
        EXPECT_EQ(CalledNumbers(*server).back(), number);
        ASSERT_TRUE(WaitFor("onBusy(\"" + std::string(number) + "\",\"\")")) << Dump() << server->Dump();
        EXPECT_EQ(Text("callName"), number);
        if (number[2] == '/') Shot("program-main-busy-number-with-slash");
        Click("btnHangup");
    }
    ExpectPeerOk(*server, 5000);
    EXPECT_EQ(StoredOutgoing(), (std::vector<std::string>{"60:1", "60/1"}));
    DialTyped("60@1");
    const std::string refused =
        "The call was not placed: the number holds characters (such as @) that would send it somewhere else.";
    ASSERT_TRUE(WaitFor("onDialFailed(\"" + refused + "\")", 2000)) << Dump();
    EXPECT_EQ(Text("statusLine"), refused);
    EXPECT_EQ(server->Frames("rx", "IAX", "NEW").size(), 2u);
    EXPECT_EQ(StoredOutgoing().size(), 2u);
}

// The resolver of a private mount namespace takes every query and never
// answers (a dead network, a dropped VPN): a UDP port 53 on a loopback
// address that nobody reads. The servers are given by name; the window's
// thread keeps running through the log-in, the failed registration and its
// retry, and a dial is shown while it waits and then told as not placed.
TEST_F(ProgramCalls, AResolverThatNeverAnswersStopsNeitherTheWindowNorTheDial) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the silent resolver listens on port 53";
    const std::string figures = RunWithOwnResolver("DISABLED_InsideASilentResolverNamespace");
    EXPECT_NE(figures.find("longest stall"), std::string::npos) << "the case inside did not run";
    std::printf("silent resolver: %s\n", figures.c_str());
}

// The call server's name from a resolver that answers as it is told: a
// dial waiting for the name is shown at once and stopped by Esc with nothing
// sent; a dial after a look-up left unanswered asks again, and the
// registration still waiting on that look-up takes its answer and goes
// online (never "cannot be found" beside a call through that server); a
// registration renewed during a call while the resolver is silent uses the
// address the call is up with; a name with IPv6 addresses only, or none, is
// said so. The case runs inside its namespace, below.
TEST_F(ProgramCalls, DialsWaitingForTheServersNameAreShownStoppedAndAskedAfresh) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the test's resolver listens on port 53";
    const std::string figures = RunWithOwnResolver("DISABLED_InsideAnAnsweringResolverNamespace");
    EXPECT_NE(figures.find("card after"), std::string::npos) << "the case inside did not run";
    std::printf("answering resolver: %s\n", figures.c_str());
}

// A call comes in while a dial waits for the call server's name (a
// resolver that answers after 3 s), with two lines and with one: the dial
// ends there as Hang up ends it, nothing reaches the call server, and its
// number stays in the field to be dialled once the call is dealt with;
// the call she never answered is recorded missed or declined, and the
// caller's blank number and name (another copy of this program) are
// "Unknown caller". A click-to-call page is told whether its dial was taken.
TEST_F(ProgramCalls, ACallComingInEndsADialWaitingForTheServersName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the test's resolver listens on port 53";
    // One program a process: the web view's fonts do not outlive a second one.
    for (const char* lines : {"2", "1"}) {
        SCOPED_TRACE(lines);
        setenv("ZV_LINES", lines, 1);
        const std::string figures = RunWithOwnResolver("DISABLED_InsideACallComesInWhileADialWaits");
        unsetenv("ZV_LINES");
        EXPECT_NE(figures.find("rows"), std::string::npos) << "the case inside did not run";
        std::printf("calls coming in while a dial waits, %s line(s): %s\n", lines, figures.c_str());
    }
}

// The registration's own look-up of the servers' name gives up (the
// resolver silent at the log-in), and says the server cannot be found, true
// then. Once a dial's look-up finds the name, the registration registers at
// once: 2 s into the call nothing says the server cannot be found, and voice
// is online. With the resolver answering again before the dial, and with
// the dial asking just before, its query still waiting when the
// registration's gives up. The case runs inside its namespace, below.
TEST_F(ProgramCalls, ARegistrationWhoseLookUpGaveUpRegistersOnceADialFindsTheName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the test's resolver listens on port 53";
    const std::string figures = RunWithOwnResolver("DISABLED_InsideARegistrationWhoseLookUpGaveUp");
    EXPECT_NE(figures.find("online after"), std::string::npos) << "the case inside did not run";
    std::printf("registration after its look-up gave up: %s\n", figures.c_str());
}

TEST_F(ProgramCalls, DISABLED_InsideARegistrationWhoseLookUpGaveUp) {
    const char* report = getenv("ZV_RESOLVER_REPORT");
    const char* dnsFd = getenv("ZV_DNS_FD");
    if (!report || !dnsFd)
        GTEST_SKIP() << "run inside its namespace by ARegistrationWhoseLookUpGaveUpRegistersOnceADialFindsTheName";
    zvtest::TestDnsServer dns(atoi(dnsFd));
    auto reg = StartPeer("register", {"user=alice", "secret=secret", "count=2", "wait=40", "linger_ms=100"});
    auto calls = StartPeer("call-in", {"user=alice", "secret=secret", "calls=2", "wait=40", "next_wait=40",
                                       "hangup_wait=20"});
    ASSERT_TRUE(reg && calls);
    const std::string address = HostOf(*calls);
    NameTheServers(*reg, *calls);
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    Record();
    Frame()->resize(340, 600);
    const std::string unknown = "The call server pbx.test cannot be found";
    const auto answerAfter = [&](int delayMs) {
        dns.SetPolicy([address, delayMs](const std::string&) {
            return zvtest::TestDnsServer::Answer{zvtest::TestDnsServer::Kind::Addresses, address, "", delayMs};
        });
    };
    struct Case {
        const char* name;
        int lookupMs;       // how long the registration's look-up waits
        int dialAtMs;       // the dial, from the log-in
        int answerDelayMs;  // how long the resolver takes to answer the dial's query
        const char *number, *shot;
    } const cases[] = {
        // Asked once the registration's look-up has given up, and answered at once.
        {"the resolver answers again, then the dial", 2500, 3000, 0, "600",
         "program-main-call-after-registration-lookup-gave-up"},
        // Asked after the log-in's query stopped being shared (5 s, the
        // resolver's own wait), answered after the registration gave up.
        {"the dial asks, the registration gives up, the dial's answer comes", 6500, 5500, 2200, "601",
         "program-main-call-answered-after-registration-gave-up"},
    };
    std::string line;
    RecordStatuses();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int nth = static_cast<int>(&c - cases) + 1;
        dns.SetPolicy([](const std::string&) { return zvtest::TestDnsServer::Answer{}; });
        SoftphoneApp::SetHostLookupTimeout(c.lookupMs);
        const size_t gaveUp = LogCount("could not be looked up");
        Eval("window.__statuses = []; true");
        TypeCredentials("alice", "secret");
        const Clock::time_point loginAt = Clock::now();
        ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
        PumpUntil([&] { return MsSince(loginAt) >= c.dialAtMs; }, c.dialAtMs + 500);
        answerAfter(c.answerDelayMs);
        DialTyped(c.number);
        // The registration's look-up gave up, and said so, before the dial's answer.
        ASSERT_TRUE(PumpUntil([&] { return LogCount("could not be looked up") > gaveUp; }, c.lookupMs + 1000))
            << LogText();
        if (c.answerDelayMs > 0) {
            EXPECT_TRUE(app_->HasPendingDial());
        }
        ASSERT_TRUE(PumpUntil([&] { return Statuses().find(unknown) != std::string::npos; }, 1000)) << Statuses();
        const std::string answered = "onCallAnswered(\"" + std::string(c.number) + "\",\"\")";
        ASSERT_TRUE(WaitFor(answered, c.answerDelayMs + 3000)) << Dump() << calls->Dump();
        const Clock::time_point upAt = Clock::now();
        const long upMs = MsSince(loginAt);
        const bool online = PumpUntil([&] { return app_->IsIaxOnline(); }, 2000);
        const long onlineMs = MsSince(upAt);
        PumpUntil([&] { return MsSince(upAt) >= 2000; }, 2500);
        EXPECT_TRUE(online) << reg->Dump();
        EXPECT_EQ(Text("statusLine").find("cannot be found"), std::string::npos) << Text("statusLine");
        EXPECT_EQ(Text("labelVoice"), "Voice online");
        EXPECT_EQ(app_->TrayIcon().toolTip().indexOf("cannot be found"), -1)
            << app_->TrayIcon().toolTip().toStdString();
        EXPECT_EQ(Text("callState").rfind("In call", 0), 0u) << Text("callState");
        Shot(c.shot);
        Click("btnHangup");
        ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") == nth; }, 3000)) << Dump();
        Click("btnLogout");
        ASSERT_TRUE(PumpUntil([&] { return !app_->IsLoggedIn() && Shown("loginButton"); }, 3000));
        char part[160];
        std::snprintf(part, sizeof part, "%s%s: call up %ld ms after the log-in, voice online after %ld ms",
                      line.empty() ? "" : "; ", c.name, upMs, onlineMs);
        line += part;
    }
    SoftphoneApp::SetHostLookupTimeout(8000);
    ExpectPeerOk(*reg, 5000);
    ExpectPeerOk(*calls, 5000);
    zvtest::WriteFile(report, line);
}

TEST_F(ProgramCalls, DISABLED_InsideAnAnsweringResolverNamespace) {
    const char* report = getenv("ZV_RESOLVER_REPORT");
    const char* dnsFd = getenv("ZV_DNS_FD");
    if (!report || !dnsFd)
        GTEST_SKIP() << "run inside its namespace by DialsWaitingForTheServersNameAreShownStoppedAndAskedAfresh";
    zvtest::TestDnsServer dns(atoi(dnsFd));
    auto reg = StartPeer("register", {"user=alice", "secret=secret", "count=2", "wait=30", "linger_ms=100"});
    auto calls = StartPeer("call-in", {"user=alice", "secret=secret", "reply=busy", "calls=2", "wait=30",
                                       "next_wait=20", "hangup_wait=20"});
    auto held = StartPeer("call-in", {"user=alice", "secret=secret", "wait=60", "hangup_wait=30"});
    ASSERT_TRUE(reg && calls && held);
    const std::string address = HostOf(*calls);
    NameTheServers(*reg, *calls);
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    Record();
    ASSERT_TRUE(Eval(RecorderScript({"onDialFailed"})).toBool());
    Frame()->resize(340, 600);
    const auto sinceMs = [](Clock::time_point t) { return MsSince(t); };
    const auto asked = [&](const std::string& name, Clock::time_point from) {
        int n = 0;
        for (const auto& q : dns.Queries()) n += q.name == name && q.type == 1 && q.at >= from;
        return n;
    };

    // Silent for the log-in's look-up (its query and the resolver's second
    // try 5 s later), answering from 5.5 s on.
    // The policies run on the server's thread, and may outlive this body's locals.
    auto answerFrom = std::make_shared<std::atomic<Clock::rep>>(std::numeric_limits<Clock::rep>::max());
    dns.SetPolicy([address, answerFrom](const std::string&) {
        zvtest::TestDnsServer::Answer a;
        if (Clock::now().time_since_epoch().count() >= answerFrom->load())
            a = {zvtest::TestDnsServer::Kind::Addresses, address, "", 0};
        return a;
    });
    RecordStatuses();
    TypeCredentials("alice", "secret");
    const Clock::time_point loginAt = Clock::now();  // the look-up began in the click
    *answerFrom = (loginAt + std::chrono::milliseconds(5500)).time_since_epoch().count();
    ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
    PumpUntil([&] { return sinceMs(loginAt) >= 7000; }, 8000);
    EXPECT_FALSE(app_->IsIaxOnline());
    EXPECT_TRUE(app_->IsRegistrationLookupRunning());
    const Clock::time_point firstDial = Clock::now();
    DialTyped("600");
    ASSERT_TRUE(PumpUntil([&] { return calls->Frames("rx", "IAX", "NEW").size() == 1; }, 3000))
        << Dump() << calls->Dump();
    const long reachedMs = sinceMs(firstDial);
    EXPECT_EQ(CalledNumbers(*calls).back(), "600");
    EXPECT_EQ(asked("pbx.test", firstDial), 1);  // its own query, not the log-in's left unanswered
    // The registration waiting on the log-in's query has the dial's answer.
    ASSERT_TRUE(WaitForIaxOnline()) << reg->Dump();
    EXPECT_LT(sinceMs(loginAt), 8000);
    ASSERT_TRUE(WaitFor(R"(onBusy("600",""))")) << Dump() << calls->Dump();
    // Past the time the log-in's look-up would have given up: nothing says
    // the server cannot be found, voice stays online.
    PumpUntil([&] { return sinceMs(loginAt) >= 9000; }, 9500);
    EXPECT_EQ(Statuses().find("cannot be found"), std::string::npos) << Statuses();
    EXPECT_EQ(LogCount("could not be looked up"), 0u) << LogText();
    EXPECT_TRUE(app_->IsIaxOnline());
    EXPECT_EQ(Text("labelVoice"), "Voice online");
    EXPECT_EQ(asked("pbx.test", firstDial), 1);
    Shot("program-main-busy-registered-with-the-dials-answer");
    Click("btnHangup");
    ASSERT_TRUE(WaitFor("onCallDisconnected()")) << Dump();

    // Answers after 3 s: the card naming the number, with Hang up, at once;
    // Esc at 1 s, and nothing reaches the server.
    dns.SetPolicy([address](const std::string&) {
        return zvtest::TestDnsServer::Answer{zvtest::TestDnsServer::Kind::Addresses, address, "", 3000};
    });
    const size_t recentBefore = StoredOutgoing().size();
    const Clock::time_point slowDial = Clock::now();
    DialTyped("601");
    ASSERT_TRUE(PumpUntil([&] { return Shown("callCard") && Text("callName") == "601" && Shown("btnHangup"); }, 2000))
        << Dump();
    const long cardMs = sinceMs(slowDial);
    EXPECT_LT(cardMs, 500);
    EXPECT_EQ(Text("callState"), "Finding the call server…");
    Shot("program-main-dial-finding-the-server");
    PumpUntil([&] { return sinceMs(slowDial) >= 1000; }, 1500);
    Key(Qt::Key_Escape);
    EXPECT_TRUE(PumpUntil([&] { return !Shown("callCard"); }, 500)) << Dump();
    EXPECT_EQ(Text("statusLine"), "Call cancelled");
    EXPECT_EQ(Js("$('dialField').value"), "601");
    PumpUntil([&] { return sinceMs(slowDial) >= 4000; }, 4500);
    EXPECT_EQ(calls->Frames("rx", "IAX", "NEW").size(), 1u) << calls->Dump();
    EXPECT_EQ(StoredOutgoing().size(), recentBefore);
    EXPECT_EQ(Js("S.history.filter(function (h) { return h.n === '601'; }).length"), "0");
    EXPECT_FALSE(Shown("callCard"));

    // With no delay a dial calls as it did with an address.
    dns.SetPolicy([address](const std::string&) {
        return zvtest::TestDnsServer::Answer{zvtest::TestDnsServer::Kind::Addresses, address, "", 0};
    });
    const Clock::time_point quickDial = Clock::now();
    DialTyped("602");
    ASSERT_TRUE(PumpUntil([&] { return calls->Frames("rx", "IAX", "NEW").size() == 2; }, 3000))
        << Dump() << calls->Dump();
    const long quickMs = sinceMs(quickDial);
    EXPECT_EQ(CalledNumbers(*calls).back(), "602");
    ASSERT_TRUE(WaitFor(R"(onBusy("602",""))")) << Dump() << calls->Dump();
    EXPECT_TRUE(Has(R"(onDialPlaced("602",""))")) << Dump();
    EXPECT_EQ(StoredOutgoing().front(), "602");
    Click("btnHangup");
    ExpectPeerOk(*calls, 5000);

    // A call up, the resolver silent, the registration renewed: it goes to
    // the address the call is up with, and nothing says the server cannot
    // be found.
    app_->SetAccountCallHost(QString::fromStdString("pbx.test" + PortOf(*held)));
    DialTyped("604");
    ASSERT_TRUE(WaitFor(R"(onCallAnswered("604",""))")) << Dump() << held->Dump();
    dns.SetPolicy([](const std::string&) { return zvtest::TestDnsServer::Answer{}; });
    SoftphoneApp::SetHostLookupTimeout(1500);
    Eval("window.__statuses = []; true");
    app_->ReRegister();
    ASSERT_TRUE(PumpUntil([&] { return LogCount("registering at the address its call is up with") == 1; }, 3000))
        << LogText();
    ASSERT_TRUE(WaitForIaxOnline()) << reg->Dump();
    SoftphoneApp::SetHostLookupTimeout(8000);
    EXPECT_EQ(Statuses().find("cannot be found"), std::string::npos) << Statuses();
    EXPECT_EQ(Text("callState").rfind("In call", 0), 0u) << Text("callState");
    Click("btnHangup");
    ExpectPeerOk(*held, 5000);
    dns.SetPolicy([address](const std::string&) {
        return zvtest::TestDnsServer::Answer{zvtest::TestDnsServer::Kind::Addresses, address, "", 0};
    });

    // A name with IPv6 addresses only, and a name that does not exist: the
    // card goes with the sentence that says which.
    dns.SetPolicy([](const std::string& name) {
        zvtest::TestDnsServer::Answer a;
        if (name == "v6.test") a = {zvtest::TestDnsServer::Kind::Addresses, "", "::1", 0};
        if (name == "gone.test") a.kind = zvtest::TestDnsServer::Kind::NoSuchName;
        return a;
    });
    struct Name {
        const char *host, *sentence;
    } const names[] = {
        {"v6.test", "The call server v6.test has no IPv4 address (only IPv6, which calls cannot use): check the "
                    "Servers/CallServer setting."},
        {"gone.test", "The call server gone.test cannot be found: check your network and the Servers/CallServer "
                      "setting."},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.host);
        app_->SetAccountCallHost(QString::fromLatin1(n.host) + QString::fromStdString(PortOf(*calls)));
        DialTyped("603");
        ASSERT_TRUE(WaitFor("onDialFailed(\"" + std::string(n.sentence) + "\")", 3000)) << Dump();
        EXPECT_EQ(Text("statusLine"), n.sentence);
        EXPECT_FALSE(Shown("callCard"));
        EXPECT_EQ(Js("$('dialField').value"), "603");
        if (n.host[0] == 'v') Shot("program-main-dial-call-server-ipv6-only");
    }
    EXPECT_EQ(StoredOutgoing().front(), "604");
    EXPECT_EQ(Count("onDialPlaced("), 3) << Dump();
    ExpectPeerOk(*reg, 5000);
    char line[200];
    std::snprintf(line, sizeof line, "dial at 7 s reached the server after %ld ms; card after %ld ms; quick dial %ld ms",
                  reachedMs, cardMs, quickMs);
    zvtest::WriteFile(report, line);
}

TEST_F(ProgramCalls, DISABLED_InsideASilentResolverNamespace) {
    const char* report = getenv("ZV_RESOLVER_REPORT");
    if (!report) GTEST_SKIP() << "run inside its namespace by AResolverThatNeverAnswersStopsNeitherTheWindowNorTheDial";
    Set("/Servers/CallServer", "some.name.test:4569");
    Set("/Servers/ChatServer", "chat.name.test");
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    Record();
    ASSERT_TRUE(Eval(RecorderScript({"onDialFailed"})).toBool());
    // The probe: a timer of the window's thread, and the longest time
    // between two of its runs.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0, longestAt = 0;
    QTimer probe;
    probe.setInterval(20);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (now - last > longest) {
            longest = now - last;
            longestAt = now;
        }
        last = now;
    });
    probe.start();
    auto logIn = [&] {
        TypeCredentials("alice", "secret");
    };
    // A log-out while the chat's connect still waits on the resolver: the
    // window does not wait with it.
    logIn();
    ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
    Pump(1000);
    const qint64 logoutAt = clock.elapsed();
    Click("btnLogout");
    const qint64 logoutMs = clock.elapsed() - logoutAt;
    ASSERT_TRUE(PumpUntil([&] { return !app_->IsLoggedIn() && Shown("loginButton"); }, 3000));
    const qint64 loginAt = clock.elapsed();
    logIn();
    const qint64 clickMs = clock.elapsed() - loginAt;
    ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
    // The dial comes after the log-in's look-ups have given up (and the
    // chat has said why it is offline): its own look-up, and its sentence
    // on its own in the status line.
    Pump(11000);
    const std::string unknown =
        "The call server some.name.test cannot be found: check your network and the Servers/CallServer setting.";
    // Why voice stays offline is said, not guessed as a silent server.
    EXPECT_TRUE(SaysVoiceReason(Text("statusLine"), unknown)) << Dump() << Text("statusLine");
    EXPECT_EQ(Text("labelVoice"), "Voice offline");
    Shot("program-main-silent-resolver-registration");
    const qint64 dialAt = clock.elapsed();
    DialTyped("600");
    const qint64 dialMs = clock.elapsed() - dialAt;
    // Shown while its look-up waits.
    EXPECT_TRUE(Shown("callCard") && Shown("btnHangup"));
    EXPECT_EQ(Text("callState"), "Finding the call server…");
    // As the page got it (another failure told at the same moment would
    // take the status line).
    EXPECT_TRUE(WaitFor("onDialFailed(\"" + unknown + "\")", 12000)) << Dump() << Text("statusLine");
    const qint64 toldMs = clock.elapsed() - dialAt;
    Shot("program-main-silent-resolver-dial");
    // 25 s from the log-in, and until the registration has been retried.
    const char* retried = "Retrying previously failed registration";
    PumpUntil([&] { return clock.elapsed() - loginAt >= 25000 && LogCount(retried) >= 1; }, 40000);
    const qint64 ranMs = clock.elapsed() - loginAt;
    probe.stop();
    EXPECT_LT(longest, 500) << "at " << longestAt << " ms";
    EXPECT_GE(LogCount(retried), 1u) << LogText();
    EXPECT_GE(LogCount("StartRegistration: The registration with the server 'some.name.test:4569' could not be "
                       "created"),
              1u);
    EXPECT_EQ(Count("onDial("), 1) << Dump();
    EXPECT_EQ(Count("onDialPlaced("), 0) << Dump();
    EXPECT_FALSE(Shown("callCard"));
    EXPECT_EQ(Js("S.history.length"), "0");
    EXPECT_TRUE(StoredOutgoing().empty());
    EXPECT_NE(Text("labelVoice"), "Voice online");
    char line[256];
    std::snprintf(line, sizeof line,
                  "longest stall %lld ms (at %lld ms); log-out %lld ms; log-in %lld ms; dial %lld ms, told after "
                  "%lld ms; watched %lld ms",
                  static_cast<long long>(longest), static_cast<long long>(longestAt - loginAt),
                  static_cast<long long>(logoutMs), static_cast<long long>(clickMs), static_cast<long long>(dialMs),
                  static_cast<long long>(toldMs), static_cast<long long>(ranMs));
    zvtest::WriteFile(report, line);
}

TEST_F(ProgramCalls, DISABLED_InsideACallComesInWhileADialWaits) {
    const char* report = getenv("ZV_RESOLVER_REPORT");
    const char* dnsFd = getenv("ZV_DNS_FD");
    const char* linesText = getenv("ZV_LINES");
    if (!report || !dnsFd || !linesText)
        GTEST_SKIP() << "run inside its namespace by ACallComingInEndsADialWaitingForTheServersName";
    const int lines = atoi(linesText);
    zvtest::TestDnsServer dns(atoi(dnsFd));
    const int nameMs = 3000;  // the resolver's delay for the dials' look-ups
    enum class Act { Answer, Nothing, Esc };
    struct Row {
        const char* name;
        int lines;
        bool byWeb;                       // dialled by a click-to-call page, else typed
        std::vector<std::string> caller;  // how the caller's call goes
        Act act;
        bool ringsOn;                // still ringing once the name is answered
        const char *ended, *recent;  // the status line once it ended; its Recent entry
    };
    const std::vector<Row> all = {
        {"answered, two lines", 2, false, {"expect=answer", "end=client-hangup", "hangup_wait=15"}, Act::Answer,
         false, "Call ended", "Incoming"},
        {"ringing on, two lines", 2, false, {"expect=give-up", "ring_for_ms=4500"}, Act::Nothing, true,
         "Missed call", "Missed"},
        {"the caller gives up, two lines", 2, true, {"expect=give-up", "ring_for_ms=800"}, Act::Nothing, false,
         "Missed call", "Missed"},
        {"rejected with Esc, two lines", 2, false, {"expect=reject"}, Act::Esc, false, "Call ended", "Declined"},
        {"answered, one line", 1, false, {"expect=answer", "end=client-hangup", "hangup_wait=15"}, Act::Answer,
         false, "Call ended", "Incoming"},
        {"left to ring, one line", 1, true, {"expect=give-up", "ring_for_ms=4500"}, Act::Nothing, true,
         "Missed call", "Missed"},
    };
    std::vector<Row> rows;
    std::copy_if(all.begin(), all.end(), std::back_inserter(rows), [&](const Row& r) { return r.lines == lines; });
    const std::string taken = std::string(HTTPServerNs::kReply200Header) + HTTPServerNs::kReply200Body;
    const std::string lineHeld = "A call already holds the line: hang up first.";
    const std::string cancelled = "Call cancelled: a call came in.";
    const auto own = [&](const std::string& line) {
        const auto shown = OwnStatuses();
        return std::count(shown.begin(), shown.end(), line);
    };
    // The program with its lines, logged in; the servers' name is answered
    // at once for the log-in.
    auto reg = StartPeer("register", {"user=alice", "secret=secret", "wait=30", "linger_ms=100"});
    // The call server answers a call that reaches it (as a far end would
    // have, while the user never answered hers), listening until the last
    // row: on a busy machine the rows take a minute or more.
    auto calls = StartPeer("call-in", {"user=alice", "secret=secret", "wait=110", "hangup_wait=20"}, 0, 120);
    ASSERT_TRUE(reg && calls);
    const std::string a = HostOf(*calls);
    NameTheServers(*reg, *calls);
    Set("nCalls", lines);
    dns.SetPolicy([a](const std::string&) {
        return zvtest::TestDnsServer::Answer{zvtest::TestDnsServer::Kind::Addresses, a, "", 0};
    });
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    ASSERT_EQ(app_->CallCount(), lines);
    Record();
    ASSERT_TRUE(Eval(RecorderScript({"onDialFailed"})).toBool());
    Frame()->resize(340, 600);
    TypeCredentials("alice", "secret");
    ASSERT_TRUE(app_->IsLoggedIn()) << Text("loginError");
    ASSERT_TRUE(WaitForIaxOnline()) << reg->Dump();
    RecordStatuses();
    voip_accept_direct_calls = 1;
    int number = lines == 2 ? 600 : 610;
    long longestRingMs = 0;
    bool shot = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dialled = std::to_string(++number);
        dns.SetPolicy([a, nameMs](const std::string&) {
            return zvtest::TestDnsServer::Answer{zvtest::TestDnsServer::Kind::Addresses, a, "", nameMs};
        });
        // The caller calls 1 s from now, while the dial waits.
        std::vector<std::string> opts = {"calling_number= ", "calling_name= ", "call_after_ms=1000"};
        opts.insert(opts.end(), row.caller.begin(), row.caller.end());
        auto caller = StartPeer("call-out", opts, iax_get_port());
        ASSERT_TRUE(caller);
        const int disconnects = Count("onCallDisconnected()"), rings = Count("onRingIn("),
                  answers = Count("onCallAnswered(");
        const auto held = own(lineHeld);
        const Clock::time_point dialAt = Clock::now();
        Click("tabKeypad");
        if (row.byWeb) {
            Eval("$('dialField').value = ''; true");
            EXPECT_EQ(WebRequest("action=call&callnumber=" + dialled), taken);
        } else {
            DialTyped(dialled.c_str());
        }
        // The dial's card first, then the call. On a loaded machine the call
        // can follow the card within one look at the page: the page's calls
        // tell their order.
        ASSERT_TRUE(PumpUntil([&] { return Text("callState") == "Finding the call server…" || Count("onRingIn(") > rings; },
                              1000))
            << Dump();
        ASSERT_TRUE(PumpUntil([&] { return Count(R"(onRingIn(" "," "))") > rings; }, 3000)) << Dump() << caller->Dump();
        {
            const auto rec = Rec();
            const auto shown = std::find(rec.begin(), rec.end(), "onDial(\"" + dialled + "\",\"\")");
            auto ring = rec.begin();
            for (int seen = 0; ring != rec.end(); ++ring)
                if (ring->rfind("onRingIn(", 0) == 0 && ++seen > rings) break;
            ASSERT_TRUE(shown < ring) << "the call came in before the dial\n" << Dump();
        }
        const long ringMs = MsSince(dialAt);
        EXPECT_LT(ringMs, nameMs) << "the name came first";
        longestRingMs = std::max(longestRingMs, ringMs);
        // The incoming call's card; the dial was cancelled, and said so.
        EXPECT_EQ(Text("callState"), "Incoming call");
        EXPECT_EQ(Text("callName") + "|" + Text("callNumber"), "Unknown caller|");
        EXPECT_EQ(Js("$('dialField').value"), dialled);
        EXPECT_EQ(OwnStatuses().back(), cancelled);
        EXPECT_FALSE(app_->HasPendingDial());
        if (!shot)
            Shot(lines == 2 ? "program-main-incoming-cancels-waiting-dial"
                            : "program-main-incoming-cancels-waiting-dial-1-line");
        if (row.act == Act::Answer) {
            Click("btnAnswer");
            ASSERT_TRUE(PumpUntil([&] { return Count(R"(onCallAnswered(" "," "))") > answers; }, 5000))
                << Dump() << caller->Dump();
            EXPECT_EQ(Text("callName"), "Unknown caller");
            if (!shot && lines == 2) Shot("program-main-call-after-waiting-dial-cancelled");
        } else if (row.act == Act::Esc) {
            Unfocus();
            Key(Qt::Key_Escape);
        }
        shot = true;
        // The name has been answered: a dial still waiting would be out by now.
        PumpUntil([&] { return MsSince(dialAt) >= nameMs + 1500; }, nameMs + 2000);
        int asked = 0;
        for (const auto& q : dns.Queries()) asked += q.name == "pbx.test" && q.type == 1 && q.at >= dialAt;
        EXPECT_GE(asked, 1) << "the dial did not wait for the name";
        EXPECT_TRUE(calls->Frames("rx", "IAX", "NEW").empty()) << calls->Dump();
        EXPECT_EQ(own(lineHeld), held);
        if (row.ringsOn) {
            EXPECT_EQ(Text("callState"), "Incoming call");
        }
        if (row.act == Act::Answer) {
            EXPECT_EQ(Text("callState").rfind("In call", 0), 0u) << Text("callState");
            // A click-to-call page is told that no call was placed, and why.
            if (row.lines == 1) {
                EXPECT_EQ(WebRequest("action=call&callnumber=700"), Conflict(lineHeld));
            }
            Click("btnHangup");
        }
        ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") > disconnects; }, 6000))
            << Dump() << caller->Dump();
        ExpectPeerOk(*caller, 5000);
        // Idle, the number at hand, the call recorded as it went.
        EXPECT_FALSE(Shown("callCard"));
        EXPECT_EQ(OwnStatuses().back(), row.ended);
        EXPECT_EQ(Js("$('dialField').value"), dialled);
        Click("tabRecent");
        EXPECT_EQ(Js("(function () { var r = document.querySelector('#historyList .row');"
                     " return r.querySelector('.name').textContent + '|' + r.querySelector('.sub').textContent; })()"),
                  std::string("Unknown caller|No number \xC2\xB7 ") + row.recent);
        EXPECT_EQ(Js("String(S.history.filter(function (h) { return h.d === 'out'; }).length)"), "0");
        EXPECT_TRUE(StoredOutgoing().empty());
        EXPECT_TRUE(calls->Frames("rx", "IAX", "NEW").empty()) << calls->Dump();
        if (&row == &rows.back() && lines == 2) {
            Shot("program-main-recent-after-calls-during-dials");
            // Dealt with: the number kept is the user's to dial, and goes out.
            dns.SetPolicy([a](const std::string&) {
                return zvtest::TestDnsServer::Answer{zvtest::TestDnsServer::Kind::Addresses, a, "", 0};
            });
            Click("tabKeypad");
            Click("dialField");
            Key(Qt::Key_Return);
            ASSERT_TRUE(PumpUntil([&] { return calls->Frames("rx", "IAX", "NEW").size() == 1; }, 3000))
                << Dump() << calls->Dump();
            EXPECT_EQ(CalledNumbers(*calls).back(), dialled);
            ASSERT_TRUE(PumpUntil([&] { return Count("onCallAnswered(\"" + dialled + "\",\"\")") == 1; }, 5000))
                << Dump() << calls->Dump();
            Click("btnHangup");
            ASSERT_TRUE(PumpUntil([&] { return Count("onCallDisconnected()") > disconnects + 1; }, 3000)) << Dump();
            ExpectPeerOk(*calls, 5000);
        }
    }
    voip_accept_direct_calls = 0;
    EXPECT_EQ(LogCount("Dial: a call came in while a dial waited"), rows.size()) << LogText();
    char line[200];
    std::snprintf(line, sizeof line, "%zu rows; each call came in at most %ld ms after its dial", rows.size(),
                  longestRingMs);
    zvtest::WriteFile(report, line);
}

}  // namespace
