#include "diag/audio_test_commands.h"

#include "diag/test_commands.h"
#include "drivers/audio_device.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kDefaultToneFrames = 10;
constexpr int kDefaultThreshold = 13000;
constexpr double kThresholdReference = 104000.0;

} // namespace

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
