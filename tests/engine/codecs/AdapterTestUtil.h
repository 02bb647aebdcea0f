// Codec adapters owned by the tests.
#pragma once

#include "engine/codecs/codec_adapter.h"
#include "tests/support/TestSupport.h"

#include <memory>

namespace zvtest {

struct AdapterDeleter {
    void operator()(voip_codec_adapter* c) const { codec_adapter_destroy(c); }
};
using Adapter = std::unique_ptr<voip_codec_adapter, AdapterDeleter>;

// An adapter of the format; Speex prints its configuration, kept out of the test log.
inline Adapter MakeAdapter(int format, int rate = 8000) {
    Adapter a;
    CaptureStdout([&] { a.reset(format == 512 ? codec_adapter_speex_new(rate) : codec_adapter_create(format)); });
    return a;
}

}  // namespace zvtest
