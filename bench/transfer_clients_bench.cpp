// Downloads of the network clients beside reference clients on the same files:
// the TFTP client fetching 1 MiB from dnsmasq against the tftp-hpa client
// ("tftp -m binary"), in a network namespace of the benchmark's own (dnsmasq
// serves TFTP on the fixed port 69); and the HTTP client fetching 16 MiB from
// Python's http.server on 127.0.0.1 against curl, with the heap's peak while
// the body arrives (target at most twice the body). The TFTP one needs root for
// its namespace and skips with a message without.
#include "esl/esl_object_manager.h"
#include "net/http_client.h"
#include "net/tftp_client.h"
#include "own_netns.h"
#include "support/dnsmasq.h"
#include "support/http_server.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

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
    qdtest::Dnsmasq dnsmasq;
    if (!dnsmasq.start_tftp(dir.string(), (dir / "dnsmasq.log").string())) {
        state.SkipWithError("dnsmasq does not start");
        fs::remove_all(dir);
        ESL_Object_Manager::finalize();
        return;
    }
    TFTPClient client("127.0.0.1", nullptr, nullptr, 0);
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
    dnsmasq.stop();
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
    std::unique_ptr<qdtest::HttpFolderServer> server =
        std::make_unique<qdtest::HttpFolderServer>(dir.string(), (dir / "http.log").string());
    const std::string url = server->url() + "/file.bin";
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
    server.reset();
    fs::remove_all(dir);
    ESL_Object_Manager::finalize();
}
BENCHMARK(BM_HttpDownloadAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
