#include "net/phaselock.h"

#include "config/config_manager.h"
#include "core/process_utils.h"
#include "core/qd_power_mgr.h"
#include "esl/esl_assert.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "net/host_lookup.h"
#include "net/net_setup.h"
#include "net/sntp.h"
#include "net/stun.h"
#include "net/time_service.h"
#include "system/system_clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t kNtpToUnix = 2208988800u;
constexpr int kMaxCorrection = 33554432; // 512 ppm
constexpr double kShortToUs = 15.2587890625; // 16.16 seconds to microseconds

struct Sample {
    uint32_t absolute;
    double skew;
    double errorbar;
    int freq;
    double min;
    double max;
};

// The process-wide statistics; only the running discipline thread uses them.
struct PllStore {
    Sample ring[16];
    int ring_index = 0;
    int ring_count = 0;
    PllLine hull_upper[17];
    PllLine hull_lower[17];
    double a = 20.0;
    double b = 20.0;
};

PllStore& store() {
    static PllStore s;
    return s;
}

int next(int i) { return i == 15 ? 0 : i + 1; }
int prev(int i) { return i == 0 ? 15 : i - 1; }

double bound(const Sample& s, PllBound which) { return which == PLL_MAX ? s.max : s.min; }

double margin(double x, double y) {
    const double m = std::min(x - y / 600.0, x + 0.3 - y / 6000.0);
    return m > 0.0 ? m : 0.0;
}

uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Unix time as an NTP timestamp with the fraction the discipline's packets carry.
void to_ntp(const struct timeval& tv, uint32_t* sec, uint32_t* frac) {
    const uint32_t us = uint32_t(tv.tv_usec);
    *sec = uint32_t(tv.tv_sec) + kNtpToUnix;
    *frac = us * 4294u + ((us * 1981u) >> 11);
}

} // namespace

void pll_reset() { store() = PllStore(); }

void pll_margins(double* a, double* b) {
    *a = store().a;
    *b = store().b;
}

int pll_sample_count() { return store().ring_count; }

double ntp_diff(uint32_t start_sec, uint32_t start_frac, uint32_t stop_sec, uint32_t stop_frac) {
    uint32_t seconds = stop_sec - start_sec;
    uint32_t fraction;
    if (stop_frac < start_frac) {
        fraction = ~(start_frac - stop_frac);
        seconds -= 1;
    } else {
        fraction = stop_frac - start_frac;
    }
    return double(int32_t(seconds)) * 1000000.0 + double(fraction) * 0.00023283064365386963;
}

int pll_line_search(int f, PllBound e, PllBound s, bool largest, PllLine* line) {
    PllStore& st = store();
    int index = 0;
    if (f == st.ring_index)
        return index;
    bool first = true;
    for (int i = next(f);; i = next(i)) {
        const uint32_t dt = st.ring[i].absolute - st.ring[f].absolute;
        const double slope = (bound(st.ring[i], e) - bound(st.ring[f], s)) / double(dt);
        if (first || (largest && slope >= line->slope) || (!largest && slope < line->slope)) {
            first = false;
            line->slope = slope;
            line->value = bound(st.ring[i], e) + slope * double(uint32_t(st.ring[st.ring_index].absolute -
                                                                         st.ring[i].absolute));
            index = i;
        }
        if (i == st.ring_index)
            break;
    }
    return index;
}

void pll_fold_line(const PllLine& line) {
    PllStore& st = store();
    st.a = std::min(st.a, margin(-line.slope, line.value));
    st.b = std::min(st.b, margin(line.slope, -line.value));
}

double pll_choose_correction(double a, double b) {
    if (a != 0.0 && b == 0.0)
        return a;
    if (a == 0.0 && b != 0.0)
        return -b;
    return 0.0;
}

