// baresip as a test peer: configuration folder, start, readiness from its log,
// commands over its TCP control port (netstrings holding JSON), stop.
#include "support/baresip_process.h"

#include "support/peer_child.h"
#include "support/sim_root.h"
#include "support/udp_listener.h"
#include "support/wav_image.h"

#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qdtest {

namespace {

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_loopback_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The string value of "key" in a flat JSON object ("" when absent or not a string).
std::string json_string(const std::string& object, const std::string& key) {
    const size_t at = object.find("\"" + key + "\":\"");
    if (at == std::string::npos)
        return std::string();
    std::string out;
    for (size_t i = at + key.size() + 4; i < object.size() && object[i] != '"'; ++i) {
        if (object[i] == '\\' && i + 1 < object.size()) {
            ++i;
            out += object[i] == 'n' ? '\n' : object[i] == 't' ? '\t' : object[i];
        } else {
            out += object[i];
        }
    }
    return out;
}

// A TCP socket of the network namespace at path (empty: the caller's). A socket
// belongs to the namespace it was made in: a short-lived thread enters the
// namespace to make it.
int tcp_socket_in(const std::string& netns) {
    if (netns.empty())
        return ::socket(AF_INET, SOCK_STREAM, 0);
    int fd = -1;
    std::thread maker([&] {
        const int ns = ::open(netns.c_str(), O_RDONLY);
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0)
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (ns >= 0)
            ::close(ns);
    });
    maker.join();
    return fd;
}

// A WAV file of 16-bit samples at 8 kHz, one channel: a 500 Hz triangle wave.
std::string voice_wav(int seconds) {
    const uint32_t samples = 8000u * static_cast<uint32_t>(seconds);
    std::vector<uint8_t> v;
    put_tag(v, "RIFF");
    put32(v, 36 + samples * 2);
    put_tag(v, "WAVE");
    put_tag(v, "fmt ");
    put32(v, 16);
    put16(v, 1);
    put16(v, 1);
    put32(v, 8000);
    put32(v, 16000);
    put16(v, 2);
    put16(v, 16);
    put_tag(v, "data");
    put32(v, samples * 2);
    for (uint32_t i = 0; i < samples; ++i) {
        const int phase = static_cast<int>(i % 16);
        put16(v, static_cast<uint16_t>(static_cast<int16_t>((phase < 8 ? phase : 16 - phase) * 2000 - 8000)));
    }
    return std::string(v.begin(), v.end());
}

} // namespace

BaresipProcess::BaresipProcess(const BaresipOptions& options) : options_(options) {
    if (options_.port == 0)
        options_.port = free_loopback_udp_port();
    if (options_.control_port == 0)
        options_.control_port = free_loopback_tcp_port();
}

BaresipProcess::~BaresipProcess() {
    stop();
    remove_tree(dir_);
}

std::string BaresipProcess::uri() const {
    return "sip:" + options_.user + "@" + options_.address + ":" + std::to_string(options_.port);
}

std::string BaresipProcess::log() const { return read_text_file(dir_ + "/baresip.log"); }

