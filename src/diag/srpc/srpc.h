// One endpoint of the unit-test link's RPC protocol and its connections.
//
// An endpoint is a TCP client (each Connect opens a TCP socket), a TCP server (a
// bound socket that listens and accepts) or a UDP endpoint (one bound datagram
// socket, one connection per peer address, optionally with broadcast). It serves
// the procedures registered with it, calls the peer's through a connection, and
// learns of everything the peers send by polling its sockets: on its receive
// thread ("SrpcRecvThread"), or inside a call that waits for its result when it
// has none. An optional test thread ("SrpcTestThread") probes connections that
// have been idle for longer than the test interval and drops those that do not
// answer.
//
// Failures of calls and connections are numeric codes with fixed texts
// (ErrorText); trace lines go to the endpoint's trace function with a level: 0
// routine, 1 warning, 2 error.
#pragma once

#include "diag/srpc/rch_map.h"
#include "diag/srpc/srpc_msg.h"
#include "diag/srpc/srpc_os.h"

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RQ_SrpcInternal {
class RecvThread;
class TestThread;
} // namespace RQ_SrpcInternal

namespace RQ_Srpc {

class Srpc;
class SrpcConn;

// The library's clock: milliseconds (wrapping u32) and microseconds since the
// whole second in which it was first read; WallMs is the wall clock.
uint32_t ClockMs();
uint64_t ClockUs();
uint64_t WallMs();
// Replaces the wall-clock reading under the clock (microseconds since 1970);
// null restores it. The clock starts counting again from the new source.
using ClockSource = uint64_t (*)();
void SetClockSource(ClockSource source);

// Replaces the wait on the endpoint's sockets (poll); null restores it.
using PollFunction = int (*)(pollfd* fds, nfds_t count, int timeoutMs);
void SetPollFunction(PollFunction function);

struct SrpcCaddr;

// The text of a connection's address, built without allocating.
class AddrText {
public:
    explicit AddrText(const SrpcCaddr& address);
    const char* c_str() const { return text_; }

private:
    char text_[24];
};

// The address of a connection and the key of the connection map.
struct SrpcCaddr {
    uint32_t ip = 0; // host order; 0 any, 0xFFFFFFFF broadcast
    uint16_t port = 0;
    // "a.b.c.d:port"
    std::string Text() const;
};

class SrpcCmap : public _Lib_RchMap::RchMap<SrpcCaddr, SrpcConn*, 1024> {
public:
    ~SrpcCmap() override;
    uint32_t Hash(const SrpcCaddr& key) const override;
    bool Equal(const SrpcCaddr& stored, const SrpcCaddr& key) const override;
    // Closes the item's connection.
    void OnRemove(Item* item) override;
    // Deletes the item's connection.
    void OnFree(Item* item) override;
};

// Error codes of calls and connections.
enum SrpcError {
    kNoError = 0,
    kSocketError = 1,
    kBindError = 2,
    kConnectionExists = 3,
    kConnectionRefused = 4,
    kConnectionRejected = 5,
    kTestConnectionError = 6,
    kNotConnected = 7,
    kMultipleConnections = 8,
    kSendError = 9,
    kTimeOut = 10,
    kDisconnected = 11,
};

using TraceFunction = void (*)(int level, const char* text);

class SrpcConn {
public:
    // Calls procedure functionId of the peer. With a result size, waits up to
    // timeout ms (negative: no limit) for the result, which is decoded into
    // result. 0 on success, -1 with the code in LastError.
    int Call(uint16_t functionId, const void* argument, uint16_t argumentSize, void* result, uint16_t resultSize,
             int timeout);
    // "SrpcTest" (parameter 0) or "SrpcTestp" with the parameter's low byte.
    int Test(int timeout, int parameter);
    // Deletes the connection (closing it); markFirst marks it not connected first,
    // so no close notice is sent.
    void Disconnect(bool markFirst);
    // Gives back one reference of the connection (as returned by Connect).
    void Release();

