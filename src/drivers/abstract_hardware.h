// The hardware object: the keypad, LED and audio devices of the phone, the hook
// state, the volumes of the analog codec paths and the kind of the last reset.
#pragma once

#include "core/qd_monitor.h"

#include <cstdint>

class TAbstractHardware : public QD::Monitor {
public:
    // Analog codec paths.
    enum CodecPath : int32_t {
        CODEC_HANDSET = 0,
        CODEC_HEADSET = 1,
        CODEC_SPEAKER = 2,
        CODEC_RINGER = 3,
        CODEC_PATHS = 4,
    };

    // The process-wide hardware object, created on first use, or the one installed
    // in its place.
    static TAbstractHardware* instance();
    // Installs another hardware object in place of the process-wide one (not owned;
    // null goes back to it) and returns the one installed before, or null. Tests
    // use it to watch what the audio code asks of the hardware.
    static TAbstractHardware* install(TAbstractHardware* hardware);

    TAbstractHardware();
    virtual ~TAbstractHardware();

    // Opens the keypad, LED and audio devices; true when all three opened. A device
    // that cannot be opened is logged and left closed.
    virtual bool Initialize();
    // Closes whatever Initialize opened.
    virtual void Shutdown();
    bool IsInitialized();

    // The hook entry "kv/hook" under "/proc/sys/dev"; 1 when it cannot be read.
    virtual int32_t GetHookState();

    // Sets the volume of an analog codec path; an unknown path is logged and ignored.
    virtual void CodecVolume(int32_t path, int32_t volume);
    // The volume last set on a path; -1 for an unknown path or one never set.
    int32_t GetCodecVolume(int32_t path);

    // Whether a headset is attached; the phone's hardware has no headset detection
    // and always answers false.
    virtual bool IsHeadsetOn();

    // True on the first run of the program after the phone was powered on, false
    // after a restart of the program. Decided once per process.
    virtual bool IsPowerOnReset();

private:
    int keypad_fd_, leds_fd_, audio_fd_;
    int32_t volume_[CODEC_PATHS];
    int32_t power_on_; // -1 not asked yet
};
