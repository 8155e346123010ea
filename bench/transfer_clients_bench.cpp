// Downloads of the network clients beside reference clients on the same files:
// the TFTP client fetching 1 MiB from dnsmasq against the tftp-hpa client
// ("tftp -m binary"), in a network namespace of the benchmark's own (dnsmasq
// serves TFTP on the fixed port 69); and the HTTP client fetching 16 MiB from
// Python's http.server on 127.0.0.1 against curl, with the heap's peak while
// the body arrives (target at most twice the body). Both need root (the
// namespace) or skip with a message.
#include "esl/esl_object_manager.h"
#include "net/http_client.h"
#include "net/tftp_client.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

bool tcp_open(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A folder with one file of `size` bytes.
fs::path make_folder(const char* tag, const std::string& name, size_t size) {
    const fs::path dir = fs::temp_directory_path() / (std::string("qd-bench-") + tag + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = char(i * 31 + i / 512);
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir;
}

// The calling thread in a network namespace of its own (loopback up) while it
// lives; false when none can be made.
class OwnNetns {
public:
    OwnNetns() {
        old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ok_ = old_ >= 0 && ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
    }
    ~OwnNetns() {
        if (old_ >= 0) {
            ::setns(old_, CLONE_NEWNET);
            ::close(old_);
        }
    }
    bool ok() const { return ok_; }

private:
    int old_ = -1;
    bool ok_ = false;
};

template <class Get>
double seconds_of(Get get) {
    const auto begin = std::chrono::steady_clock::now();
    get();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BM_TftpDownloadAgainstTftpHpa(benchmark::State& state) {
    constexpr size_t kSize = 1u << 20;
    const fs::path dir = make_folder("tftp", "file.bin", kSize);
    OwnNetns ns;
    if (!ns.ok()) {
        state.SkipWithError("no network namespace (needs root)");
        fs::remove_all(dir);
        return;
    }
    ESL_Object_Manager::initialize();
    const std::string log = (dir / "dnsmasq.log").string();
    const pid_t dnsmasq = spawn({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=",
                                 "--user=root", "--port=0", "--enable-tftp", "--tftp-root=" + dir.string(),
                                 "--listen-address=127.0.0.1", "--bind-interfaces"},
                                log);
    TFTPClient client("127.0.0.1", nullptr, nullptr, 0);
    // Ready once a download succeeds (at most 5 s).
    bool ready = false;
    for (int i = 0; i < 50 && !ready; ++i) {
        char* buffer = nullptr;
        ready = client.get("file.bin", &buffer, true) == int(kSize);
        std::free(buffer);
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) {
        state.SkipWithError("dnsmasq does not serve the file");
        stop(dnsmasq);
        fs::remove_all(dir);
        ESL_Object_Manager::finalize();
        return;
    }
    const std::string out = (dir / "copy.bin").string();
    const std::string reference = "cd " + dir.string() + " && tftp -m binary 127.0.0.1 -c get file.bin copy.bin";
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        ours += seconds_of([&] {
            char* buffer = nullptr;
            if (client.get("file.bin", &buffer, false) != int(kSize))
                state.SkipWithError("download failed");
            std::free(buffer);
        });
        theirs += seconds_of([&] {
            if (std::system(reference.c_str()) != 0)
                state.SkipWithError("tftp-hpa failed");
        });
    }
    state.counters["ours_ms"] = 1000 * ours / double(state.iterations());
    state.counters["tftp_hpa_ms"] = 1000 * theirs / double(state.iterations());
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    stop(dnsmasq);
    fs::remove_all(dir);
    ESL_Object_Manager::finalize();
}
BENCHMARK(BM_TftpDownloadAgainstTftpHpa)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The heap in use (small blocks and mapped ones).
size_t heap_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_HttpDownloadAgainstCurl(benchmark::State& state) {
    constexpr size_t kSize = 16u << 20;
    const fs::path dir = make_folder("http", "file.bin", kSize);
    ESL_Object_Manager::initialize();
    const uint16_t port = free_port();
    const pid_t server = spawn({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                "--directory", dir.string()},
                               (dir / "http.log").string());
    for (int i = 0; i < 200 && !tcp_open(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file.bin";
    const std::string reference = "curl -s -o " + (dir / "copy.bin").string() + " " + url;
    double ours = 0, theirs = 0;
    size_t peak = 0;
    for (auto _ : state) {
        ours += seconds_of([&] {
            const size_t before = heap_in_use();
            std::atomic<bool> done{false};
            std::thread sampler([&] {
                while (!done) {
                    const size_t now = heap_in_use();
                    if (now > before && now - before > peak)
                        peak = now - before;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            HTTP_client job(url.c_str(), long(kSize));
            void* data = nullptr;
            long length = 0;
            while (job.getData(&data, &length) == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            done = true;
            sampler.join();
            if (length != long(kSize))
                state.SkipWithError("download failed");
            std::free(data);
        });
        theirs += seconds_of([&] {
            if (std::system(reference.c_str()) != 0)
                state.SkipWithError("curl failed");
        });
    }
    state.counters["ours_ms"] = 1000 * ours / double(state.iterations());
    state.counters["curl_ms"] = 1000 * theirs / double(state.iterations());
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    state.counters["peak_per_body"] = double(peak) / double(kSize);
    stop(server);
    fs::remove_all(dir);
    ESL_Object_Manager::finalize();
}
BENCHMARK(BM_HttpDownloadAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
