// The phase-lock clock discipline: the thread "Phaselock" keeps talking NTP to
// one server. After each exchange it measures the skew between the server's
// clock and the time service's, reports it to the time service, and once it
// holds sixteen measurements steers the system clock's frequency (adjtimex
// units: ppm scaled by 65536) so that the clock stops drifting.
//
// The sample statistics are process-wide and the pll_* functions work on them,
// so the discipline can be driven without a thread or a server.
#pragma once

#include "core/qd_log.h"
#include "esl/esl_string.h"
#include "esl/esl_thread.h"

#include <atomic>
#include <cstdint>

// One line of the hull: slope in microseconds per second, value at the newest
// sample's time in microseconds.
struct PllLine {
    double slope;
    double value;
};

// Adds a sample (arrival in NTP seconds, skew and error bar in microseconds, the
// kernel frequency when it was taken) and returns the frequency to set: the
// given one below sixteen samples or when the data are inconsistent, else the
// correction, within +-33554432 (512 ppm).
int pll_add_sample(uint32_t absolute, double skew, double errorbar, int freq);
// From slot f on, the line to the best later point: end bound e (max or min
// bounds of the slots), start bound s, keeping the largest or the smallest
// slope. The slot of that point; the line is untouched when no slot follows f.
enum PllBound { PLL_MIN = 0, PLL_MAX = 1 };
int pll_line_search(int f, PllBound e, PllBound s, bool largest, PllLine* line);
// Narrows the margins (a, b) by a line.
void pll_fold_line(const PllLine& line);
double pll_choose_correction(double a, double b);
double pll_final_correction(const PllLine& p, const PllLine& q, double c);
// The difference stop - start of two NTP timestamps, in microseconds.
double ntp_diff(uint32_t start_sec, uint32_t start_frac, uint32_t stop_sec, uint32_t stop_frac);
// Empty ring, margins (20, 20).
void pll_reset();
void pll_margins(double* a, double* b);
// Samples held (0 to 16).
int pll_sample_count();

class Phaselock : public ESL_Thread, public QD::KLog {
public:
    Phaselock();
    ~Phaselock() override;

    // Mode: low four bits 0 step mode, 1 discipline mode; 0x10 observe only.
    // Sets the kernel frequency to freq, makes the socket (ESL_Exception when it
    // cannot) and starts the thread.
    void start(const char* server, int mode, int interval, int freq);
    // Stops and joins the thread unless it already ended on its own.
    void stop();
    bool running() const { return running_; }

    int get_curr_freq();
    int set_curr_freq(int freq);
    bool setup_receive(int sock, uint32_t address, uint16_t port);
    bool setup_transmit(int sock, const char* host, uint16_t port);
    void lookup_host(uint32_t* address, const char* host);

    // Analyses a received datagram and reports to the time service; a reply
    // shorter than 48 bytes, of a version, mode or stratum that no server sends,
    // or without a transmit time is not analysed (false, no report).
    bool process_reply(const uint8_t* data, int length);

    // The cycle base (30 s while fewer than 16 answers were counted) and the
    // server's port (123); tests use their own.
    void set_cycle_base(int seconds) { cycle_base_ = seconds; }
    void set_server_port(uint16_t port) { server_port_ = port; }
    // The mode of replies analysed without start (tests).
    void set_mode(int mode) { mode_ = mode; }
    void wakeup() override;

protected:
    void execute() override;

private:
    void send_request();
    void run_loop();
    // Waits for the socket (or the stop) up to ms; 1 readable, 0 time-out, -1 stop.
    int wait_readable(int ms);
    // Sleeps up to ms unless stopped meanwhile.
    void pause(int ms);

    bool running_;
    bool xmit_ok_;
    bool recv_ok_;
    ESL_String server_addr_;
    int mode_;
    int sock_;
    int interval_;
    uint8_t incoming_[1500];
    int freq_;
    std::atomic<int> cycle_base_;
    std::atomic<uint16_t> server_port_;
    int wake_fd_;
};