double pll_final_correction(const PllLine& p, const PllLine& q, double c) {
    const double xm = (q.slope + p.slope) * 0.5 + c;
    const double dx = q.slope - p.slope;
    const double ym = (q.value + p.value) * 0.5;
    const double dy = q.value - p.value;
    const double r1 = -ym / 600.0 - xm;
    const double r2 = -ym / 1800.0 - xm;
    const double g = 1000.0 / ((dy + 1000.0) + dx * 1200.0);
    double r = 0.0;
    if (ym < 0 && r2 > 0)
        r = r2;
    if (ym < 0 && r1 < 0)
        r = r1;
    if (ym >= 0 && r1 > 0)
        r = r1;
    if (ym >= 0 && r2 < 0)
        r = r2;
    if (q.value < -1000.0 || p.value > 1000.0)
        return 0.0;
    return g * r;
}

namespace {

// Steps 3 to 8 of a sample once the ring is full: the new frequency, or freq
// when the data are inconsistent.
int pll_correct(int freq, QD::KLog* log) {
    PllStore& st = store();
    const int newest = st.ring_index;
    // Every sample referred to the current frequency.
    double acc = 0.0;
    for (int i = newest;;) {
        st.ring[i].max = st.ring[i].skew - acc + st.ring[i].errorbar;
        st.ring[i].min = st.ring[i].skew - acc - st.ring[i].errorbar;
        const int j = prev(i);
        if (j == newest)
            break;
        const uint32_t dt = st.ring[i].absolute - st.ring[j].absolute;
        acc += double(dt) * double(st.ring[i].freq - freq) / 65536.0;
        i = j;
    }
    bool consistent = true;
    PllLine best1 = {0, 0}, best2 = {0, 0};
    int n_upper = 1, n_lower = 1;
    {
        bool found = false;
        double previous = -100.0;
        int n = 1;
        for (int i = next(newest);;) {
            const int j = pll_line_search(i, PLL_MAX, PLL_MAX, false, &st.hull_upper[n]);
            PllLine t = {0, 0};
            pll_line_search(i, PLL_MIN, PLL_MAX, true, &t);
            if (t.slope < st.hull_upper[n].slope && t.slope > previous && (!found || t.slope < best1.slope)) {
                best1 = t;
                found = true;
            }
            previous = st.hull_upper[n].slope;
            ++n;
            if (j == newest || n > 16)
                break;
            i = j;
        }
        consistent = found;
        n_upper = n;
    }
    if (consistent) {
        bool found = false;
        double previous = 100.0;
        int n = 1;
        for (int i = next(newest);;) {
            const int j = pll_line_search(i, PLL_MIN, PLL_MIN, true, &st.hull_lower[n]);
            PllLine t = {0, 0};
            pll_line_search(i, PLL_MAX, PLL_MIN, false, &t);
            if (t.slope > st.hull_lower[n].slope && t.slope < previous && (!found || t.slope < best2.slope)) {
                best2 = t;
                found = true;
            }
            previous = st.hull_lower[n].slope;
            ++n;
            if (j == newest || n > 16)
                break;
            i = j;
        }
        consistent = found;
        n_lower = n;
    }
    if (consistent) {
        st.a = 20.0;
        st.b = 20.0;
        pll_fold_line(best1);
        bool started = false;
        for (int n = 1; n < n_upper; ++n) {
            if (!started && st.hull_upper[n].slope > best1.slope)
                started = true;
            if (st.hull_upper[n].slope > best2.slope)
                break;
            if (started)
                pll_fold_line(st.hull_upper[n]);
        }
        consistent = started;
    }
    if (consistent) {
        pll_fold_line(best2);
        bool started = false;
        for (int n = 1; n < n_lower; ++n) {
            if (!started && st.hull_lower[n].slope < best2.slope)
                started = true;
            if (st.hull_lower[n].slope < best1.slope)
                break;
            if (started)
                pll_fold_line(st.hull_lower[n]);
        }
        consistent = started;
    }
    double c = 0.0;
    if (consistent) {
        c = pll_choose_correction(st.a, st.b);
        c += pll_final_correction(best1, best2, c);
        // Samples of one second (or none between them) give no slope.
        consistent = std::isfinite(c);
    }
    if (!consistent) {
        log->diag("# inconsistent");
        return freq;
    }
    double result = double(freq) - std::trunc(c * 65536.0 + 0.5);
    if (result > kMaxCorrection)
        result = kMaxCorrection;
    if (result < -kMaxCorrection)
        result = -kMaxCorrection;
    return int(result);
}

} // namespace

