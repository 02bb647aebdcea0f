/*
 * Runs the Python helper processes of the IAX2 tests, parses the JSON they write and collects the
 * events of the IAX2 layer under test. A start forks python3, reads one JSON line from its
 * standard output and keeps it as the hello value, from which ports and addresses are later looked
 * up, so those lookups need a successful launch first. Everything after that line comes from the
 * helper's log file, which is read and parsed again on each query. The event pump must keep
 * running while a test waits, because the layer's events are taken only inside its passes; waiting
 * for a script therefore pumps as its idle work.
 */
#include "tests/engine/iax2/peer_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>

#include "engine/iax2/iax_session.h"
#include "tests/support/TestSupport.h"

namespace iaxpeer {

// ------------------------------------------------------------------ JSON

namespace {

// Lookups return references, so a miss needs an object that outlives the call. Its own members and
// items are empty, which lets chained lookups such as ["ports"]["x"] end in 0 or an empty string.
const Json kNull;

// Recursive-descent reader over text it does not own, so the string must outlive it. i is the next
// unread position, and a successful step leaves it just past what was read.
struct JsonReader {
    explicit JsonReader(const std::string& text) : s(text) {}
    const std::string& s;
    size_t i = 0;
    std::string err;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // Keeps the first message only and returns false, so callers can write "return fail(...)".
    bool fail(const char* what) {
        if (err.empty()) err = std::string(what) + " at " + std::to_string(i);
        return false;
    }
    bool lit(const char* word) {
        size_t n = strlen(word);
        // compare() takes at most the characters that are left, so a cut-off word such as "tru" is
        // a mismatch and not a read past the end.
        if (s.compare(i, n, word) != 0) return fail("bad literal");
        i += n;
        return true;
    }
    // Appends the decoded text to *out, so callers pass an empty string.
    bool str(std::string* out) {
        if (i >= s.size() || s[i] != '"') return fail("expected string");
        ++i;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (i >= s.size()) return fail("bad escape");
            char e = s[i++];
            switch (e) {
                case 'n': out->push_back('\n'); break;
                case 't': out->push_back('\t'); break;
                case 'r': out->push_back('\r'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'u': {
                    if (i + 4 > s.size()) return fail("bad \\u");
                    unsigned v = static_cast<unsigned>(strtoul(s.substr(i, 4).c_str(), nullptr, 16));
                    i += 4;
                    // The helpers write Latin-1 text: keep code points below 256 as one byte.
                    if (v < 0x100) {
                        out->push_back(static_cast<char>(v));
                    } else if (v < 0x800) {
                        // Two-byte UTF-8: 0x142 gives 0xC0 | 5 = 0xC5, then 0x80 | 2 = 0x82.
                        out->push_back(static_cast<char>(0xC0 | (v >> 6)));
                        out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
                    } else {
                        // Three-byte UTF-8: 0x20AC gives 0xE2, 0x82, 0xAC.
                        out->push_back(static_cast<char>(0xE0 | (v >> 12)));
                        out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
                        out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
                    }
                    break;
                }
                // Covers the quote, the backslash and the slash, which stand for themselves; an
                // unknown escape also yields its own character.
                default: out->push_back(e);
            }
        }
        if (i >= s.size()) return fail("unterminated string");
        ++i;
        return true;
    }
    // The first character after white space selects the kind of value, and nested values recurse.
    // The type is set before the content is read, so after a failure *v may be partly filled.
    bool value(Json* v) {
        ws();
        if (i >= s.size()) return fail("unexpected end");
        char c = s[i];
        if (c == '{') {
            v->type = Json::Object;
            ++i;
            ws();
            // An empty object must be caught before the loop, which insists on a key. For the same
            // reason a trailing comma is refused: {"a":1,} fails with "expected string at 7".
            if (i < s.size() && s[i] == '}') return ++i, true;
            for (;;) {
                ws();
                std::string key;
                if (!str(&key)) return false;
                ws();
                if (i >= s.size() || s[i] != ':') return fail("expected :");
                ++i;
                Json member;
                if (!value(&member)) return false;
                // Duplicate keys are all kept in text order; a lookup by name finds the first.
                v->members.emplace_back(std::move(key), std::move(member));
                ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == '}') return ++i, true;
                return fail("expected , or }");
            }
        }
        if (c == '[') {
            v->type = Json::Array;
            ++i;
            ws();
            if (i < s.size() && s[i] == ']') return ++i, true;
            for (;;) {
                Json item;
                if (!value(&item)) return false;
                v->items.push_back(std::move(item));
                ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == ']') return ++i, true;
                return fail("expected , or ]");
            }
        }
        if (c == '"') {
            v->type = Json::String;
            return str(&v->text);
        }
        if (c == 't') { v->type = Json::Bool; v->boolean = true; return lit("true"); }
        if (c == 'f') { v->type = Json::Bool; v->boolean = false; return lit("false"); }
        if (c == 'n') { v->type = Json::Null; return lit("null"); }
        char* end = nullptr;
        // strtod stops at the first character it cannot use, and not moving at all means there was
        // no number. For "3x" it leaves the x for the caller to refuse.
        v->number = strtod(s.c_str() + i, &end);
        if (end == s.c_str() + i) return fail("bad value");
        v->type = Json::Number;
        i = static_cast<size_t>(end - s.c_str());
        return true;
    }
};

}  // namespace

