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
//                                  (a WAV file that cannot be played: "ERR ..." and
//                                  a silent microphone)
//   ear record <ear|speaker|enc0|enc1> <file>   the output's last seconds as WAV
//   watch                          "OK watching", then, now and after every change,
//                                  the state as event lines (answers to later
//                                  commands come in between):
//                                  "EV lcd on|off <56 hex digits>": each position's
//                                  lit segments (bit 0 = a ... bit 6 = g, bit 7 the
//                                  point or colon) as two digits, upper row first;
//                                  "EV led 0x<mask>": the lit LED mask
// The hook and the LAN link stay the root's files "proc/sys/dev/kv/hook" and
// ".../lan_link". One thread ("hwsim_ctl") serves up to eight clients; a wrong,
// unknown or overlong (over 1 KiB) line gets "ERR ..." and the server goes on. A
// watcher that stops reading until its socket is full is dropped.
#pragma once

#include "devices/keypad_led_emulator.h"
#include "devices/lcd_emulator.h"
#include "dsp/dsp_emulator.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qd {
namespace dsp {

class HwsimControl {
public:
    HwsimControl(std::shared_ptr<DspEmulator> dsp, std::shared_ptr<devices::KeypadEmulator> keypad,
                 std::shared_ptr<devices::LedEmulator> leds);
    ~HwsimControl();

    // The LCD that the "lcd" command reads and watchers see (none: "ERR no LCD").
    void set_lcd(std::shared_ptr<devices::LcdEmulator> lcd);

    // Binds the socket at `path` and starts the thread; false (errno) when it
    // cannot bind.
    bool start(const std::string& path);
    void stop();

    // One command line's answer (without its line end).
    std::string execute(const std::string& line);

private:
    struct Client {
        int fd;
        std::string line;
        bool overlong;
        bool watching;
        std::string lcd_sent; // the last event lines sent to a watcher
        std::string led_sent;
    };

    void serve();
    // Reads what a client sent and answers its lines; false when it is gone.
    bool read_client(Client& client);
    // Sends a watcher the state lines that differ from what it saw; false when
    // it is gone or not reading.
    bool push_state(Client& client);
    std::shared_ptr<devices::LcdEmulator> lcd();

    // An eventfd that the emulators' change listeners write; they hold it
    // themselves, so a listener still running at the end writes to a live one.
    struct ChangeSignal {
        int fd;
        ChangeSignal();
        ~ChangeSignal();
        void raise() const;
    };

    std::shared_ptr<DspEmulator> dsp_;
    std::shared_ptr<devices::KeypadEmulator> keypad_;
    std::shared_ptr<devices::LedEmulator> leds_;
    std::mutex lcd_mutex_;
    std::shared_ptr<devices::LcdEmulator> lcd_;
    std::string path_;
    int listen_fd_;
    int stop_fd_;
    std::shared_ptr<ChangeSignal> change_;
    std::vector<Client> clients_;
    std::thread thread_;
};

// The control socket of a simulation run ("<root>/hwsim.ctl"); null outside one.
// The environment variable QD_SIM_MIC sets the microphone first, in the words of
// the "mic" command ("tone 1004 -10", "wav /path/file.wav"); a wrong one is one
// line on standard error and leaves the microphone silent.
std::unique_ptr<HwsimControl> start_hwsim_control(std::shared_ptr<DspEmulator> dsp,
                                                  std::shared_ptr<devices::KeypadEmulator> keypad,
                                                  std::shared_ptr<devices::LedEmulator> leds,
                                                  std::shared_ptr<devices::LcdEmulator> lcd = nullptr);

} // namespace dsp
} // namespace qd
