// Shared pieces of the XMPP tests: scripted loopback servers, a small login
// driver over the stream, and the real servers (prosody, ejabberd) started and
// stopped by PID with their own configuration in a temporary directory.
#pragma once

#include "chat/xmpp/xmpp_stanza.h"
#include "chat/xmpp/xmpp_stream.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Gives tests both ends of an XMPP conversation: raw socket helpers for a scripted server, and a
// stream client that is moved through login by the stanzas it receives. Waits run against
// deadlines taken from one monotonic clock. Real servers are child processes in their own process
// group, so stopping one also reaches the processes it left there. A server object does all its
// setup in the constructor and reports the outcome in a flag, which a test must check before
// connecting.
extern char** environ;

namespace xt {

// Uses the monotonic clock, so a change of the system time can't stretch or cut a deadline. Only
// differences between two results mean anything: 12 s and 345678901 ns give 12345.
inline long NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Repeats because send may take only part of the data: if 4 of 10 bytes go out, the next call
// starts at offset 4 with 6 left. An error ends it silently, so the caller isn't told that the
// text was cut short.
inline void SendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole test process.
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads until the data holds what, the peer closes, or ms pass.
inline std::string ReadUntil(int fd, const std::string& what, int ms = 3000) {
    std::string data;
    long end = NowMs() + ms;
    // Searches all the data gathered so far, so a match split over two reads is still found. The
    // result can hold bytes after the match, or lack it altogether after a timeout or close, so
    // callers have to look at what they got.
    while (data.find(what) == std::string::npos) {
        long left = end - NowMs();
        if (left <= 0) break;
        // The poll gets only the time that is left, which keeps the limit on the whole call and
        // not on each read.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// A loopback listener whose one connection is served by a script on a thread.
// A TCP socket listening on a free loopback port; the port is stored in *port.
inline int ListenOnLoopback(int* port) {
    // The caller owns the returned descriptor. SOCK_CLOEXEC keeps it from staying open in programs
    // the tests start.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname below reads back which
    // one it was.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// The listener is open before the constructor returns, so a client can connect at once, even if
// the thread has not reached accept yet. The script runs on that thread: data it shares with the
// test needs its own synchronisation, and whatever it captures by reference must outlive this
// object.
class FakeServer {
public:
    explicit FakeServer(std::function<void(int fd)> script) {
        listen_ = ListenOnLoopback(&port_);
        thread_ = std::thread([this, script] {
            pollfd p{listen_, POLLIN, 0};
            // Waits at most 10 s for a client, so a test that never connects doesn't leave the
            // thread waiting for good.
            if (poll(&p, 1, 10000) <= 0) return;
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            close(fd);
        });
    }
    ~FakeServer() {
        // Shutting the listener down wakes a thread still in poll, and its accept then fails.
        // Closing comes after the join, so the thread never uses a descriptor number that has been
        // given to something else. A script that is still running is waited for.
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }

private:
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The text between the first a and the b after it ("" when either is missing).
inline std::string Between(const std::string& s, const std::string& a, const std::string& b) {
    size_t i = s.find(a);
    if (i == std::string::npos) return "";
    i += a.size();
    size_t j = s.find(b, i);
    return j == std::string::npos ? "" : s.substr(i, j - i);
}

// Base64 text decoded ("" when it is not Base64).
inline std::string DecodeB64(const std::string& s) {
    size_t n = 0;
    char* d = xmpp_b64_decode(s.c_str(), &n);
    // Built with the decoded length, so zero bytes inside the data, as in a SASL PLAIN message,
    // are kept.
    std::string r = d ? std::string(d, n) : "";
    xmpp_mem_free(d);
    return r;
}

// Binds to port 0 to let the kernel choose, then closes the socket so that a server can bind the
// number itself. The port is not reserved after the return.
inline int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Each try uses a new socket and closes it straight away, so the server sees a short connection
// without data before the test's own. True means that something accepts connections on the port.
inline bool WaitForPort(int port, int ms) {
    long end = NowMs() + ms;
    while (NowMs() < end) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Starts argv with output to log; the PID, -1 on failure.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log, const std::string& dir) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.push_back(*e);
    for (const std::string& e : env) envs.push_back(e);
    // Everything the child needs is made before fork: it only calls async-signal-safe functions.
    std::vector<char*> a, e;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    // Pointers are taken only once envs is complete, since a later push_back could move the
    // strings and leave the pointers dangling.
    for (const std::string& s : envs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Makes the child the leader of a new group whose id is its PID. Stop depends on this when
        // it signals -pid.
        setpgid(0, 0);
        if (chdir(dir.c_str()) != 0) _exit(127);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // execve does not search PATH, so argv[0] has to be a path to the program. A relative one
        // would be resolved from dir, because chdir has already run.
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM to the process group, then SIGKILL after ms.
inline void Stop(pid_t pid, int ms = 5000) {
    // Guards the negation below: 0 would signal the caller's own process group, and -1 would turn
    // into a signal to process 1.
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    long end = NowMs() + ms;
    while (NowMs() < end) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            kill(-pid, SIGKILL);  // anything it left in its group
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);
    // Blocks until the killed child is reaped, so no zombie is left behind.
    waitpid(pid, nullptr, 0);
}

// The test certificates (make_certs.sh) in dir.
inline bool MakeCerts(const std::string& dir) {
    zvtest::ProcessResult r = zvtest::RunProcess(
        {"/bin/sh", zvtest::SourcePath("tests/chat/xmpp/make_certs.sh"), dir}, {}, 60);
    return r.exitCode == 0;
}

// ---- login driver ---------------------------------------------------------------

// Drives a stream through STARTTLS, SASL, bind and session; then collects stanzas.
struct Login {
    enum Phase { Features, Auth, Features2, Bind, Session, Done, Failed };
    xmpp_stream_record* stream = nullptr;
    std::string user, password, server, resource;
    int mechanism = XMPP_SASL_PLAIN;
    Phase phase = Features;
    int error = 0;
    int featureBits = 0;
    std::string boundJid;
    std::vector<std::string> stanzas;      // after the login, as text
    std::vector<std::string> streamErrors; // as text
    bool ended = false;
    std::string sent;                      // everything the log hook saw going out

    Login(std::string u, std::string p, std::string s, std::string r = "Zorvelin")
        : user(std::move(u)), password(std::move(p)), server(std::move(s)), resource(std::move(r)) {
        stream = xmpp_stream_of(xmpp_stream_create("jabber:client", this, &Login::Hook));
        xmpp_stream_set_log_hook(stream, [](void* u2, const char* t, int n, int dir) {
            if (dir == 0) static_cast<Login*>(u2)->sent.append(t, static_cast<size_t>(n));
        });
    }
    ~Login() { xmpp_stream_destroy(stream); }

    static std::string Text(xmpp_node* n) {
        char* s = xmpp_node_to_string(nullptr, n);
        std::string r = s ? s : "";
        xmpp_mem_free(s);
        return r;
    }

    // Takes over the node and deletes it after Step, so anything needed later has to be copied out
    // as text first. The result of Step goes back to the stream.
    static int Hook(void* u, int type, xmpp_node* n) {
        Login* l = static_cast<Login*>(u);
        int r = n ? l->Step(type, n) : 0;
        if (type == XMPP_NODE_STREAM_END) l->ended = true;
        xmpp_node_delete(n);
        return r;
    }

    int Fail(int code) {
        phase = Failed;
        error = code;
        return code;
    }

    // Normal order: features, STARTTLS, features again, SASL, success, new header, features, bind,
    // session. Stream starts change nothing, and stream errors are recorded without changing the
    // phase. The failure codes set here are 103 for no STARTTLS offer, 102 for a refused login and
    // 101 for a failed bind.
    int Step(int type, xmpp_node* n) {
        if (type == XMPP_NODE_STREAM_START) return 0;
        if (type == XMPP_NODE_STREAM_ERROR) {
            streamErrors.push_back(Text(n));
            return 0;
        }
        const char* name = xmpp_node_name(n);
        switch (phase) {
            case Features: {
                featureBits = xmpp_stream_feature_bits(n);
                // This phase is passed twice. On the plain stream it starts TLS and leaves phase
                // alone, so the features sent over the secure stream land here again and lead on
                // to SASL. featureBits therefore ends up describing the secure stream.
                if (!xmpp_stream_is_secure(stream)) {
                    if (!(featureBits & XMPP_FEATURE_STARTTLS)) return Fail(103);
                    return xmpp_stream_start_tls(stream);
                }
                phase = Auth;
                return xmpp_stream_start_sasl(stream, mechanism, user.c_str(), password.c_str());
            }
            case Auth:
                if (strcmp(name, "success") == 0) {
                    phase = Features2;
                    return xmpp_stream_send_header(stream, server.c_str());
                }
                return Fail(102);
            case Features2: {
                phase = Bind;
                xmpp_pool* pool = xmpp_node_pool(n);
                std::string full = user + "@" + server + "/" + resource;
                xmpp_node* iq = xmpp_make_bind_iq(xmpp_jid_parse(pool, full.c_str()));
                xmpp_set_attrib(iq, "id", "bind_1");
                int r = xmpp_stream_send_node(stream, iq);
                xmpp_node_delete(iq);
                return r;
            }
            case Bind: {
                const char* t = xmpp_get_attrib(n, "type");
                if (!t || strcmp(t, "result") != 0) return Fail(101);
                const char* jid = xmpp_find_child_text(xmpp_find_child(n, "bind"), "jid");
                boundJid = jid ? jid : "";
                phase = Session;
                xmpp_node* iq = xmpp_make_session_iq();
                xmpp_set_attrib(iq, "id", "session_2");
                int r = xmpp_stream_send_node(stream, iq);
                xmpp_node_delete(iq);
                return r;
            }
            // The next stanza is taken as the session reply whatever its type, and it is not added
            // to stanzas.
            case Session:
                phase = Done;
                return 0;
            default:
                stanzas.push_back(Text(n));
                return 0;
        }
    }

    // Receives until pred holds or an error; the last receive result.
    int RunUntil(const std::function<bool()>& pred, int ms = 10000) {
        long end = NowMs() + ms;
        int r = XMPP_TIMEOUT;
        while (!pred() && NowMs() < end) {
            r = xmpp_stream_recv(stream, 1);
            if (r != XMPP_TIMEOUT) break;
        }
        return r;
    }

    // Connects to host:port and logs in; 0 on success, else the failing code.
    int Connect(const char* host, int port) {
        int r = xmpp_stream_connect(stream, host, port, server.c_str(), 0);
        if (r) return r;
        r = RunUntil([this] { return phase == Done || phase == Failed; });
        // The phase decides first, because a finished login can still come with XMPP_TIMEOUT from
        // RunUntil. A code set by Fail is preferred to the receive result, as it names the step
        // that failed.
        if (phase == Done) return 0;
        return error ? error : r;
    }
};

// ---- real servers ---------------------------------------------------------------

struct Prosody {
    zvtest::TempDir dir;
    int port = 0;
    pid_t pid = -1;
    bool ok = false;

    Prosody() {
        port = FreePort();
        std::string d = dir.path();
        if (!MakeCerts(d)) return;
        mkdir((d + "/data").c_str(), 0700);
        mkdir((d + "/certs").c_str(), 0700);
        std::string cfg =
            "run_as_root = true\n"
            "pidfile = '" + d + "/prosody.pid'; data_path = '" + d + "/data'\n"
            "certificates = '" + d + "/certs'\n"
            "log = { debug = '" + d + "/prosody.log' }\n"
            "interfaces = { '127.0.0.1' }; c2s_ports = { " + std::to_string(port) + " }\n"
            "c2s_direct_tls_ports = {}; s2s_ports = {}; component_ports = {}\n"
            "modules_enabled = { 'roster'; 'saslauth'; 'tls'; 'disco'; 'presence'; 'message'; 'iq'; 'posix'; 'ping' }\n"
            "modules_disabled = { 's2s'; 'http'; 'bosh'; 'websocket' }\n"
            "c2s_require_encryption = true\n"
            "authentication = 'internal_plain'; storage = 'internal'\n"
            "limits = { c2s = { rate = '1mb/s' } }\n";
        for (const char* h : {"example.test", "wrongname.test", "expired.test", "untrusted.test"}) {
            // Maps a host to its certificate files: example.test uses good.crt and good.key, while
            // the others use the part before the dot, so expired.test uses expired.crt.
            std::string c = std::string(h) == "example.test" ? "good" : std::string(h).substr(0, std::string(h).find('.'));
            cfg += std::string("VirtualHost '") + h + "'\n  ssl = { certificate = '" + d + "/" + c + ".crt'; key = '" + d + "/" + c + ".key' }\n";
        }
        zvtest::WriteFile(d + "/prosody.cfg.lua", cfg);
        // Accounts are written to the data directory before the server starts, so they exist as
        // soon as the port opens.
        for (const char* u : {"alice", "bob"}) {
            zvtest::ProcessResult r = zvtest::RunProcess(
                {"/usr/bin/prosodyctl", "--config", d + "/prosody.cfg.lua", "register", u, "example.test", "s3cr3t"}, {}, 30, d);
            if (r.exitCode != 0) return;
        }
        // -F keeps prosody in the foreground, so the PID from Spawn stays that of the server and
        // Stop can reach it.
        pid = Spawn({"/usr/bin/prosody", "-F", "--config", d + "/prosody.cfg.lua"}, {}, d + "/out.log", d);
        ok = pid > 0 && WaitForPort(port, 10000);
    }
    ~Prosody() { Stop(pid); }
    std::string ca() const { return dir.file("ca.pem"); }
};

struct Ejabberd {
    zvtest::TempDir dir;
    int port = 0;
    pid_t pid = -1;
    bool ok = false;

    Ejabberd() {
        port = FreePort();
        std::string d = dir.path();
        if (!MakeCerts(d)) return;
        mkdir((d + "/spool").c_str(), 0700);
        std::string cfg =
            "loglevel: info\n"
            "hosts:\n  - example.test\n"
            "certfiles:\n  - \"" + d + "/good.pem\"\n"
            "listen:\n  -\n    port: " + std::to_string(port) + "\n    ip: \"127.0.0.1\"\n"
            "    module: ejabberd_c2s\n    starttls_required: true\n"
            "    protocol_options:\n      - \"no_sslv3\"\n      - \"no_tlsv1\"\n      - \"no_tlsv1_1\"\n"
            "disable_sasl_mechanisms: []\n"
            "auth_method: internal\nauth_password_format: plain\n"
            "modules:\n  mod_roster: {}\n  mod_disco: {}\n"
            "acl:\n  local:\n    user_regexp: \"\"\n"
            "access_rules:\n  c2s:\n    allow: all\n";
        zvtest::WriteFile(d + "/ejabberd.yml", cfg);
        // Accounts are made in the server itself once it runs: no control node needed.
        pid = Spawn({"/usr/bin/erl", "-noinput", "-noshell", "-mnesia", "dir", "\"" + d + "/spool\"", "-s", "ejabberd",
                     "-eval",
                     "ejabberd_auth:try_register(<<\"alice\">>,<<\"example.test\">>,<<\"s3cr3t\">>),"
                     "ejabberd_auth:try_register(<<\"bob\">>,<<\"example.test\">>,<<\"s3cr3t\">>),"
                     "io:format(\"ACCOUNTS READY~n\")"},
                    {"EJABBERD_CONFIG_PATH=" + d + "/ejabberd.yml", "EJABBERD_LOG_PATH=" + d + "/ejabberd.log",
                     "ERL_LIBS=/usr/lib/x86_64-linux-gnu", "HOME=" + d},
                    d + "/out.log", d);
        // Waits up to 20 s for the marker that is printed after both registrations were tried,
        // then up to 5 s for the port. An open port alone would not show that the accounts had
        // been handled.
        long end = NowMs() + 20000;
        while (pid > 0 && NowMs() < end) {
            if (zvtest::ReadFile(d + "/out.log").find("ACCOUNTS READY") != std::string::npos) {
                ok = WaitForPort(port, 5000);
                break;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                // waitpid has just reaped the child, so its PID may be reused; -1 makes Stop in
                // the destructor do nothing.
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Ejabberd() { Stop(pid); }
    std::string ca() const { return dir.file("ca.pem"); }
};

}  // namespace xt
