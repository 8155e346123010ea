#include "diag/audio_test_commands.h"

#include "diag/test_commands.h"
#include "audio/audio_manager.h"
#include "audio/codec_params.h"
#include "core/terminal.h"
#include "core/ut_log.h"
#include "drivers/abstract_hardware.h"
#include "drivers/audio_device.h"
#include "rtp/alog.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr int kDefaultToneFrames = 10;
constexpr int kDefaultThreshold = 13000;
constexpr double kThresholdReference = 104000.0;
constexpr unsigned kAnswerChannel = 44;

const char* path_name(int path) {
    static const char* const kNames[] = {"HANDSET", "HEADSET", "SPEAKER", "RINGER"};
    return path >= 0 && path < 4 ? kNames[path] : "";
}

// The port of an "adcon" word (case matters), -1 for none; tone only as a source.
int32_t port_of(const char* word, bool source) {
    if (std::strcmp(word, "codec") == 0)
        return ANALOG;
    if (std::strcmp(word, "mixer") == 0)
        return MIXER0;
    if (std::strcmp(word, "rtp") == 0)
        return RTP0;
    if (source && std::strcmp(word, "tone") == 0)
        return TONE;
    return -1;
}

} // namespace

void cmd_codec(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc < 2) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    TAbstractHardware* hardware = TAbstractHardware::instance();
    if (std::strcmp(argv[1], "?") != 0) {
        hardware->CodecSelect(command_number(argv[1]));
        return;
    }
    const int path = hardware->GetCodec();
    if (QD::UtIsConnected()) {
        QD::UtLog(kAnswerChannel, "HEADSET:%s", hardware->IsHeadsetConnected() ? "on" : "off");
        QD::UtLog(kAnswerChannel, "CODEC:%s", path_name(path));
    }
}

void cmd_codvol(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc < 3) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    TAbstractHardware::instance()->CodecVolume(command_number(argv[1]), command_number(argv[2]));
}

void cmd_aec(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 3) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    bool on;
    if (strcasecmp(argv[2], "on") == 0) {
        on = true;
    } else if (strcasecmp(argv[2], "off") == 0) {
        on = false;
    } else {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    AudioManager* audio = AudioManager::instance();
    if (strcasecmp(argv[1], "speaker") == 0)
        audio->SetSpeakerAEC(on);
    else if (strcasecmp(argv[1], "headset") == 0)
        audio->SetHeadsetAEC(on);
    else if (strcasecmp(argv[1], "handset") == 0)
        audio->SetHandsetAEC(on);
    else
        TTerminal::active()->printf("Unknown device %s\n", argv[1]);
}

void cmd_acal(int, char**, const Shell_Cmnd_Context*) { AudioManager::instance()->Calibrate(); }

void cmd_adcon(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 5) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    const int32_t src = port_of(argv[1], true);
    if (src < 0) {
        TTerminal::active()->printf("Unknown source %s\n", argv[1]);
        return;
    }
    const int32_t dst = port_of(argv[3], false);
    if (dst < 0) {
        TTerminal::active()->printf("Unknown dst %s\n", argv[3]);
        return;
    }
    AudioManager::instance()->Connect(src, command_number(argv[2]), dst, command_number(argv[4]));
}

void cmd_adprint(int argc, char** argv, const Shell_Cmnd_Context*) {
    const QD::String text = AudioManager::instance()->PrintConnections();
    if (argc == 1) {
        TTerminal::active()->printf("%s\n", text.c_str());
        return;
    }
    if (strcasecmp(argv[1], "CheckIdle") == 0 && QD::UtIsConnected())
        QD::UtLog(kAnswerChannel, "AUDIO:%s", std::strncmp(text.c_str(), "No connections", 14) == 0 ? "Idle" : "Active");
}

void cmd_alog(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 2 || !alog_control(ALog::instance(), argv[1]))
        Shell_Cmnd::print_help(cmd);
}

void cmd_cm_trs(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc < 2) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    const int entry = command_number(argv[1]);
    if (entry < 0 || entry >= CodecM::ENTRIES) {
        TTerminal::active()->printf("Invalid codec\n");
        return;
    }
    if (argc > 2)
        CodecM::SetThreshold(entry, command_number(argv[2]));
    TTerminal::active()->printf("Threshold value: %d\n", int(CodecM::GetThreshold(entry)));
}

void cmd_msend(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 2 && argc != 3) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    TAudio::instance()->SendMarkerBlock(command_number(argv[1]), argc == 3 ? command_number(argv[2]) : 0);
}

void cmd_stone(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc != 2 && argc != 3) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    int frames = kDefaultToneFrames;
    if (argc == 3) {
        // Whole frames of 160 samples, in 64 bits so that no count overflows.
        const long long ms = command_number(argv[2]);
        const long long n = (ms * 8 + 159) / 160;
        frames = n < 0 ? 0 : int(n);
    }
    TAudio::instance()->SendTestTone(command_number(argv[1]), frames);
}

void cmd_ut_tone(int argc, char** argv, const Shell_Cmnd_Context* cmd) {
    if (argc < 2 || argc > 4) {
        Shell_Cmnd::print_help(cmd);
        return;
    }
    AudioToneCheck& check = audio_tone_check();
    const char* mode = argv[1];
    if (std::strcmp(mode, "off") == 0) {
        check.mode = 0;
        return;
    }
    int threshold = kDefaultThreshold;
    if (argc >= 3) {
        const int t = command_number(argv[2]);
        threshold = t > 0 ? t : int(kThresholdReference * std::pow(10.0, t / 10.0));
    }
    check.threshold = threshold;
    check.channel = argc == 4 ? command_number(argv[3]) : 0;
    if (std::strcmp(mode, "on") == 0)
        check.mode = 1;
    else if (std::strcmp(mode, "debug") == 0)
        check.mode = 2;
    else
        Shell_Cmnd::print_help(cmd);
}
