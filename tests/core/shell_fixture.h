// A debug terminal on a pseudo-terminal pair, for the tests of the terminal, the
// shell, its line editor and the "dg" command. The library runs in a private
// folder whose "<program>.ini" sends trace lines to a recording device.
#pragma once

#include "core/signals.h"
#include "core/shell.h"
#include "core/terminal.h"

#include "esl/debug_test_support.h"
#include "esl/esl_thread_fixture.h"
#include "support/pty.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace shelltest {

const char BEL = 7;
const char BS = 8;
const char DEL = 127;

// Debug manager on the recording device, and one pending group "sock".
const char kDefaultIni[] =
    "[Debug_Manager]\nenabled=1\nlog_device=record\n\n"
    "[sock]\nenabled=1\nmax_level=1\nprint_tid=1\nprint_ms_time=1\nprint_gname=1\n";

// Attributes of a terminal in line mode with echo, whose erase character is
// erase; CR is read as LF, output is passed as it is.
inline void set_line_mode(int fd, char erase) {
    struct termios tio;
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    tio.c_lflag |= ICANON | ECHO;
    tio.c_iflag |= ICRNL;
    tio.c_cc[VERASE] = static_cast<cc_t>(erase);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &tio);
}

// What the recording device got so far, as one text.
inline std::string traced() {
    std::string all;
    for (const std::string& s : esltest::recorded())
        all += s;
    return all;
}

class ShellTest : public esltest::DebugLibraryTest {
protected:
    void SetUp() override {
        esltest::DebugLibraryTest::SetUp();
        esltest::recorded().clear();
        start(ini());
        ASSERT_TRUE(pty_.open());
        set_line_mode(pty_.slave, erase_char());
        in_ = ::fdopen(::dup(pty_.slave), "r");
        out_ = ::fdopen(::dup(pty_.slave), "w");
        ASSERT_TRUE(in_ && out_);
    }

    void TearDown() override {
        close_terminal();
        if (in_)
            std::fclose(in_);
        if (out_)
            std::fclose(out_);
        pty_.close();
        esltest::DebugLibraryTest::TearDown();
    }

    virtual const char* ini() const { return kDefaultIni; }
    virtual char erase_char() const { return DEL; }

    void open_terminal() { term_ = new TTerminal(in_, out_); }
    void close_terminal() {
        delete term_;
        term_ = nullptr;
    }

    Shell* shell() const { return term_->shell(); }

    // Types text, then reads the terminal until the prompt that follows a line.
    std::string run(const std::string& text) {
        pty_.type(text);
        return pty_.read_until(prompt());
    }
    // Types one command line and gives what the command printed (the echo of the
    // typed line and the prompt cut off).
    std::string command(const std::string& line) {
        std::string got = run(line + "\n");
        std::string echo = line + "\r\n";
        if (got.compare(0, echo.size(), echo) == 0)
            got.erase(0, echo.size());
        size_t p = got.rfind(prompt());
        if (p != std::string::npos && p + prompt().size() == got.size())
            got.erase(p);
        return got;
    }
    // Whatever arrives within ms milliseconds.
    std::string drain(int ms = 200) const { return pty_.read_until("\x01\x02never", ms); }

    static std::string prompt() { return std::string(device_name()) + " > "; }

    qdtest::PtyPair pty_;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    TTerminal* term_ = nullptr;
};

} // namespace shelltest
