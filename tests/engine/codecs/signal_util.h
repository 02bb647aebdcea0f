// Speech fixtures and signal measures shared by the codec and preprocessor
// tests. The fixtures are espeak-ng speech ("Zorvelin calls sound clear. The
// quick brown fox jumps over the lazy dog."), resampled by sox to 16-bit mono
// raw at 8000 and 16000 Hz.
#pragma once

#include "tests/support/TestSupport.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sigutil {

inline std::vector<short> LoadSpeech(int rate) {
    std::string path = zvtest::SourcePath(rate == 16000 ? "tests/engine/codecs/data/speech16k.raw"
                                                        : "tests/engine/codecs/data/speech8k.raw");
    std::string bytes = zvtest::ReadFile(path);
    std::vector<short> s(bytes.size() / 2);
    if (!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

inline double Energy(const short* s, size_t n) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) e += double(s[i]) * s[i];
    return e;
}

// SNR in dB of test against ref, test delayed by lag samples.
inline double SnrDb(const std::vector<short>& ref, const std::vector<short>& test, int lag = 0) {
    double sig = 0, err = 0;
    for (size_t i = 0; i < ref.size() && i + lag < test.size(); ++i) {
        double d = double(test[i + lag]) - ref[i];
        sig += double(ref[i]) * ref[i];
        err += d * d;
    }
    return err == 0 ? 200.0 : 10 * std::log10(sig / err);
}

// Normalised cross-correlation of ref with test delayed by lag.
inline double Correlation(const std::vector<short>& ref, const std::vector<short>& test, int lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < ref.size() && i + lag < test.size(); ++i) {
        double x = ref[i], y = test[i + lag];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return (xx == 0 || yy == 0) ? 0 : xy / std::sqrt(xx * yy);
}

struct Alignment {
    int lag = 0;
    double correlation = 0;
};

// The codec delay (0..maxLag) with the highest correlation.
inline Alignment BestAlignment(const std::vector<short>& ref, const std::vector<short>& test,
                               int maxLag) {
    Alignment best;
    best.correlation = -2;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double c = Correlation(ref, test, lag);
        if (c > best.correlation) best = {lag, c};
    }
    return best;
}

}  // namespace sigutil