    // Processes one complete message (header and payload): runs the served
    // procedure or completes the waiting call. 0: keep the connection; 1: drop it.
    int Rprocess(const unsigned char* message, bool releaseWhenDone);
    // Sends one message: 0, -1 when the socket took fewer bytes, 1 when the record
    // does not encode into a message. The caller holds sendMutex.
    int Send(uint16_t functionId, const void* record, int size);
    // Closes the connection when its map item is removed: the close notice while
    // still connected, the own socket closed, a waiting call woken.
    void Close();
    // Records a failure (through the endpoint's trace) and ends a waiting call.
    void SetError(const char* where, int code, int level, const char* detail);

    uint32_t GetLocalAddress();
    uint16_t GetLocalPort();
    const SrpcCaddr& GetRemoteAddress() const { return remote; }
    bool IsConnected();
    bool IsIncoming() const { return incoming; }
    int LastError() const { return lastError.load(); }
    std::string GetErrorText() const;
    uint16_t PartialLen() const { return partialLen; }
    uint32_t LastActivity() const { return lastActivity.load(); }
    Srpc* Endpoint() const { return srpc; }

private:
    friend class Srpc;
    friend class SrpcCmap;
    friend class RQ_SrpcInternal::TestThread;

    SrpcConn(Srpc* endpoint, const SrpcCaddr& address, Socket* socket, bool ownSocket, bool incoming);
    ~SrpcConn();
    SrpcConn(const SrpcConn&) = delete;
    SrpcConn& operator=(const SrpcConn&) = delete;
    bool CallWaiting();
    // Ends a call still waiting for its result with "time_out"; false when
    // something else ended it first.
    bool TimeOut(const char* detail);

    Mutex useMutex{true, true};
    Mutex sendMutex{false, true};
    Socket* socket;
    bool ownSocket;
    SrpcCaddr remote;
    bool connected = false;
    bool incoming;
    struct Rendezvous {
        Event event{Event::kInitiallySet}; // 1 result stored, 2 failure recorded; clear while a call waits
        Mutex lock{false, true};
        void* result = nullptr;
        uint16_t size = 0;
    } rca;
    uint16_t partialLen = 0;
    std::unique_ptr<unsigned char[]> partialBuf;
    Srpc* srpc;
    std::atomic<uint32_t> lastActivity{0};
    std::atomic<int> lastError{0};
    std::atomic<int> sockError{0};
    SrpcCmap::Item* element = nullptr;
    std::atomic<bool> deleting{false};
    uint64_t lastHeard = 0; // order of the last datagram from a UDP peer
};

class Srpc {
public:
    static constexpr uint32_t kUdp = 1;
    static constexpr uint32_t kNoPartialBuffer = 2;
    static constexpr uint32_t kBroadcast = 16;
    // Most connections that UDP peers create; a new sender then replaces the one
    // heard from longest ago.
    static constexpr int kMaxUdpPeers = 64;

    // backlog: TCP listen backlog and most live accepted connections (0: client);
    // UDP: above 0 marks server mode. Throws Exception on a bad combination and on
    // bind and broadcast failures.
    Srpc(int backlog, uint32_t flags, uint16_t port, uint32_t address, int recvPriority);
    virtual ~Srpc();
    Srpc(const Srpc&) = delete;
    Srpc& operator=(const Srpc&) = delete;

    // Called for every connection a peer creates; 1 rejects it.
    virtual int OnAccept(SrpcConn* connection);
    // Called when a connected connection is closed by either side.
    virtual void OnClose(SrpcConn* connection);
    // Receives the trace lines; passes them to the trace function.
    virtual void TraceOut(int level, const char* text);

    // Serves a procedure: stores a clone of the descriptor carrying the handler.
    // Throws when the id is taken. Before Start.
    void Register_(const SrpcDesc& descriptor, SrpcDesc::AnyHandler handler);
    void SetTraceFunction(TraceFunction function) { traceFn = function; }
    // Listens (TCP server) and starts the threads. Throws when started twice.
    int Start(bool receiveThread, uint32_t testInterval);
    // The connection to the peer, holding one reference for the caller, or null.
    // testMode: -1 never test; 0 test UDP connections; 1 test always; 2 test with
    // "SrpcTestp" 1 and disconnect.
    SrpcConn* Connect(uint32_t address, uint16_t port, int testMode);
    SrpcConn* Connect(const char* host, uint16_t port, int testMode);
    // Calls through the endpoint's only connection; a failed connection is deleted.
    int Call(uint16_t functionId, const void* argument, uint16_t argumentSize, void* result, uint16_t resultSize,
             int timeout);
    std::string GetErrorText() const { return ErrorText(lastError.load(), sockError.load()); }
    static std::string ErrorText(int code, int sockError);
    int LastError() const { return lastError.load(); }