std::vector<int16_t> BaresipProcess::decode_dump(std::string* why) const {
    const std::string folder = dir_ + "/" + options_.dump_folder;
    std::string name;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("dump-", 0) == 0 && n.size() > 8 && n.compare(n.size() - 8, 8, "-dec.wav") == 0)
                name = n;
        }
        ::closedir(d);
    }
    if (options_.dump_folder.empty() || name.empty()) {
        *why = "no decode dump in " + folder;
        return {};
    }
    const std::string wav = read_text_file(folder + "/" + name);
    auto u16 = [&](size_t at) { return unsigned(uint8_t(wav[at])) | unsigned(uint8_t(wav[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) {
        *why = name + " is no WAV file";
        return {};
    }
    std::vector<int16_t> samples;
    bool format_ok = false;
    for (size_t at = 12; at + 8 <= wav.size();) {
        const std::string id = wav.substr(at, 4);
        const size_t length = u32(at + 4);
        if (id == "fmt " && at + 24 <= wav.size())
            format_ok = u16(at + 8) == 1 && u16(at + 10) == 1 && u32(at + 12) == 8000 && u16(at + 22) == 16;
        if (id == "data") {
            for (size_t i = at + 8; i + 1 < wav.size() && i < at + 8 + length; i += 2)
                samples.push_back(int16_t(u16(i)));
            break;
        }
        at += 8 + length + (length & 1);
    }
    if (!format_ok) {
        *why = name + " is not 8000 Hz mono 16-bit";
        return {};
    }
    return samples;
}

std::string BaresipProcess::config() const {
    std::ostringstream c;
    // By default the microphone plays a minute of 8 kHz samples from a file; the
    // speaker is one end of a bridge nobody listens to, and alerts go there too.
    const std::string player = options_.audio_player.empty() ? "aubridge,qdnull" : options_.audio_player;
    c << "poll_method\t\tepoll\n"
      << "sip_listen\t\t" << options_.address << ":" << options_.port << "\n"
      << "audio_player\t\t" << player << "\naudio_alert\t\t" << player << "\n"
      << "audio_source\t\t"
      << (options_.audio_source.empty() ? "aufile," + dir_ + "/voice.wav" : options_.audio_source) << "\n"
      << "module_path\t\t/usr/lib/baresip/modules\n"
      << "module\t\t\tg711.so\nmodule\t\t\taufile.so\nmodule\t\t\taubridge.so\n";
    for (const std::string& m : options_.modules)
        c << "module\t\t\t" << m << ".so\n";
    c << "module_app\t\taccount.so\nmodule_app\t\tmenu.so\nmodule_app\t\tctrl_tcp.so\n"
      << "ctrl_tcp_listen\t\t127.0.0.1:" << options_.control_port << "\n";
    if (!options_.net_interface.empty())
        c << "net_interface\t\t" << options_.net_interface << "\n";
    if (!options_.rtp_ports.empty())
        c << "rtp_ports\t\t" << options_.rtp_ports << "\n";
    if (!options_.dump_folder.empty())
        c << "snd_path\t\t" << dir_ << "/" << options_.dump_folder << "\n";
    c << options_.extra_config;
    return c.str();
}

std::string BaresipProcess::accounts() const {
    const std::string aor = options_.registrar.empty() ? options_.address + ":" + std::to_string(options_.port)
                                                       : options_.registrar;
    std::string line = "<sip:" + options_.user + "@" + aor + ">";
    if (!options_.password.empty())
        line += ";auth_pass=" + options_.password;
    line += options_.auto_answer ? ";answermode=auto" : ";answermode=manual";
    if (options_.registrar.empty())
        line += ";regint=0";
    else
        line += ";regint=" + std::to_string(options_.register_interval_s);
    return line + options_.extra_account_params + "\n";
}

bool BaresipProcess::start() {
    stop();
    if (dir_.empty())
        dir_ = make_temp_dir("qdbaresip");
    if (dir_.empty())
        return false;
    write_text_file(dir_ + "/config", config());
    write_text_file(dir_ + "/accounts", accounts());
    write_text_file(dir_ + "/voice.wav", voice_wav(60));
    if (!options_.dump_folder.empty())
        ::mkdir((dir_ + "/" + options_.dump_folder).c_str(), 0755);
    const std::string logfile = dir_ + "/baresip.log";
    std::vector<std::string> args = {kBaresipPath, "-4", "-f", dir_};
    pid_ = spawn_peer(args, logfile, options_.netns);
    if (pid_ < 0)
        return false;
    const std::string ready = options_.registrar.empty() ? "baresip is ready." : "200 OK";
    return wait_peer_ready(pid_, options_.start_timeout_ms, [&] { return log().find(ready) != std::string::npos; });
}

void BaresipProcess::stop() { stop_peer(pid_); }

int BaresipProcess::count_log(const std::string& text) const {
    const std::string all = log();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

bool BaresipProcess::wait_log(const std::string& text, int timeout_ms, int n) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count_log(text) < n) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string BaresipProcess::command(const std::string& name, const std::string& params, bool* ok,
                                    int timeout_ms) const {
    if (ok)
        *ok = false;
    const int fd = tcp_socket_in(options_.netns);
    if (fd < 0)
        return std::string();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(options_.control_port);
    std::string data;
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string json = "{\"command\":" + json_text(name) + ",\"params\":" + json_text(params) +
                                 ",\"token\":\"qdtest\"}";
        const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
        if (::send(fd, netstring.data(), netstring.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(netstring.size())) {
            // Events may come before the response: read netstrings until the one that
            // answers this command.
            std::string buffer;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            while (!answered && std::chrono::steady_clock::now() < end) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                buffer.append(chunk, static_cast<size_t>(n));
                for (;;) {
                    const size_t colon = buffer.find(':');
                    if (colon == std::string::npos)
                        break;
                    const size_t length = std::strtoul(buffer.substr(0, colon).c_str(), nullptr, 10);
                    if (buffer.size() < colon + 1 + length + 1)
                        break;
                    const std::string object = buffer.substr(colon + 1, length);
                    buffer.erase(0, colon + 1 + length + 1);
                    if (object.find("\"response\":true") != std::string::npos &&
                        object.find("\"token\":\"qdtest\"") != std::string::npos) {
                        answered = true;
                        data = json_string(object, "data");
                        if (ok)
                            *ok = object.find("\"ok\":true") != std::string::npos;
                        break;
                    }
                }
            }
        }
    }
    ::close(fd);
    return data;
}

} // namespace qdtest