const Json& Json::operator[](const std::string& key) const {
    for (const auto& m : members)
        if (m.first == key) return m.second;
    return kNull;
}

const Json& Json::operator[](size_t index) const {
    return index < items.size() ? items[index] : kNull;
}

// Tells a missing key from one whose value is null, which operator[] reports alike.
bool Json::has(const std::string& key) const {
    for (const auto& m : members)
        if (m.first == key) return true;
    return false;
}

// Clears *out first, because the reader only appends to strings and lists. White space may follow
// the value but nothing else: "1 2" fails with "trailing text at 2". *error is written only on
// failure.
bool ParseJson(const std::string& in, Json* out, std::string* error) {
    JsonReader r(in);
    *out = Json();
    bool ok = r.value(out);
    if (ok) {
        r.ws();
        if (r.i != in.size()) ok = r.fail("trailing text");
    }
    if (!ok && error) *error = r.err;
    return ok;
}

// Lines that do not parse are skipped, so a last record cut off in mid-object while the helper is
// still writing is left out until a later read finds it whole.
std::vector<Json> ParseJsonLines(const std::string& text) {
    std::vector<Json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Json v;
        if (ParseJson(line, &v)) out.push_back(std::move(v));
    }
    return out;
}

// ------------------------------------------------------------------ processes