    // Internal operations of the connections and threads.
    SrpcConn* FindConnection(const SrpcCaddr& address);
    SrpcConn* NewConnection(const SrpcCaddr& address, Socket* socket, bool incoming, bool reuse);
    void DeleteConnection(SrpcConn* connection);
    void SetError(const char* where, int code, int level, const char* detail);
    void Trace(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Waits up to timeout ms (negative: no limit) for any socket and handles what
    // arrived. 0: polled; 1: nothing to poll (or a tolerated wait failure).
    int Poll(int timeoutMs);
    // Reads from the connection (or, with none, from the UDP socket) and processes
    // a complete message. 0: processed or more awaited; 1: connection dropped.
    int Receive(SrpcConn* connection);

    uint16_t Port() const { return port; }
    uint32_t Address() const { return address; }
    size_t TableSize() const { return table.size(); }
    int LocalCount() const { return localCount.load(); }
    int RemoteCount() const { return remoteCount.load(); }
    int ConnectionCount() { return cmap.Count(); }
    bool HasReceiveThread() const { return recvThread != nullptr; }

private:
    friend class SrpcConn;
    friend class RQ_SrpcInternal::RecvThread;
    friend class RQ_SrpcInternal::TestThread;

    SrpcConn* TakeConnection(SrpcCmap::Item* item); // the item's connection, or null
    void DropOldestUdpPeer();
    void TestConnection();

    bool started = false;
    bool tcp;
    uint32_t flags;
    int backlog;
    std::atomic<int> localCount{0};
    std::atomic<int> remoteCount{0};
    Socket* socket = nullptr;
    uint32_t address;
    uint16_t port;
    std::vector<SrpcDesc*> table;
    std::unique_ptr<SrpcDesc> testDesc;
    std::unique_ptr<SrpcDesc> testpDesc;
    SrpcCmap cmap;
    std::unique_ptr<unsigned char[]> recvBuf;
    std::unique_ptr<unsigned char[]> argBuf;
    std::unique_ptr<unsigned char[]> resBuf;
    Mutex sendMutex{false, true};
    Mutex connectMutex{false, true};
    std::unique_ptr<unsigned char[]> sendBuf;
    TraceFunction traceFn = nullptr;
    std::atomic<int> lastError{0};
    std::atomic<int> sockError{0};
    Event wakeEvent{0};
    Event stopEvent{0}; // ends the test thread's sleep at destruction
    std::atomic<SrpcConn*> lastTested{nullptr};
    RQ_SrpcInternal::TestThread* testThread = nullptr;
    RQ_SrpcInternal::RecvThread* recvThread = nullptr;
    uint32_t testInterval = 0;
    int recvPriority;
    uint64_t heardCounter = 0; // orders UDP peers by their last datagram
};

// Registers a typed handler for the procedure declared by descriptor.
template <class D>
void Register(const D& descriptor, Srpc& endpoint, typename D::Handler handler) {
    endpoint.Register_(descriptor, reinterpret_cast<SrpcDesc::AnyHandler>(handler));
}

} // namespace RQ_Srpc

namespace RQ_SrpcInternal {

// Polls the endpoint until stopped.
class RecvThread : public RQ_Srpc::Thread {
public:
    explicit RecvThread(RQ_Srpc::Srpc* endpoint) : Thread("SrpcRecvThread"), srpc(endpoint) {}
    void Run() override;

private:
    RQ_Srpc::Srpc* srpc;
};

// Probes idle connections every 500 ms.
class TestThread : public RQ_Srpc::Thread {
public:
    explicit TestThread(RQ_Srpc::Srpc* endpoint) : Thread("SrpcTestThread"), srpc(endpoint) {}
    void Run() override;

private:
    RQ_Srpc::Srpc* srpc;
};

} // namespace RQ_SrpcInternal
