// engine_driver: a command-line phone on the voice engine alone.
//
//   engine_driver [--rate 8000|16000] [--format gsm|ulaw|alaw|speex]
//                 [--audio-mode N] [--input NAME] [--output NAME]
//                 [--register user:secret@host[:port]] [--dial DIALSTRING]
//                 [--answer | --reject] [--dtmf DIGITS] [--tone HZ]
//                 [--hangup-after S] [--duration S] [--port N]
//                 [--filters N]
//
// --filters sets the microphone preprocessor's filter bits (0: the signal
// passes unchanged). The program ends when its call has ended, or after
// --duration seconds.
//
// Every engine event is printed as one line on standard output, e.g.
//   STATE handle=65536 state=0x32 format=512 remote=100 remote_name=... local=...
//   TEXT subtype=1 Call 0 answered
//   REG id=1 reply=18 msgcount=-1
// plus "PORT n" once the engine is up. Lines are flushed at once.
#include "engine/audio/voip_audio_driver.h"
#include "engine/audio/voip_preprocessor.h"
#include "engine/client/voip.h"
#include "engine/iax2/iax_session.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    int rate = 8000;
    int format = VOIP_FORMAT_GSM;
    int audioMode = 1;
    std::string input, output, reg, dial, dtmf;
    bool answer = false, reject = false;
    double toneHz = 0;
    double hangupAfter = -1;
    double duration = 10;
    int port = 0;
    int filters = -1;
};

std::mutex gPrint;
std::atomic<int> gCompleteHandle{-1};
std::atomic<int> gRingingHandle{-1};
std::atomic<bool> gEnded{false};

void Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* fmt, ...) {
    std::lock_guard<std::mutex> lock(gPrint);
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    fflush(stdout);
}

int OnEvent(voip_event_record* e) {
    switch (e->type) {
    case VOIP_EVENT_TEXT:
        Print("TEXT subtype=%d %s\n", e->ev.text.subtype, e->ev.text.message);
        break;
    case VOIP_EVENT_LEVELS:
        Print("LEVELS in=%.1f out=%.1f\n", e->ev.levels.input, e->ev.levels.output);
        break;
    case VOIP_EVENT_STATE: {
        const auto& s = e->ev.state;
        Print("STATE handle=%d state=0x%x format=%d remote=%s remote_name=%s local=%s\n",
              s.call_handle, s.state, s.format, s.remote, s.remote_name, s.local);
        if (s.state & STATE_COMPLETE) gCompleteHandle = s.call_handle;
        if ((s.state & STATE_RINGING) && !(s.state & STATE_OUTGOING)) gRingingHandle = s.call_handle;
        if (s.state == 0) gEnded = true;
        break;
    }
    case VOIP_EVENT_NETSTAT: {
        const auto& n = e->ev.netstat;
        Print("NETSTAT handle=%d rtt=%d jitter=%d delay=%d dropped=%d ooo=%d\n", n.call_handle,
              n.rtt, n.local.jitter, n.local.delay, n.local.dropped, n.local.ooo);
        break;
    }
    case VOIP_EVENT_URL:
        Print("URL handle=%d %s\n", e->ev.url.call_handle, e->ev.url.url);
        break;
    case VOIP_EVENT_REGISTRATION:
        Print("REG id=%d reply=%d msgcount=%d\n", e->ev.reg.id, e->ev.reg.reply, e->ev.reg.msgcount);
        break;
    case VOIP_EVENT_ERROR:
        Print("ERROR type=%d code=%d system=%d %s\n", e->ev.error.error_type, e->ev.error.error_code,
              e->ev.error.is_system, e->ev.error.message ? e->ev.error.message : "");
        break;
    default:
        Print("EVENT type=%d\n", e->type);
    }
    return VOIP_EVENT_HANDLED;
}

int FormatByName(const std::string& n) {
    if (n == "gsm") return VOIP_FORMAT_GSM;
    if (n == "ulaw") return VOIP_FORMAT_ULAW;
    if (n == "alaw") return VOIP_FORMAT_ALAW;
    if (n == "speex") return VOIP_FORMAT_SPEEX;
    fprintf(stderr, "unknown format %s\n", n.c_str());
    exit(2);
}

