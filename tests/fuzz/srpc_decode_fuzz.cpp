// The unit-test link's messages from outside.
//
// The zero-run decoding: any input decodes at capacities 0, 2, 257 and 1280
// without writing past the capacity, and a length it reports never exceeds it;
// what decodes encodes again and decodes back to the same bytes.
//
// The receive path: the input arrives as a TCP byte stream (through a socket
// pair) on a connection of an endpoint serving the unit-test procedures with
// handlers that only record. Nothing is read or written past a buffer, and a
// malformed message only drops its connection.
#include "diag/srpc/srpc.h"
#include "diag/srpc/srpc_msg.h"
#include "diag/unit_test_rpc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace RQ_Srpc;

int calls = 0;

void DecodeAtCapacities(const std::vector<uint8_t>& input) {
    for (int capacity : {0, 2, 257, 1280}) {
        // Exactly the capacity: a write past it lands outside the allocation.
        std::vector<uint8_t> out(static_cast<size_t>(capacity));
        int n = ZeroUnpack(input.data(), static_cast<int>(input.size()), out.data(), capacity);
        if (n > capacity)
            std::abort();
        if (n < 0)
            continue;
        out.resize(static_cast<size_t>(n));
        std::vector<uint8_t> encoded(static_cast<size_t>(n) + 2);
        int e = ZeroPack(out.data(), n, encoded.data(), static_cast<int>(encoded.size()));
        if (e < 0)
            std::abort(); // a record always fits its own size plus 2
        std::vector<uint8_t> back(static_cast<size_t>(n));
        if (ZeroUnpack(encoded.data(), e, back.data(), n) != n || back != out)
            std::abort();
    }
}

void ThroughTheReceivePath(const std::vector<uint8_t>& input) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    // The peer's end: the input, then the end of its stream.
    size_t written = 0;
    while (written < input.size()) {
        ssize_t n = ::write(pair[1], input.data() + written, input.size() - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);

    Srpc endpoint(0, 0, 0, 0x7F000001, 3);
    Register(D_Uqconnect, endpoint, [](SrpcConn*, UTConnectArg*) { return ++calls, 0; });
    Register(D_Ucmd, endpoint, [](SrpcConn*, UTCommandArg* a, UTCommandResult*) {
        calls += a->line[256] == 0; // the whole argument is there to read
        return 0;
    });
    Register(D_Ucmdr, endpoint, [](SrpcConn*, UTCommandArg*) { return ++calls, 0; });
    Register(D_Ulctrl, endpoint, [](SrpcConn*, UTLogControlArg*) { return ++calls, 0; });
    Register(D_Uqconn, endpoint, [](SrpcConn*) { return ++calls, 0; });
    Register(D_Uqinst, endpoint, [](SrpcConn*, UTInstanceArg*) { return ++calls, 0; });
    SrpcCaddr peer;
    peer.ip = 0x7F000001;
    peer.port = 1;
    SrpcConn* c = endpoint.NewConnection(peer, new Socket(pair[0], AF_UNIX, SOCK_STREAM, 0), true, false);
    if (c == nullptr)
        std::abort();
    // One message per receive; the stream's end drops the connection at the latest.
    bool dropped = false;
    for (size_t i = 0; i < input.size() + 4 && !dropped; ++i)
        dropped = endpoint.Receive(c) == 1;
    if (!dropped || c->IsConnected())
        std::abort();
    c->Release();
    // Drain what the endpoint answered, then close the peer's end.
    char sink[4096];
    while (::read(pair[1], sink, sizeof sink) > 0) {
    }
    ::close(pair[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    // The input in an allocation of its own size, so a read past it is seen.
    std::vector<uint8_t> input(data, data + size);
    DecodeAtCapacities(input);
    ThroughTheReceivePath(input);
    return 0;
}
