#include "hwsim_control.h"

#include "sim/sim_path.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qd {
namespace dsp {

namespace {

const size_t kMaxLine = 1024;
const size_t kMaxClients = 8;

bool parse_int(const std::string& word, long lo, long hi, long* out) {
    if (word.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(word.c_str(), &end, 0);
    if (errno || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool parse_double(const std::string& word, double* out) {
    if (word.empty())
        return false;
    char* end = nullptr;
    double v = std::strtod(word.c_str(), &end);
    if (*end || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint32_t get_le(const uint8_t* p, int bytes) {
    uint32_t x = 0;
    for (int i = bytes - 1; i >= 0; --i)
        x = (x << 8) | p[i];
    return x;
}

// 16-bit mono samples of a PCM WAV file at 8 kHz; false with a reason otherwise.
bool read_wav(const std::string& path, std::vector<int16_t>* samples, std::string* why) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (64u << 20))
        data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(&data[8], "WAVE", 4) != 0) {
        *why = "not a WAV file";
        return false;
    }
    bool format_ok = false;
    for (size_t at = 12; at + 8 <= data.size();) {
        const uint32_t size = get_le(&data[at + 4], 4);
        const size_t body = at + 8;
        if (size > data.size() - body) {
            *why = "chunk beyond the file";
            return false;
        }
        if (std::memcmp(&data[at], "fmt ", 4) == 0 && size >= 16) {
            format_ok = get_le(&data[body], 2) == 1 && get_le(&data[body + 2], 2) == 1 &&
                        get_le(&data[body + 4], 4) == 8000 && get_le(&data[body + 14], 2) == 16;
        } else if (std::memcmp(&data[at], "data", 4) == 0) {
            if (!format_ok) {
                *why = "not 16-bit mono PCM at 8 kHz";
                return false;
            }
            for (size_t i = 0; i + 1 < size; i += 2)
                samples->push_back(static_cast<int16_t>(get_le(&data[body + i], 2)));
            return true;
        }
        at = body + size + (size & 1);
    }
    *why = "no data chunk";
    return false;
}

bool write_wav(const std::string& path, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> v;
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    v.insert(v.end(), {'R', 'I', 'F', 'F'});
    put_le(v, 36 + bytes, 4);
    v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(v, 16, 4);
    put_le(v, 1, 2);
    put_le(v, 1, 2);
    put_le(v, 8000, 4);
    put_le(v, 16000, 4);
    put_le(v, 2, 2);
    put_le(v, 16, 2);
    v.insert(v.end(), {'d', 'a', 't', 'a'});
    put_le(v, bytes, 4);
    for (int16_t s : samples)
        put_le(v, static_cast<uint16_t>(s), 2);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(v.data(), 1, v.size(), f) == v.size();
    return std::fclose(f) == 0 && ok;
}

// The folder of a file below the simulation root (one level, as "/tmp" or "/proc").
void make_parent(const std::string& path) { ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755); }

const char* state_name(DspState s) {
    switch (s) {
    case DspState::Reset: return "reset";
    case DspState::Boot: return "boot";
    case DspState::Running: return "running";
    }
    return "?";
}

} // namespace

HwsimControl::HwsimControl(std::shared_ptr<DspEmulator> dsp, std::shared_ptr<devices::KeypadEmulator> keypad,
                           std::shared_ptr<devices::LedEmulator> leds)
    : dsp_(std::move(dsp)), keypad_(std::move(keypad)), leds_(std::move(leds)), listen_fd_(-1), stop_fd_(-1),
      change_(std::make_shared<ChangeSignal>()) {
    if (leds_) {
        std::shared_ptr<ChangeSignal> change = change_;
        leds_->set_change_listener([change] { change->raise(); });
    }
}

HwsimControl::~HwsimControl() {
    stop();
    if (leds_)
        leds_->set_change_listener(nullptr);
    set_lcd(nullptr);
}

HwsimControl::ChangeSignal::ChangeSignal() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HwsimControl::ChangeSignal::~ChangeSignal() {
    if (fd >= 0)
        ::close(fd);
}

void HwsimControl::ChangeSignal::raise() const {
    if (fd < 0)
        return;
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n; // a full counter is still a pending change
}

void HwsimControl::set_lcd(std::shared_ptr<devices::LcdEmulator> lcd) {
    std::shared_ptr<devices::LcdEmulator> old;
    {
        std::lock_guard<std::mutex> guard(lcd_mutex_);
        old = std::move(lcd_);
        lcd_ = std::move(lcd);
        if (lcd_) {
            std::shared_ptr<ChangeSignal> change = change_;
            lcd_->set_change_listener([change] { change->raise(); });
        }
        if (old && old != lcd_)
            old->set_change_listener(nullptr);
    }
    change_->raise();
}

std::shared_ptr<devices::LcdEmulator> HwsimControl::lcd() {
    std::lock_guard<std::mutex> guard(lcd_mutex_);
    return lcd_;
}

bool HwsimControl::start(const std::string& path) {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (change_->fd < 0)
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ::unlink(path.c_str()); // a socket left by an earlier run
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    ::chmod(path.c_str(), 0600);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        ::close(fd);
        return false;
    }
    listen_fd_ = fd;
    path_ = path;
    thread_ = std::thread(&HwsimControl::serve, this);
    return true;
}

void HwsimControl::stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        ssize_t n = ::write(stop_fd_, &one, sizeof one);
        (void)n;
        thread_.join();
    }
    for (Client& c : clients_)
        ::close(c.fd);
    clients_.clear();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
        listen_fd_ = -1;
    }
    if (stop_fd_ >= 0) {
        ::close(stop_fd_);
        stop_fd_ = -1;
    }
}