int pll_add_sample(uint32_t absolute, double skew, double errorbar, int freq) {
    PllStore& st = store();
    st.ring[st.ring_index] = Sample{absolute, skew, errorbar, freq, 0.0, 0.0};
    if (st.ring_count < 16)
        ++st.ring_count;
    int result = freq;
    if (st.ring_count == 16) {
        // The group of the library that runs now (a group kept from an earlier
        // run of the library would be gone).
        QD::KLog log(ESL_Singleton<QD::TimeDebugGroup>::instance());
        result = pll_correct(freq, &log);
    }
    st.ring_index = next(st.ring_index);
    return result;
}

Phaselock::Phaselock()
    : ESL_Thread("Phaselock"), QD::KLog(ESL_Singleton<QD::TimeDebugGroup>::instance()), running_(false),
      xmit_ok_(false), recv_ok_(false), mode_(0), sock_(-1), interval_(600), freq_(0), cycle_base_(30),
      server_port_(QD::SNTP_PORT), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::memset(incoming_, 0, sizeof incoming_);
}

Phaselock::~Phaselock() {
    if (sock_ >= 0 && is_stopped())
        ::close(sock_);
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

void Phaselock::wakeup() {
    const uint64_t one = 1;
    if (wake_fd_ >= 0)
        (void)!::write(wake_fd_, &one, sizeof one);
    ESL_Thread::wakeup();
}

int Phaselock::get_curr_freq() {
    struct timex tx = {};
    if (QD::SystemClock::instance()->adjtimex(&tx) < 0)
        throw ESL_Exception("get_curr_freq: adjtimex failed");
    return int(tx.freq);
}

int Phaselock::set_curr_freq(int freq) {
    struct timex tx = {};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = freq;
    if (QD::SystemClock::instance()->adjtimex(&tx) < 0)
        error("set_curr_freq: adjtimex failed");
    return freq;
}

void Phaselock::start(const char* server, int mode, int interval, int freq) {
    ESL_ASSERT(!running_);
    server_addr_ = ESL_String(server);
    mode_ = mode;
    interval_ = interval;
    set_curr_freq(freq);
    sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock_ < 0)
        throw ESL_Exception("socket(): err.%d(%s)", errno, std::strerror(errno));
    xmit_ok_ = false;
    recv_ok_ = false;
    ESL_Thread::start();
    running_ = true;
}

void Phaselock::stop() {
    ESL_ASSERT(running_);
    if (!is_stopped()) {
        ESL_Thread::stop();
        running_ = false;
    }
    // A stop before the body ran skips it, and with it the socket's close.
    if (sock_ >= 0 && is_stopped()) {
        ::close(sock_);
        sock_ = -1;
    }
}

bool Phaselock::setup_receive(int sock, uint32_t address, uint16_t port) {
    info("setup_receive(%s:%d)", ip_to_string(address), int(port));
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error("could not bind to udp port %d: error %d(%s)", int(port), errno, std::strerror(errno));
        return false;
    }
    return true;
}

void Phaselock::lookup_host(uint32_t* address, const char* host) {
    const int rc = QD::LookUpHost(host, address, *this);
    if (rc != 0)
        throw ESL_Exception("Error %d looking up hostname %s", rc, host);
}

bool Phaselock::setup_transmit(int sock, const char* host, uint16_t port) {
    info("setup_transmit(%s:%d)", host, int(port));
    uint32_t address = 0;
    lookup_host(&address, host);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        error("connect(): error %d(%s)", errno, std::strerror(errno));
        return false;
    }
    const int result = set_socket_send_timeout(sock, 2);
    if (result != 0)
        warning("Initialize: setup_sock_send failed. %d(%s)", result, std::strerror(result));
    return true;
}

