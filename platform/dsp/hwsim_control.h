// The simulation's control socket "<root>/hwsim.ctl": a Unix stream socket taking
// one command a line and answering "OK ..." or "ERR ..." a line, so a person (socat)
// or a test can drive the emulated devices of a running qd7:
//   key press|hold|release <raw>   a key tapped, held down, let go
//   reset power|soft               how the next start finds the reset cause
//   led                            the lit LED mask
//   lcd                            the glass: "OK [row 0] [row 1] [marks 0] [marks 1]", the
//                                  marks '.' for a lit point, ':' for a lit colon
//   dsp state|log|block <hex>      the DSP's state, request count, a block's words
//   mic tone <Hz> <dBm0> [<Hz> <dBm0>] | silence | wav <file>
//   ear record <ear|speaker|enc0|enc1> <file>   the output's last seconds as WAV
// The hook and the LAN link stay the root's files "proc/sys/dev/kv/hook" and
// ".../lan_link". One thread ("hwsim_ctl") serves one client at a time; a wrong,
// unknown or overlong (over 1 KiB) line gets "ERR ..." and the server goes on.
#pragma once

#include "devices/keypad_led_emulator.h"
#include "devices/lcd_emulator.h"
#include "dsp/dsp_emulator.h"

#include <memory>
#include <string>
#include <thread>

namespace qd {
namespace dsp {

class HwsimControl {
public:
    HwsimControl(std::shared_ptr<DspEmulator> dsp, std::shared_ptr<devices::KeypadEmulator> keypad,
                 std::shared_ptr<devices::LedEmulator> leds);
    ~HwsimControl();

    // The LCD that the "lcd" command reads (none: "ERR no LCD").
    void set_lcd(std::shared_ptr<devices::LcdEmulator> lcd) { lcd_ = std::move(lcd); }

    // Binds the socket at `path` and starts the thread; false (errno) when it
    // cannot bind.
    bool start(const std::string& path);
    void stop();

    // One command line's answer (without its line end).
    std::string execute(const std::string& line);

private:
    void serve();
    void serve_client(int fd);

    std::shared_ptr<DspEmulator> dsp_;
    std::shared_ptr<devices::KeypadEmulator> keypad_;
    std::shared_ptr<devices::LedEmulator> leds_;
    std::shared_ptr<devices::LcdEmulator> lcd_;
    std::string path_;
    int listen_fd_;
    int stop_fd_;
    std::thread thread_;
};

// The control socket of a simulation run ("<root>/hwsim.ctl"); null outside one.
std::unique_ptr<HwsimControl> start_hwsim_control(std::shared_ptr<DspEmulator> dsp,
                                                  std::shared_ptr<devices::KeypadEmulator> keypad,
                                                  std::shared_ptr<devices::LedEmulator> leds);

} // namespace dsp
} // namespace qd