void HwsimControl::serve() {
    pthread_setname_np(pthread_self(), "hwsim_ctl");
    for (;;) {
        std::vector<struct pollfd> p;
        p.push_back({stop_fd_, POLLIN, 0});
        p.push_back({change_->fd, POLLIN, 0});
        // A ninth client waits in the backlog until one of the eight leaves.
        p.push_back({clients_.size() < kMaxClients ? listen_fd_ : -1, POLLIN, 0});
        for (const Client& c : clients_)
            p.push_back({c.fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[0].revents)
            return;
        const bool changed = p[1].revents != 0;
        if (changed) {
            uint64_t count;
            ssize_t n = ::read(change_->fd, &count, sizeof count);
            (void)n;
        }
        // Clients first (the indexes of this pass), then the new one.
        std::vector<Client> kept;
        for (size_t i = 0; i < clients_.size(); ++i) {
            Client& c = clients_[i];
            bool alive = true;
            if (p[3 + i].revents)
                alive = read_client(c);
            if (alive && changed && c.watching)
                alive = push_state(c);
            if (alive)
                kept.push_back(std::move(c));
            else
                ::close(c.fd);
        }
        clients_.swap(kept);
        if (p[2].revents & POLLIN) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                clients_.push_back(Client{fd, std::string(), false, false, std::string(), std::string()});
        }
    }
}

bool HwsimControl::read_client(Client& client) {
    char buf[512];
    const ssize_t n = ::recv(client.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return false;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
            if (client.line.size() < kMaxLine + 1)
                client.line += buf[i];
            else
                client.overlong = true;
            continue;
        }
        std::string& line = client.line;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string answer;
        const bool watch = !client.overlong && line == "watch";
        if (client.overlong || line.size() > kMaxLine)
            answer = "ERR line longer than 1024 bytes";
        else if (watch)
            answer = "OK watching";
        else
            answer = execute(line);
        answer += "\n";
        if (::send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(answer.size()))
            return false;
        line.clear();
        client.overlong = false;
        if (watch) {
            client.watching = true;
            client.lcd_sent.clear();
            client.led_sent.clear();
            if (!push_state(client))
                return false;
        }
    }
    return true;
}