void Phaselock::send_request() {
    QD::PowerMgr::instance()->NotifyNetworkActivity();
    uint8_t request[48] = {};
    put32(request, 0x1B0004FA);
    put32(request + 4, 0x00010000);
    put32(request + 8, 0x00010000);
    struct timeval now;
    g_time_service->gettimeofday_unskewed(&now);
    uint32_t sec, frac;
    to_ntp(now, &sec, &frac);
    put32(request + 40, sec);
    put32(request + 44, frac);
    (void)!::send(sock_, request, sizeof request, 0);
}

bool Phaselock::process_reply(const uint8_t* data, int length) {
    struct timeval now;
    g_time_service->gettimeofday_unskewed(&now);
    uint32_t arrival_sec, arrival_frac;
    to_ntp(now, &arrival_sec, &arrival_frac);
    // Only a whole reply of a server is analysed: a short one would be read with
    // the bytes of an earlier one, and an unsynchronised server's zero time would
    // look like a skew of a century.
    if (length < 48) {
        warning("Ooops. pack_len=%d", length);
        return false;
    }
    const int version = (data[0] >> 3) & 7, mode = data[0] & 7;
    if (version < 1 || version > 3 || (mode != 4 && mode != 2) || data[1] >= 16) {
        warning("reply of version %d, mode %d, stratum %d ignored", version, mode, int(data[1]));
        return false;
    }
    const uint32_t xmit_sec = get32(data + 40), xmit_frac = get32(data + 44);
    if (xmit_sec == 0 && xmit_frac == 0) {
        warning("reply without a transmit time ignored");
        return false;
    }
    const uint32_t word = get32(data);
    const int li = int(word >> 30), vn = int((word >> 27) & 7), md = int((word >> 24) & 7);
    const int stratum = int((word >> 16) & 0xFF), poll = int((word >> 8) & 0xFF);
    const int precision = int(int8_t(word & 0xFF));
    const uint32_t root_delay = get32(data + 4), root_dispersion = get32(data + 8), refid = get32(data + 12);
    const uint32_t ref_sec = get32(data + 16), ref_frac = get32(data + 20);
    const uint32_t org_sec = get32(data + 24), org_frac = get32(data + 28);
    const uint32_t rec_sec = get32(data + 32), rec_frac = get32(data + 36);
    if ((mode_ & 0xF) == 0) {
        struct timeval set;
        set.tv_sec = time_t(uint32_t(xmit_sec - kNtpToUnix));
        set.tv_usec = suseconds_t(int64_t(xmit_frac >> 12) - 759 * int64_t(((xmit_frac >> 10) + 32768) >> 16));
        if (QD::SystemClock::instance()->settimeofday(&set) != 0)
            throw ESL_Exception("settimeofday");
        info("set time to %lu.%.6lu", static_cast<unsigned long>(set.tv_sec), static_cast<unsigned long>(set.tv_usec));
    }
    debug("LI=%d  VN=%d  Mode=%d  Stratum=%d  Poll=%d  Precision=%d", li, vn, md, stratum, poll, precision);
    debug("Delay=%.1f  Dispersion=%.1f  Refid=%u.%u.%u.%u", root_delay * kShortToUs, root_dispersion * kShortToUs,
          refid >> 24, (refid >> 16) & 0xFF, (refid >> 8) & 0xFF, refid & 0xFF);
    debug("Reference %u.%.10u", ref_sec, ref_frac);
    debug("Originate %u.%.10u", org_sec, org_frac);
    debug("Receive   %u.%.10u", rec_sec, rec_frac);
    debug("Transmit  %u.%.10u", xmit_sec, xmit_frac);
    debug("Our recv  %u.%.10u", arrival_sec, arrival_frac);
    const double elapsed = ntp_diff(org_sec, org_frac, arrival_sec, arrival_frac);
    const double stall = ntp_diff(rec_sec, rec_frac, xmit_sec, xmit_frac);
    const double s1 = ntp_diff(org_sec, org_frac, rec_sec, rec_frac);
    const double s2 = ntp_diff(xmit_sec, xmit_frac, arrival_sec, arrival_frac);
    const int current = get_curr_freq();
    const double skew = (s1 - s2) / 2.0;
    debug("Total elapsed: %12.2f", elapsed);
    debug("Server stall:  %12.2f", stall);
    debug("Slop:          %12.2f", elapsed - stall);
    debug("Skew:          %12.2f", skew);
    if ((mode_ & 0xF) == 1) {
        if (!(mode_ & 0x10)) {
            freq_ = pll_add_sample(arrival_sec, skew, root_dispersion * kShortToUs, current);
            debug("New freq.:     %12d\n", freq_);
            if (freq_ != current)
                set_curr_freq(freq_);
        } else {
            debug("Cur.freq.:     %12d  \n", current);
        }
    }
    g_time_service->on_pll_report(true, skew, freq_);
    return true;
}

