// Two engine_driver processes in a call on loopback, sharing one private
// JACK server (each process has its own microphone file and speaker WAV
// through the ALSA file plugin; the server only paces them).
#pragma once

#include "tests/engine/audio/VirtualAudio.h"
#include "tests/engine/client/call_support.h"
#include "tests/support/TestSupport.h"

#include <string>
#include <vector>

namespace zvcall {

struct End {
    std::string name;           // "a" or "b"
    std::string mic, speaker;   // raw stereo input, WAV output
    Process proc;

    std::vector<short> Heard() const { return zvtest::ReadWav(speaker).Channel(0); }
};

class CallRig {
public:
    explicit CallRig(const std::string& dir) : dir_(dir), audio_(dir) {
        a.name = "a";
        b.name = "b";
        for (End* e : {&a, &b}) {
            e->mic = dir + "/" + e->name + "_mic.raw";
            e->speaker = dir + "/" + e->name + "_speaker.wav";
            zvtest::WriteFile(e->mic, "");
        }
    }

    bool StartAudio() { return audio_.Start(120); }
    zvtest::VirtualAudio& audio() { return audio_; }

    // The microphone file: mono samples at the stream's rate, written to both
    // channels (the driver opens a stereo duplex stream first).
    static void WriteMic(const End& e, const std::vector<short>& mono) {
        std::string data;
        data.reserve(mono.size() * 4);
        for (short s : mono) {
            data.append(reinterpret_cast<const char*>(&s), 2);
            data.append(reinterpret_cast<const char*>(&s), 2);
        }
        zvtest::WriteFile(e.mic, data);
    }

    std::vector<std::string> EnvFor(const End& e) const {
        std::vector<std::string> env;
        for (const std::string& v : audio_.Env()) {
            if (v.rfind("VAUDIO_", 0) == 0) continue;
            env.push_back(v);
        }
        env.push_back("VAUDIO_CAPTURE_RAW=" + e.mic);
        env.push_back("VAUDIO_PLAYBACK_WAV=" + e.speaker);
        return env;
    }

    // Starts b answering on a free port, then a dialling it. Extra arguments
    // per end. False when either fails to come up.
    bool Call(const std::vector<std::string>& args_a, const std::vector<std::string>& args_b,
              const std::vector<std::string>& env_b_extra = {}) {
        const std::string driver = zvtest::BinaryPath("tests/engine_driver");
        std::vector<std::string> argv_b = {driver, "--answer", "--port", std::to_string(FreePort())};
        argv_b.insert(argv_b.end(), args_b.begin(), args_b.end());
        std::vector<std::string> env_b = EnvFor(b);
        env_b.insert(env_b.end(), env_b_extra.begin(), env_b_extra.end());
        if (!b.proc.Start(argv_b, env_b, dir_ + "/b.out", dir_ + "/b.err")) return false;
        const std::string port = b.proc.WaitLine("PORT ", 30);
        if (port == "\x01") return false;
        std::vector<std::string> argv_a = {driver, "--port", std::to_string(FreePort()), "--dial",
                                           "127.0.0.1:" + port + "/200"};
        argv_a.insert(argv_a.end(), args_a.begin(), args_a.end());
        return a.proc.Start(argv_a, EnvFor(a), dir_ + "/a.out", dir_ + "/a.err");
    }

    // Both ends' exit within the time-out.
    bool Finish(double timeout_s) {
        const bool ok_a = a.proc.Wait(timeout_s);
        const bool ok_b = b.proc.Wait(timeout_s);
        return ok_a && ok_b;
    }

    // Text for a failure message: the tail of both ends' output.
    std::string Tails() const {
        std::string s;
        for (const End* e : {&a, &b}) {
            std::string out = e->proc.Out();
            if (out.size() > 3000) out = out.substr(out.size() - 3000);
            s += "--- " + e->name + " stdout (tail):\n" + out + "\n";
        }
        return s;
    }

    End a, b;

private:
    std::string dir_;
    zvtest::VirtualAudio audio_;
};

}  // namespace zvcall
