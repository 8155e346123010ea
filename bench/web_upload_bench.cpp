// Firmware upload: a 16 MiB package posted to the site (server, upload stream,
// multipart parser, firmware writer, the simulated device) in MB/s, against the
// same bytes copied from a loopback socket into a file (the floor); the
// multipart parser alone against a memmem scan for the delimiter over the same
// buffer.
#include "devices/firmware_device_emulator.h"
#include "sim/device_file.h"
#include "web/web_upload.h"
#include "web_bench_site.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using webbench::Client;
using webbench::Site;

const std::string kBoundary = "----------------------------qd7benchboundary";

std::string package_body(size_t package_size) {
    std::vector<uint8_t> payload(package_size - 40);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 2654435761u >> 13);
    std::vector<uint8_t> package = qd::devices::make_firmware_package(payload);
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"fname\"; filename=\"fw.pkg\"\r\n" +
           "Content-Type: application/octet-stream\r\n\r\n" + std::string(package.begin(), package.end()) + "\r\n--" +
           kBoundary + "--\r\n";
}

constexpr size_t kPackage = 16 * 1024 * 1024;

void BM_FirmwareUploadAgainstSocketToFile(benchmark::State& state) {
    const bool site_path = state.range(0) == 1;
    Site site;
    if (site.cookie().empty()) {
        state.SkipWithError("no login");
        return;
    }
    auto device = std::make_shared<qd::devices::FirmwareDeviceEmulator>(site.web().string() + "/../fw.img");
    qd::dev::register_emulator("/dev/fwu", device);
    const std::string body = package_body(kPackage);
    const std::string file = site.web().string() + "/../copy.bin";
    for (auto _ : state) {
        if (site_path) {
            Client client(site.port());
            std::string page = client.request("GET /qd7config?action=Maint_FWupd HTTP/1.1\r\nHost: b\r\nCookie: " +
                                              site.cookie() + "\r\n\r\n");
            size_t at = page.find("csrf=");
            std::string token = at == std::string::npos ? "" : page.substr(at + 5, 32);
            std::string answer = client.request(
                "POST /qd7upload?form=Maint_FWupd&csrf=" + token + " HTTP/1.1\r\nHost: b\r\nCookie: " +
                site.cookie() + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            if (answer.find("action=Reboot") == std::string::npos) {
                state.SkipWithError("the upload was not taken");
                break;
            }
        } else {
            // The floor: the same bytes through a loopback connection into a file.
            int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(listener, 1);
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
            std::thread sender([&] {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
                ::close(fd);
            });
            int in = ::accept(listener, nullptr, nullptr);
            int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            char buffer[2048];
            ssize_t n;
            while ((n = ::recv(in, buffer, sizeof buffer, 0)) > 0)
                benchmark::DoNotOptimize(::write(out, buffer, size_t(n)));
            ::fsync(out);
            ::close(out);
            ::close(in);
            ::close(listener);
            sender.join();
        }
    }
    qd::dev::unregister_emulator("/dev/fwu");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
    state.counters["MB_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(body.size()) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirmwareUploadAgainstSocketToFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t g_parsed = 0;
bool count(const char*, int length) {
    g_parsed += size_t(length);
    return true;
}

void BM_ParserAgainstMemmem(benchmark::State& state) {
    const bool parser = state.range(0) == 1;
    ESL_Object_Manager::initialize();
    const std::string body = package_body(kPackage);
    const std::string delimiter = "--" + kBoundary;
    Mparser mparser;
    for (auto _ : state) {
        if (parser) {
            g_parsed = 0;
            mparser.Init("fname", count);
            for (size_t at = 0; at < body.size(); at += 2048)
                mparser.Process(body.data() + at, int(std::min<size_t>(2048, body.size() - at)));
            mparser.Fini();
            benchmark::DoNotOptimize(g_parsed);
        } else {
            size_t found = 0;
            for (const char* at = body.data(), *end = body.data() + body.size();
                 (at = static_cast<const char*>(::memmem(at, size_t(end - at), delimiter.data(), delimiter.size())));
                 at += delimiter.size())
                ++found;
            benchmark::DoNotOptimize(found);
        }
    }
    ESL_Object_Manager::finalize();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ParserAgainstMemmem)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