int Phaselock::wait_readable(int ms) {
    struct pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, ms);
    if (n < 0 && errno != EINTR)
        return -2;
    if (stop_requested() || (n > 0 && (fds[1].revents & POLLIN)))
        return -1;
    if (n > 0 && (fds[0].revents & POLLIN))
        return 1;
    return 0;
}

void Phaselock::pause(int ms) {
    struct pollfd fd = {wake_fd_, POLLIN, 0};
    if (!stop_requested())
        ::poll(&fd, 1, ms);
}

void Phaselock::run_loop() {
    const std::string serial = ESL_Singleton<QDConfigManager>::instance()->GetSerialNo().c_str();
    long seed = std::strtol(serial.c_str(), nullptr, 16);
    if (seed > 2147483647L)
        seed = 2147483647L;
    std::srand(unsigned(seed));
    unsigned long cycles = 0;
    int answered = 0;
    while (!stop_requested()) {
        if (!recv_ok_)
            recv_ok_ = setup_receive(sock_, QD::Firewall::instance()->local_address(), 0);
        if (recv_ok_ && !xmit_ok_)
            xmit_ok_ = setup_transmit(sock_, server_addr_.c_str(), server_port_.load());
        bool got = false;
        if (recv_ok_ && xmit_ok_) {
            ++cycles;
            for (int attempt = 1; attempt <= 3; ++attempt) {
                diag("Sending NTP request...[%lu]", cycles);
                send_request();
                const int ready = wait_readable(5000);
                if (ready == 1) {
                    got = true;
                    break;
                }
                if (ready == -1) {
                    info("EINTR received; stopping");
                    throw ESL_Exception("exit Phaselock loop");
                }
                if (ready == -2) {
                    error("select: err.%d", errno);
                    throw ESL_Exception("exit Phaselock loop");
                }
                diag("Resending...[%d]", attempt);
            }
        }
        if (got) {
            const ssize_t length = ::recvfrom(sock_, incoming_, sizeof incoming_, MSG_DONTWAIT, nullptr, nullptr);
            if (length < 0) {
                debug("recvfrom error");
            } else if (length > 0 && length < ssize_t(sizeof incoming_)) {
                ++answered;
                process_reply(incoming_, int(length));
            } else {
                warning("Ooops. pack_len=%d", int(length));
            }
        } else {
            g_time_service->on_pll_report(false, 0.0, 0);
        }
        const int base = answered < 16 ? cycle_base_.load() : interval_;
        int seconds = base + std::rand() % 5 - 2;
        if (seconds < 1)
            seconds = 1;
        pause(seconds * 1000);
    }
}

void Phaselock::execute() {
    try {
        run_loop();
    } catch (const ESL_Exception& e) {
        error("ESL_Exception: %s", e.message());
    }
    ::close(sock_);
    sock_ = -1;
    info("Phaselock thread stopped");
}