int64_t NowUs() {
    // The monotonic clock does not jump when the wall time is set, which the deadlines here rely
    // on. 12 s and 345678901 ns become 12345678.
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

Script::~Script() { Kill(); }

bool Script::Start(const std::string& script, const std::vector<std::string>& args,
                   std::string* error) {
    int out[2];
    if (pipe(out) != 0) {
        if (error) *error = "pipe failed";
        return false;
    }
    // -u turns off Python's output buffering; otherwise the start line could sit in the helper
    // while we wait for it.
    std::vector<std::string> argv = {"python3", "-u", script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        if (error) *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        execvp("python3", cargv.data());
        // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process. The pipe then closes, and the parent reports a missing start
        // line.
        _exit(127);
    }
    // While the parent held its own write end, read() would never report end of file for a child
    // that died early.
    close(out[1]);
    pid_ = pid;
    ended_ = false;
    // The first line tells the ports; a loaded machine may take a while to start Python.
    std::string line;
    int64_t deadline = NowUs() + 30000000;
    while (line.find('\n') == std::string::npos) {
        // Each poll gets only the time that is left, so a line arriving in pieces cannot stretch
        // the wait beyond 30 s.
        int left = static_cast<int>((deadline - NowUs()) / 1000);
        if (left <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);  // nothing more is written to standard output
    // Without a newline find() gives npos and the whole text stays, to be shown in the error
    // message.
    line = line.substr(0, line.find('\n'));
    std::string perr;
    if (!ParseJson(line, &hello_, &perr)) {
        if (error) *error = "no start line from " + script + ": '" + line + "' " + perr;
        Kill();
        return false;
    }
    return true;
}

bool Script::Running() { return ExitCode() == -1 && pid_ > 0; }

// Polls without blocking and reaps the child once it has ended. The stored status must be tried
// first, since a reaped PID cannot be waited for again. Death by signal n gives 128 + n, so
// SIGKILL gives 137; -2 means nothing was started.
int Script::ExitCode() {
    if (ended_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    if (pid_ <= 0) return -2;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        ended_ = true;
        status_ = st;
        return ExitCode();
    }
    return -1;
}

// When idle is given it replaces the sleep, so it has to pause by itself or the loop spins. A
// time-out returns -1 even though the kill records a status, which a later ExitCode() reports.
int Script::Wait(int timeoutMs, const std::function<void()>& idle) {
    int64_t deadline = NowUs() + static_cast<int64_t>(timeoutMs) * 1000;
    while (NowUs() < deadline) {
        int c = ExitCode();
        if (c != -1) return c;
        if (idle)
            idle();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Kill();
    return -1;
}

void Script::Kill() {
    // Once the child is reaped its PID may belong to another process, so no signal is sent after
    // that. This also makes repeated calls harmless.
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        ended_ = true;
        status_ = st;
    }
}

bool Peer::Launch(const std::string& scenario, const std::vector<std::string>& opts,
                  int clientPort, bool withAlt, int timeoutS, std::string* error,
                  const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--bind", "main=127.0.0.2", "--log", logPath_,
                                     "--timeout", std::to_string(timeoutS)};
    // "@/tmp/s.json" becomes --script /tmp/s.json; other names go to --scenario.
    if (!scenario.empty() && scenario[0] == '@') {
        args.push_back("--script");
        args.push_back(scenario.substr(1));
    } else {
        args.push_back("--scenario");
        args.push_back(scenario);
    }
    if (withAlt) {
        args.push_back("--bind");
        args.push_back("alt=127.0.0.3");
    }
    if (clientPort > 0) {
        args.push_back("--client");
        args.push_back("127.0.0.1:" + std::to_string(clientPort));
    }
    for (const auto& o : opts) {
        args.push_back("-o");
        args.push_back(o);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return Start(zvtest::SourcePath("tests/engine/iax2/iax_peer.py"), args, error);
}

// An unknown socket name gives 0.
int Peer::port(const std::string& sock) const {
    return static_cast<int>(Hello()["ports"][sock].num());
}

std::string Peer::host(const std::string& sock) const {
    std::string a = Hello()["addrs"][sock].str();
    return a.substr(0, a.rfind(':'));
}

std::string Peer::hostport(const std::string& sock) const {
    return Hello()["addrs"][sock].str();
}

std::vector<Json> Peer::Log() const { return ParseJsonLines(zvtest::ReadFile(logPath_)); }

std::vector<Json> Peer::Frames(const std::string& dir, const std::string& type,
                               const std::string& sub) const {
    std::vector<Json> out;
    // Records without a "dir" field compare as an empty string, so asking for "rx" or "tx" leaves
    // them out.
    for (auto& r : Log()) {
        if (r["dir"].str() != dir) continue;
        if (!type.empty() && r["type"].str() != type) continue;
        if (!sub.empty() && r["sub"].str() != sub) continue;
        out.push_back(r);
    }
    return out;
}

Json Peer::End() const {
    for (auto& r : Log())
        if (r["ev"].str() == "end") return r;
    return Json();
}

std::vector<Json> Peer::Records(const std::string& ev) const {
    std::vector<Json> out;
    for (auto& r : Log())
        if (r["ev"].str() == ev) out.push_back(r);
    return out;
}

std::string Peer::Dump() const {
    std::string text = zvtest::ReadFile(logPath_);
    // keep failure output readable: voice lines are many and alike
    std::istringstream in(text);
    std::string line, out;
    int voice = 0;
    while (std::getline(in, line)) {
        // Matches the raw text, so it depends on the helper writing a colon and one space here.
        if (line.find("\"kind\": \"mini\"") != std::string::npos) {
            ++voice;
            continue;
        }
        out += line + "\n";
    }
    return out + "(" + std::to_string(voice) + " mini frames not shown)\n";
}

bool Relay::Launch(const std::string& upstream, const std::vector<std::string>& args,
                   std::string* error) {
    std::vector<std::string> a = {"--upstream", upstream, "--log", logPath_};
    a.insert(a.end(), args.begin(), args.end());
    return Start(zvtest::SourcePath("tests/engine/iax2/udp_relay.py"), a, error);
}

std::vector<Json> Relay::Log() const { return ParseJsonLines(zvtest::ReadFile(logPath_)); }

// ------------------------------------------------------------------ events

namespace {
std::string Text(const char* s) { return s ? s : ""; }
}  // namespace

// Copies what the tests need out of each record before releasing it, then stores the copy and only
// then calls on_event, which thus sees the event already in the list.
int EventPump::Pass() {
    int n = 0;
    while (iax_event_record* e = iax_event_get()) {
        Ev ev;
        ev.kind = e->etype;
        ev.subclass = e->subclass;
        ev.ts = e->ts;
        ev.code = e->code;
        // Only the pointer is copied and no hold is taken, so it is good for comparing; reading
        // through it needs a session the test holds.
        ev.session = e->session;
        // The explicit length keeps zero bytes inside the payload.
        if (e->data && e->datalen > 0)
            ev.data.assign(reinterpret_cast<const char*>(e->data), static_cast<size_t>(e->datalen));
        ev.format = e->ies.format;
        ev.capability = e->ies.capability;
        ev.msgcount = e->ies.msgcount;
        ev.refresh = e->ies.refresh;
        ev.cause = Text(e->ies.cause);
        ev.username = Text(e->ies.username);
        ev.calling_number = Text(e->ies.calling_number);
        ev.calling_name = Text(e->ies.calling_name);
        ev.called_number = Text(e->ies.called_number);
        ev.at_us = NowUs();
        iax_event_release(e);
        events.push_back(ev);
        if (on_event) on_event(events.back());
        if (++n > 100000) break;  // a layer that never runs dry must not hang the test
    }
    return n;
}

void EventPump::RunFor(int ms) {
    int64_t end = NowUs() + static_cast<int64_t>(ms) * 1000;
    while (NowUs() < end) {
        Pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Starts with the events already collected, so one that came before the call matches at once, and
// a repeated wait finds the same event again. The check comes before the deadline test, so events
// from the last pass still count.
const Ev* EventPump::WaitFor(const std::function<bool(const Ev&)>& pred, int timeoutMs) {
    size_t seen = 0;
    int64_t end = NowUs() + static_cast<int64_t>(timeoutMs) * 1000;
    for (;;) {
        for (; seen < events.size(); ++seen)
            if (pred(events[seen])) return &events[seen];
        if (NowUs() >= end) return nullptr;
        if (Pass() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

const Ev* EventPump::WaitKind(int kind, int timeoutMs, iax_session_record* session) {
    return WaitFor([&](const Ev& e) {
        return e.kind == kind && (session == nullptr || e.session == session);
    }, timeoutMs);
}

// Pumping while waiting lets the layer go on with its side of the call, which the peer's scenario
// may need to finish.
int EventPump::WaitScript(Script& script, int timeoutMs) {
    return script.Wait(timeoutMs, [this] {
        Pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
}

std::vector<int> EventPump::Kinds(bool withVoice) const {
    std::vector<int> out;
    for (auto& e : events)
        if (withVoice || (e.kind != iax_ev_voice && e.kind != iax_ev_cng)) out.push_back(e.kind);
    return out;
}

std::vector<Ev> EventPump::OfKind(int kind) const {
    std::vector<Ev> out;
    for (auto& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::string EventPump::Describe() const {
    std::string s = "events:";
    for (auto& e : events) s += " " + std::to_string(e.kind);
    return s;
}

std::string PeerOf(const iax_session_record* s) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &s->peeraddr.sin_addr, buf, sizeof buf);
    // The port is stored in network byte order: bytes 0x11 0xD9 read as 4569.
    return std::string(buf) + ":" + std::to_string(ntohs(s->peeraddr.sin_port));
}

}  // namespace iaxpeer
