// The phone's hardware stand-in with the analog path, its volume and the
// microphone going to the DSP manager, as on the phone (the earpiece plays what
// the line receives).
#pragma once

#include "drivers/real_hardware.h"
#include "support/fake_hardware.h"

namespace e2e {

class DspPathHardware : public qdtest::FakeHardware {
public:
    void CodecSelect(int codec) override {
        qdtest::FakeHardware::CodecSelect(codec);
        TRealHardware::instance()->CodecSelect(codec);
    }
    void CodecVolume(int32_t path, int32_t volume) override {
        qdtest::FakeHardware::CodecVolume(path, volume);
        TRealHardware::instance()->CodecVolume(path, volume);
    }
    void SetMicOn(bool on) override {
        qdtest::FakeHardware::SetMicOn(on);
        TRealHardware::instance()->SetMicOn(on);
    }
};

} // namespace e2e
