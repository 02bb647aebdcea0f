// Test side of the scripted IAX2 peer (iax_peer.py) and the impairment relay
// (udp_relay.py): starting and stopping them by PID, reading their JSON logs,
// and pumping the IAX2 layer's events while they run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct iax_session_record;
struct iax_event_record;

namespace iaxpeer {

// A small JSON value, enough for the helpers' log lines.
struct Json {
    enum Type { Null, Bool, Number, String, Array, Object };
    Type type = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json& operator[](const std::string& key) const;  // Null when missing
    const Json& operator[](size_t index) const;
    bool has(const std::string& key) const;
    bool isNull() const { return type == Null; }
    long long num() const { return static_cast<long long>(number); }
    const std::string& str() const { return text; }
    bool truthy() const { return type == Bool ? boolean : type != Null; }
    size_t size() const { return type == Array ? items.size() : members.size(); }
};

bool ParseJson(const std::string& in, Json* out, std::string* error = nullptr);
std::vector<Json> ParseJsonLines(const std::string& text);

// A helper script run by python3; killed by its PID when the test ends early.
class Script {
public:
    Script() = default;
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // Starts python3 <script> <args...> and reads its first output line (JSON).
    bool Start(const std::string& script, const std::vector<std::string>& args,
               std::string* error);
    const Json& Hello() const { return hello_; }
    bool Running();
    // Exit code once ended; -1 while running.
    int ExitCode();
    // Waits up to timeoutMs (running `idle` between checks); kills it on time-out.
    int Wait(int timeoutMs, const std::function<void()>& idle = nullptr);
    void Kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool ended_ = false;
    Json hello_;
};

// The scripted peer. Opts are "key=value" pairs handed over with -o; a
// scenario "@FILE" runs the JSON steps of FILE instead of a named scenario.
class Peer : public Script {
public:
    explicit Peer(std::string logPath) : logPath_(std::move(logPath)) {}
    bool Launch(const std::string& scenario, const std::vector<std::string>& opts,
                int clientPort = 0, bool withAlt = false, int timeoutS = 30,
                std::string* error = nullptr, const std::vector<std::string>& extra = {});
    int port(const std::string& sock = "main") const;
    std::string host(const std::string& sock = "main") const;
    std::string hostport(const std::string& sock = "main") const;
    std::vector<Json> Log() const;
    // Frames of the log: dir "rx"/"tx", type e.g. "IAX", sub e.g. "REGREQ" ("" = any).
    std::vector<Json> Frames(const std::string& dir, const std::string& type = "",
                             const std::string& sub = "") const;
    // The closing record {"ev":"end","ok":...}; Null while it has not ended.
    Json End() const;
    std::vector<Json> Records(const std::string& ev) const;
    // Log text for failure messages.
    std::string Dump() const;

private:
    std::string logPath_;
};

class Relay : public Script {
public:
    explicit Relay(std::string logPath) : logPath_(std::move(logPath)) {}
    bool Launch(const std::string& upstream, const std::vector<std::string>& args,
                std::string* error = nullptr);
    int port() const { return static_cast<int>(Hello()["port"].num()); }
    std::vector<Json> Log() const;

private:
    std::string logPath_;
};

// One layer event, copied before the record is released.
struct Ev {
    int kind = -1;
    int subclass = 0;
    uint32_t ts = 0;
    int code = 0;
    iax_session_record* session = nullptr;
    std::string data;
    unsigned int format = 0;
    unsigned int capability = 0;
    int msgcount = -1;
    int refresh = 0;
    std::string cause, username, calling_number, calling_name, called_number;
    int64_t at_us = 0;  // when it came out of iax_event_get
};

// Drives iax_event_get() the way the engine's processing thread does and
// keeps every event it returned.
class EventPump {
public:
    // One pass: take events until none is due. Returns how many came.
    int Pass();
    void RunFor(int ms);
    // Pumps until an event satisfying pred arrives; the pointer stays valid.
    const Ev* WaitFor(const std::function<bool(const Ev&)>& pred, int timeoutMs);
    const Ev* WaitKind(int kind, int timeoutMs, iax_session_record* session = nullptr);
    // Pumps until the script has ended (at most timeoutMs); its exit code.
    int WaitScript(Script& script, int timeoutMs);
    std::vector<int> Kinds(bool withVoice = false) const;
    std::vector<Ev> OfKind(int kind) const;
    std::string Describe() const;
    std::deque<Ev> events;  // references stay valid while events are added
    std::function<void(const Ev&)> on_event;
};

// Address text "a.b.c.d:port" of a session's peer.
std::string PeerOf(const iax_session_record* s);

int64_t NowUs();

}  // namespace iaxpeer
