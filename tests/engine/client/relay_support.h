// Helpers of the calls through the relay (tests/engine/iax2/udp_relay.py):
// the fields of its JSON log, the voice each sender put on the wire (its log
// with --log-payload), and calls placed again when a sender's sound device
// gave it too little of its sentence.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zvcall {

// A number in one of the relay's JSON lines; -1 when the key is not there.
double JsonNumber(const std::string& line, const std::string& key);
// A string in one of them; empty when the key is not there.
std::string JsonString(const std::string& line, const std::string& key);

// What one direction's sender sent ("c2s": the caller, "s2c": the one who
// answered), decoded in stream order and placed by its timestamps (8 kHz):
// the reference for what the far end may play, apart from what the sender's
// microphone gave it. Empty when the format has no decoder.
std::vector<short> SentAudio(const std::string& relay_log, int format, const std::string& dir = "c2s");

// Share of the sentence's speaking 200 ms segments found in what was sent
// (correlation 0.5, the sentence up to 6 s ahead of it).
double SpokenShare(const std::vector<short>& sentence, const std::vector<short>& sent, int rate);

// The virtual sound card under a loaded machine's JACK xruns at times gives
// a sender's microphone a digital silence (PortAudio fills a duplex stream's
// input with zeros when the capture falls behind) and then the microphone
// file from where it stopped: the sentence reaches the sender late, in part
// or not at all. Such a call says nothing about the path. `call` places one
// call and returns the least share of its sentence a sender sent; a call
// below `min_spoken` is placed again, up to `calls` in all. Returns the last
// call's share (a failure of the test when even that one is below).
double PlaceUntilSpoken(const std::function<double()>& call, double min_spoken, int calls = 3);

}  // namespace zvcall
