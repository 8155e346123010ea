// Unit-test discovery over UDP: any bytes as one datagram to the phone's discovery
// endpoint (the real one, on its own port 9997, in a private network namespace so
// that nothing of the host is reached), sent from loopback. A query's answer port
// is turned to the harness's own answering endpoint, so that no answer waits a
// second for a connection test nobody answers. After each datagram a well-formed
// query must still be answered: a datagram may be refused or dropped, but the
// endpoint never stops serving and nothing is read or written past a buffer.
//
// Without the rights to make a network namespace the target says so once and
// fuzzes nothing.
#include "diag/srpc/srpc.h"
#include "diag/srpc/srpc_msg.h"
#include "diag/srpc_ut_transport.h"
#include "diag/unit_test_rpc.h"
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace RQ_Srpc;

namespace {

constexpr uint16_t kCallAnswer = 6;
constexpr uint16_t kUqapp = 5;
constexpr uint32_t kLoopback = 0x7F000001;

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

bool g_ready = false;
SrpcUtTransport* g_transport = nullptr;
Srpc* g_answers = nullptr;       // where the well-formed query's answer goes
Srpc* g_fuzz_answers = nullptr;  // where a fuzzed query's answer goes
Srpc* g_querier = nullptr; // sends the well-formed query
SrpcConn* g_to_phone = nullptr;
int g_raw = -1; // sends the fuzzed datagram

std::mutex g_lock;
std::condition_variable g_answered;
int g_answer_count = 0;

RQ_SRPC_DESCRIPTOR(D_Answer_, "Answer", kCallAnswer, UTQueryAnswerRecord, void, 0);
const D_Answer_ D_Answer;

int OnFuzzAnswer(SrpcConn*, UTQueryAnswerRecord* answer) {
    check(answer->deviceId[256] == 0 && answer->serial[12] == 0);
    return 0;
}

int OnAnswer(SrpcConn* connection, UTQueryAnswerRecord* answer) {
    OnFuzzAnswer(connection, answer);
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_answer_count;
    g_answered.notify_all();
    return 0;
}

bool enter_private_network(std::string* why) {
    // As root, or else in a user namespace of our own (which gives the right to
    // set up its network).
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    // Loopback up.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0)
        ::close(fd);
    if (!up)
        *why = "loopback cannot be brought up";
    return up;
}

// The datagram as sent: a query's answer port replaced by that of the endpoint
// for fuzzed queries' answers.
std::vector<uint8_t> datagram_of(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(data, data + size);
    if (size < size_t(kHeaderSize) || (data[0] | data[1] << 8) != kUqapp)
        return out;
    const int length = (data[2] | data[3] << 8) & kLengthMask;
    if (size_t(kHeaderSize + length) > size)
        return out;
    unsigned char record[kMaxPayload];
    const int n = ZeroUnpack(data + kHeaderSize, length, record, int(sizeof record));
    if (n < 2)
        return out;
    const uint16_t port = g_fuzz_answers->Port();
    record[0] = uint8_t(port);
    record[1] = uint8_t(port >> 8);
    unsigned char payload[kMaxMessage];
    const int packed = ZeroPack(record, n, payload, int(sizeof payload));
    if (packed < 0 || packed > int(kLengthMask))
        return out;
    out.assign(data, data + kHeaderSize);
    out[2] = uint8_t(packed);
    out[3] = uint8_t((data[3] & ~(kLengthMask >> 8)) | (packed >> 8));
    out.insert(out.end(), payload, payload + packed);
    out.insert(out.end(), data + kHeaderSize + length, data + size);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::sim_root();
    std::string why;
    if (!enter_private_network(&why)) {
        std::fprintf(stderr, "ut_discovery: no private network namespace here (%s); nothing is fuzzed\n",
                     why.c_str());
        return 0;
    }
    qdfuzz::start_library();
    try {
        g_answers = new Srpc(1, Srpc::kUdp, 0, kLoopback, 3);
        Register(D_Answer, *g_answers, OnAnswer);
        g_answers->Start(true, 0);
        g_fuzz_answers = new Srpc(1, Srpc::kUdp, 0, kLoopback, 3);
        Register(D_Answer, *g_fuzz_answers, OnFuzzAnswer);
        g_fuzz_answers->Start(true, 0);
        g_transport = new SrpcUtTransport; // not installed: a "Uqconn" finds no transport to connect
        g_transport->start_discovery();
        g_querier = new Srpc(0, Srpc::kUdp, 0, kLoopback, 3);
        g_to_phone = g_querier->Connect(kLoopback, SrpcUtTransport::kDiscoveryPort, -1);
    } catch (const Exception& e) {
        std::fprintf(stderr, "ut_discovery: %s\n", e.Text().c_str());
        __builtin_trap();
    }
    check(g_to_phone != nullptr);
    g_raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(kLoopback);
    check(g_raw >= 0 && ::bind(g_raw, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
    g_ready = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_ready || size > size_t(kMaxMessage) + 64)
        return 0;
    const std::vector<uint8_t> datagram = datagram_of(data, size);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(SrpcUtTransport::kDiscoveryPort);
    to.sin_addr.s_addr = htonl(kLoopback);
    ::sendto(g_raw, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

    // Then a well-formed query, taken after the datagram (one socket, in order).
    int before;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        before = g_answer_count;
    }
    UTQueryArg query;
    query.answerPort = g_answers->Port();
    query.deviceTypeFilter = 0xFFFF;
    query.instanceFilter = 0xFFFF;
    query.deviceIdFilter[0] = '*';
    check(g_to_phone->Call(kUqapp, &query, sizeof query, nullptr, 0, 0) == 0);
    std::unique_lock<std::mutex> lock(g_lock);
    check(g_answered.wait_for(lock, std::chrono::seconds(30), [&] { return g_answer_count > before; }));
    return 0;
}