// Device id whose name contains the text (-1 when none).
int FindDevice(const std::string& text, int capability) {
    voip_audio_device_entry* entries = nullptr;
    int count = 0, in = -1, out = -1, ring = -1;
    voip_audio_devices_list(&entries, &count, &in, &out, &ring);
    for (int i = 0; i < count; ++i) {
        Print("DEVICE id=%d caps=0x%x %s\n", entries[i].device_id, entries[i].capabilities,
              entries[i].name);
    }
    for (int i = 0; i < count; ++i) {
        if ((entries[i].capabilities & capability) && strstr(entries[i].name, text.c_str()))
            return entries[i].device_id;
    }
    return -1;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--rate") o.rate = atoi(next().c_str());
        else if (a == "--format") o.format = FormatByName(next());
        else if (a == "--audio-mode") o.audioMode = atoi(next().c_str());
        else if (a == "--input") o.input = next();
        else if (a == "--output") o.output = next();
        else if (a == "--register") o.reg = next();
        else if (a == "--dial") o.dial = next();
        else if (a == "--answer") o.answer = true;
        else if (a == "--reject") o.reject = true;
        else if (a == "--dtmf") o.dtmf = next();
        else if (a == "--tone") o.toneHz = atof(next().c_str());
        else if (a == "--hangup-after") o.hangupAfter = atof(next().c_str());
        else if (a == "--duration") o.duration = atof(next().c_str());
        else if (a == "--port") o.port = atoi(next().c_str());
        else if (a == "--filters") o.filters = atoi(next().c_str());
        else {
            fprintf(stderr, "unknown argument %s\n", a.c_str());
            exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = Parse(argc, argv);
    voip_audio_rate = o.rate;
    voip_accept_direct_calls = 1;  // two drivers call each other without a server
    if (o.port > 0 || getenv("ENGINE_DRIVER_ANY_PORT")) iax_socket_init(o.port);
    if (voip_engine_init(o.audioMode, 4) != 0) {
        Print("INIT failed\n");
        return 1;
    }
    Print("PORT %d\n", iax_get_port());
    voip_formats_set(o.format, o.format);
    if (o.filters >= 0) voip_preprocessor_flags_set(o.filters);
    voip_callerid_set("driver", "100");
    voip_event_callback_set(&OnEvent);
    if (!o.input.empty() || !o.output.empty()) {
        int in = FindDevice(o.input, VOIP_AUDIO_CAP_INPUT);
        int out = FindDevice(o.output, VOIP_AUDIO_CAP_OUTPUT);
        Print("CHOOSE in=%d out=%d result=%d\n", in, out, voip_audio_devices_choose(in, out, out));
    }
    if (voip_thread_start() != 0) {
        Print("THREAD failed\n");
        return 1;
    }

    if (!o.reg.empty()) {
        // user:secret@host[:port]
        std::string user, secret, host = o.reg;
        size_t at = o.reg.rfind('@');
        if (at != std::string::npos) {
            std::string cred = o.reg.substr(0, at);
            host = o.reg.substr(at + 1);
            size_t colon = cred.find(':');
            user = cred.substr(0, colon);
            if (colon != std::string::npos) secret = cred.substr(colon + 1);
        }
        Print("REGISTER id=%d\n", voip_registration_create(user.c_str(), secret.c_str(), host.c_str()));
    }
    if (!o.dial.empty()) Print("DIAL handle=%d\n", voip_call_dial(o.dial.c_str(), "drv", 3));

    std::vector<short> tone;
    if (o.toneHz > 0) {
        tone.resize(static_cast<size_t>(o.rate / 2));
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<short>(8000 * std::sin(2 * M_PI * o.toneHz * static_cast<double>(i) / o.rate));
    }

    auto start = std::chrono::steady_clock::now();
    auto completeAt = start;
    bool complete = false, dtmfSent = false, hungUp = false, tonePlayed = false;
    for (;;) {
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > o.duration) break;
        int ringing = gRingingHandle.exchange(-1);
        if (ringing >= 0) {
            if (o.reject) voip_call_reject(ringing);
            else if (o.answer) voip_answer_call(ringing);
        }
        if (!complete && gCompleteHandle.load() >= 0) {
            complete = true;
            completeAt = std::chrono::steady_clock::now();
        }
        if (complete) {
            double inCall = std::chrono::duration<double>(std::chrono::steady_clock::now() - completeAt).count();
            if (!dtmfSent && !o.dtmf.empty() && inCall > 0.5) {
                for (char d : o.dtmf) voip_dtmf_send(d);
                dtmfSent = true;
            }
            if (!tonePlayed && !tone.empty() && inCall > 0.2) {
                voip_sound_record s;
                memset(&s, 0, sizeof s);
                s.samples = tone.data();
                s.length = static_cast<int>(tone.size());
                Print("TONE id=%d\n", voip_sound_play(&s, VOIP_SOUND_CHANNEL_MAIN));
                tonePlayed = true;
            }
            if (!hungUp && o.hangupAfter >= 0 && inCall > o.hangupAfter) {
                voip_call_hangup_selected();
                hungUp = true;
            }
        }
        if (gEnded.load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    voip_thread_stop();
    voip_engine_shutdown();
    Print("DONE\n");
    return 0;
}