bool HwsimControl::push_state(Client& client) {
    std::string out;
    if (std::shared_ptr<devices::LcdEmulator> glass = lcd()) {
        std::string line = glass->glass_on() ? "EV lcd on " : "EV lcd off ";
        for (int row = 0; row < devices::LcdEmulator::ROWS; ++row)
            for (int col = 0; col < devices::LcdEmulator::COLS; ++col) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02X", glass->segments(col, row));
                line += hex;
            }
        line += "\n";
        if (line != client.lcd_sent) {
            out += line;
            client.lcd_sent = line;
        }
    }
    if (leds_) {
        char line[32];
        std::snprintf(line, sizeof line, "EV led 0x%03X\n", static_cast<unsigned>(leds_->lit()));
        if (line != client.led_sent) {
            out += line;
            client.led_sent = line;
        }
    }
    if (out.empty())
        return true;
    return ::send(client.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(out.size());
}

std::string HwsimControl::execute(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    std::string word;
    while (in >> word)
        w.push_back(word);
    if (w.empty())
        return "ERR empty line";
    const std::string& cmd = w[0];
    long v = 0;
    if (cmd == "key") {
        if (!keypad_)
            return "ERR no keypad";
        if (w.size() != 3 || !parse_int(w[2], -128, 127, &v))
            return "ERR key press|hold|release <raw>";
        const int8_t raw = static_cast<int8_t>(v);
        if (w[1] == "press")
            keypad_->tap(raw);
        else if (w[1] == "hold")
            keypad_->press(raw);
        else if (w[1] == "release")
            keypad_->release(raw);
        else
            return "ERR key press|hold|release <raw>";
        return "OK";
    }
    if (cmd == "reset") {
        if (w.size() != 2 || (w[1] != "power" && w[1] != "soft"))
            return "ERR reset power|soft";
        const std::string marker = sim::map_path("/tmp/reset.conf");
        const std::string report = sim::map_path("/proc/kv");
        make_parent(marker);
        make_parent(report);
        if (w[1] == "power") {
            ::unlink(marker.c_str());
            FILE* f = std::fopen(report.c_str(), "w");
            if (!f)
                return std::string("ERR /proc/kv: ") + std::strerror(errno);
            std::fputs("POWER_ON_RESET=1\n", f);
            std::fclose(f);
        } else {
            int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
            if (fd < 0)
                return std::string("ERR /tmp/reset.conf: ") + std::strerror(errno);
            ssize_t n = ::write(fd, "soft=yes", 8);
            (void)n;
            ::close(fd);
        }
        return "OK";
    }
    if (cmd == "led") {
        if (!leds_ || w.size() != 1)
            return leds_ ? "ERR led" : "ERR no LEDs";
        char out[32];
        std::snprintf(out, sizeof out, "OK 0x%03X", static_cast<unsigned>(leds_->lit()));
        return out;
    }
    if (cmd == "lcd") {
        std::shared_ptr<devices::LcdEmulator> glass = lcd();
        if (!glass || w.size() != 1)
            return glass ? "ERR lcd" : "ERR no LCD";
        return "OK [" + glass->row_text(0) + "] [" + glass->row_text(1) + "] [" + glass->extras(0) + "] [" +
               glass->extras(1) + "]";
    }
    if (cmd == "dsp") {
        if (!dsp_)
            return "ERR no DSP";
        if (w.size() == 2 && w[1] == "state")
            return std::string("OK ") + state_name(dsp_->state());
        if (w.size() == 2 && w[1] == "log")
            return "OK " + std::to_string(dsp_->count(DspRequest::Any)) + " requests";
        if (w.size() == 3 && w[1] == "block") {
            char* end = nullptr;
            long block = std::strtol(w[2].c_str(), &end, 16);
            if (*end || w[2].empty() || block < 0 || block > 255)
                return "ERR dsp block <hex 00..ff>";
            const std::vector<uint8_t> image = dsp_->block_image(static_cast<int>(block));
            std::string out = "OK";
            const size_t words = image.size() > 4 ? (image.size() - 4) / 2 : 0;
            for (size_t i = 0; i < words; ++i) {
                char hex[8];
                std::snprintf(hex, sizeof hex, " %04X", dsp_->data_word(static_cast<int>(block), static_cast<int>(i)));
                out += hex;
            }
            return out;
        }
        return "ERR dsp state|log|block <hex>";
    }
    if (cmd == "mic") {
        if (!dsp_)
            return "ERR no DSP";
        if (w.size() == 2 && w[1] == "silence") {
            dsp_->set_mic_silence();
            return "OK";
        }
        if (w.size() == 3 && w[1] == "wav") {
            std::vector<int16_t> samples;
            std::string why;
            if (!read_wav(w[2], &samples, &why)) {
                // A file that cannot be played leaves the microphone silent.
                dsp_->set_mic_silence();
                return "ERR " + w[2] + ": " + why + " (microphone silent)";
            }
            dsp_->set_mic_samples(samples);
            return "OK " + std::to_string(samples.size()) + " samples";
        }
        if (w[1] == "tone" && (w.size() == 4 || w.size() == 6)) {
            std::vector<std::pair<double, double>> tones;
            for (size_t i = 2; i + 1 < w.size(); i += 2) {
                double hz = 0, level = 0;
                if (!parse_double(w[i], &hz) || !parse_double(w[i + 1], &level) || hz <= 0 || hz >= 4000 ||
                    level > 3.17 || level < -100)
                    return "ERR mic tone <Hz 0..4000> <dBm0 -100..3.17>";
                tones.emplace_back(hz, level);
            }
            dsp_->set_mic_tones(tones);
            return "OK";
        }
        return "ERR mic tone <Hz> <dBm0> | silence | wav <file>";
    }
    if (cmd == "ear") {
        if (!dsp_)
            return "ERR no DSP";
        if (w.size() != 4 || w[1] != "record")
            return "ERR ear record <ear|speaker|enc0|enc1> <file>";
        DspSink sink;
        if (w[2] == "ear")
            sink = DspSink::Earpiece;
        else if (w[2] == "speaker")
            sink = DspSink::Loudspeaker;
        else if (w[2] == "enc0")
            sink = DspSink::Encoder0;
        else if (w[2] == "enc1")
            sink = DspSink::Encoder1;
        else
            return "ERR ear record <ear|speaker|enc0|enc1> <file>";
        const std::vector<int16_t> samples = dsp_->sink_output(sink, 32000);
        if (!write_wav(w[3], samples))
            return "ERR " + w[3] + ": " + std::strerror(errno);
        return "OK " + std::to_string(samples.size()) + " samples";
    }
    return "ERR unknown command '" + cmd.substr(0, 32) + "'";
}

std::unique_ptr<HwsimControl> start_hwsim_control(std::shared_ptr<DspEmulator> dsp,
                                                  std::shared_ptr<devices::KeypadEmulator> keypad,
                                                  std::shared_ptr<devices::LedEmulator> leds,
                                                  std::shared_ptr<devices::LcdEmulator> lcd) {
    if (!sim::active())
        return nullptr;
    std::unique_ptr<HwsimControl> control(new HwsimControl(std::move(dsp), std::move(keypad), std::move(leds)));
    if (lcd)
        control->set_lcd(std::move(lcd));
    // The microphone of the run as the environment names it (default: silence).
    const char* mic = std::getenv("QD_SIM_MIC");
    if (mic && *mic) {
        const std::string answer = control->execute(std::string("mic ") + mic);
        if (answer.rfind("ERR", 0) == 0)
            std::fprintf(stderr, "hwsim: QD_SIM_MIC=\"%.200s\": %s\n", mic, answer.substr(4).c_str());
    }
    const std::string path = sim::root() + "/hwsim.ctl";
    if (!control->start(path)) {
        std::fprintf(stderr, "hwsim control: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    return control;
}

} // namespace dsp
} // namespace qd
