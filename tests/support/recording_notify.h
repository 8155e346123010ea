// What a stream's receiver reported: digits and stream changes, each in order and
// all together as text ("dtmf 5", "on", "off").
#pragma once

#include "rtp/rtp_notify.h"

#include <string>
#include <vector>

namespace qdtest {

class RecordingNotify : public RTP_Notify {
public:
    void OnDtmf(int digit) override {
        digits.push_back(digit);
        seen.push_back("dtmf " + std::to_string(digit));
    }
    void OnRtpStream(bool on) override {
        streams.push_back(on);
        seen.push_back(on ? "on" : "off");
    }
    std::vector<int> digits;
    std::vector<bool> streams;
    std::vector<std::string> seen;
};

} // namespace qdtest
