#include "diag/srpc/srpc.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace RQ_Srpc {

// ---------------------------------------------------------------------------
// Clock and poll

namespace {

uint64_t WallClockUs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

std::atomic<ClockSource> clock_source{nullptr};
std::atomic<uint64_t> clock_base{0}; // whole second of the first reading, in us; 0 not read yet

uint64_t SourceUs() {
    ClockSource s = clock_source.load();
    return s != nullptr ? s() : WallClockUs();
}

int SystemPoll(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

std::atomic<PollFunction> poll_function{&SystemPoll};

// The sockets a poll watches and the connections it holds, kept per thread so a
// poll allocates nothing once they have grown. A poll inside a poll (a handler
// that calls and polls for itself) uses a scratch of its own.
struct PollScratch {
    std::vector<pollfd> fds;
    std::vector<SrpcConn*> conns;
    std::vector<SrpcCmap::Item*> items;
    bool busy = false;
};

// Holds references to map items and gives them back when it ends.
class References {
public:
    References(SrpcCmap& map, std::vector<SrpcCmap::Item*>& items) : map_(map), items_(items) {}
    ~References() {
        for (SrpcCmap::Item* it : items_)
            map_.Release(it);
        items_.clear();
    }
    References(const References&) = delete;
    References& operator=(const References&) = delete;
    void Add(SrpcCmap::Item* it) { items_.push_back(it); }
    std::vector<SrpcCmap::Item*>& items() { return items_; }

private:
    SrpcCmap& map_;
    std::vector<SrpcCmap::Item*>& items_;
};

// Holds one reference to a map item and gives it back when it ends.
class ItemHold {
public:
    ItemHold(SrpcCmap& map, SrpcCmap::Item* item) : map_(map), item_(item) {}
    ~ItemHold() {
        if (item_ != nullptr)
            map_.Release(item_);
    }
    ItemHold(const ItemHold&) = delete;
    ItemHold& operator=(const ItemHold&) = delete;

private:
    SrpcCmap& map_;
    SrpcCmap::Item* item_;
};

const char* Side(bool incoming) { return incoming ? "remote" : "local"; }

} // namespace

uint64_t ClockUs() {
    uint64_t now = SourceUs();
    uint64_t base = clock_base.load();
    if (base == 0) {
        uint64_t second = now - now % 1000000u;
        if (second == 0)
            second = 1; // 0 marks "not read yet"
        clock_base.compare_exchange_strong(base, second);
        base = clock_base.load();
    }
    return now - base;
}

uint32_t ClockMs() { return static_cast<uint32_t>(ClockUs() / 1000u); }

uint64_t WallMs() { return SourceUs() / 1000u; }

void SetClockSource(ClockSource source) {
    clock_source.store(source);
    clock_base.store(0);
}

void SetPollFunction(PollFunction function) { poll_function.store(function != nullptr ? function : &SystemPoll); }

AddrText::AddrText(const SrpcCaddr& a) {
    std::snprintf(text_, sizeof text_, "%u.%u.%u.%u:%u", static_cast<unsigned>(a.ip >> 24),
                  static_cast<unsigned>((a.ip >> 16) & 0xFF), static_cast<unsigned>((a.ip >> 8) & 0xFF),
                  static_cast<unsigned>(a.ip & 0xFF), static_cast<unsigned>(a.port));
}

std::string SrpcCaddr::Text() const { return AddrText(*this).c_str(); }

// ---------------------------------------------------------------------------
// Connection map

SrpcCmap::~SrpcCmap() { Clear(); }

uint32_t SrpcCmap::Hash(const SrpcCaddr& key) const { return (static_cast<uint32_t>(key.port) << 9) ^ key.ip; }

bool SrpcCmap::Equal(const SrpcCaddr& stored, const SrpcCaddr& key) const {
    return stored.ip == key.ip && stored.port == key.port;
}

void SrpcCmap::OnRemove(Item* item) {
    if (SrpcConn* c = Value(item))
        c->Close();
}

void SrpcCmap::OnFree(Item* item) {
    if (SrpcConn* c = item->value) {
        c->element = nullptr;
        delete c;
    }
}

// ---------------------------------------------------------------------------
// Endpoint

Srpc::Srpc(int backlog_, uint32_t flags_, uint16_t port_, uint32_t address_, int recvPriority_)
    : tcp((flags_ & kUdp) == 0), flags(flags_), backlog(backlog_), address(address_), port(port_),
      recvPriority(recvPriority_) {
    if ((flags & kBroadcast) && !(flags & kUdp))
        throw Exception("Srpc initialization: broadcast could only be specified for UDP");
    if ((flags & kBroadcast) && address != 0 && backlog > 0)
        throw Exception("Srpc initialization: in broadcast server mode UDP IP address must be 0");
    if (backlog > 0 || !tcp) {
        std::unique_ptr<Socket> s(new Socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0));
        if (s->Bind(address, port) != 0)
            throw Exception("Srpc initialization: Bind error %s", s->ErrorText().c_str());
        port = s->LocalPort();
        address = s->LocalAddress();
        if ((flags & kBroadcast) && s->SetBroadcast(1) != 0)
            throw Exception("Srpc initialization: SetBroadcast error %s", s->ErrorText().c_str());
        socket = s.release();
    }
    recvBuf.reset(new unsigned char[kMaxMessage]);
    argBuf.reset(new unsigned char[kMaxRecord]);
    resBuf.reset(new unsigned char[kMaxRecord]);
    sendBuf.reset(new unsigned char[kMaxMessage]);
    testDesc.reset(new D_SrpcTest_(SrpcTestHandler));
    testpDesc.reset(new D_SrpcTestp_(SrpcTestpHandler));
}

Srpc::~Srpc() {
    stopEvent.Set(1);
    if (testThread != nullptr) {
        testThread->Stop(true);
        delete testThread;
    }
    if (recvThread != nullptr) {
        recvThread->Stop(false);
        wakeEvent.Set(1);
        recvThread->Wait();
        delete recvThread;
    }
    cmap.Clear();
    delete socket;
    for (SrpcDesc* d : table)
        delete d;
}

int Srpc::OnAccept(SrpcConn*) { return 0; }

void Srpc::OnClose(SrpcConn*) {}

void Srpc::TraceOut(int level, const char* text) {
    if (traceFn != nullptr)
        traceFn(level, text);
}

void Srpc::Trace(int level, const char* format, ...) {
    // Short lines are built on the stack: tracing costs no allocation.
    char local[1024];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(local, sizeof local, format, copy);
    va_end(copy);
    if (n < 0) {
        local[0] = '\0';
        TraceOut(level, local);
    } else if (static_cast<size_t>(n) < sizeof local) {
        TraceOut(level, local);
    } else {
        std::string text;
        FormatV(text, format, args);
        TraceOut(level, text.c_str());
    }
    va_end(args);
}

std::string Srpc::ErrorText(int code, int sockErr) {
    static const char* const texts[] = {"no_error",          "socket_error",          "bind_error",
                                        "connection_exists", "connection_refused",    "connection_rejected",
                                        "test_connection_error", "not_connected",     "multiple_connections",
                                        "send_error",        "time_out",              "disconnected"};
    if (code == kSocketError)
        return Format("socket_error (%s)", ErrnoText(sockErr).c_str());
    if (code >= 0 && code <= kDisconnected)
        return texts[code];
    return Format("invalid_error_code(%d)", code);
}

void Srpc::SetError(const char* where, int code, int level, const char* detail) {
    lastError.store(code);
    Trace(level, "%s: %s %s", where, ErrorText(code, sockError.load()).c_str(), detail != nullptr ? detail : "");
}

void Srpc::Register_(const SrpcDesc& descriptor, SrpcDesc::AnyHandler handler) {
    Trace(0, "Srpc::Register_: %s(#%d: %x) %d %d", descriptor.name, static_cast<int>(descriptor.id),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(handler)), static_cast<int>(descriptor.argSize),
          static_cast<int>(descriptor.resultSize));
    if (table.size() <= descriptor.id)
        table.resize(static_cast<size_t>(descriptor.id) + 1, nullptr);
    if (SrpcDesc* taken = table[descriptor.id])
        throw Exception("Srpc server registration error: registering %s(#%d) when it is already registered %s(#%d)\n",
                        descriptor.name, static_cast<int>(descriptor.id), taken->name, static_cast<int>(taken->id));
    SrpcDesc* copy = descriptor.Clone();
    copy->handler = handler;
    table[descriptor.id] = copy;
}

int Srpc::Start(bool receiveThread, uint32_t interval) {
    if (started)
        throw Exception("Srpc::Start: already started");
    if (tcp && backlog != 0 && socket != nullptr && socket->Listen(backlog) != 0)
        throw Exception("Srpc Start: Listen error %s", socket->ErrorText().c_str());
    testInterval = interval;
    if (testInterval != 0) {
        testThread = new RQ_SrpcInternal::TestThread(this);
        testThread->Start(false);
    }
    if (receiveThread) {
        recvThread = new RQ_SrpcInternal::RecvThread(this);
        recvThread->Start(false);
    }
    started = true;
    return 0;
}

SrpcConn* Srpc::TakeConnection(SrpcCmap::Item* item) { return item != nullptr ? cmap.Value(item) : nullptr; }

SrpcConn* Srpc::FindConnection(const SrpcCaddr& a) {
    SrpcCmap::Item* item = cmap.FindOrInsert(a, false);
    if (item == nullptr)
        return nullptr;
    SrpcConn* c = cmap.Value(item);
    if (c == nullptr)
        cmap.Release(item);
    return c;
}

SrpcConn* Srpc::NewConnection(const SrpcCaddr& a, Socket* s, bool incoming, bool reuse) {
    SrpcCmap::Item* item = cmap.FindOrInsert(a, true);
    if (SrpcConn* existing = cmap.Value(item)) {
        std::string detail = std::string(incoming ? "remote: " : "local: ") + a.Text();
        SetError("Srpc::NewConnection", kConnectionExists, reuse ? 0 : 1, detail.c_str());
        if (reuse)
            return existing;
        cmap.Release(item);
        return nullptr;
    }
    SrpcConn* c = new SrpcConn(this, a, s, s != socket, incoming);
    c->element = item;
    if (tcp && !(flags & kNoPartialBuffer))
        c->partialBuf.reset(new unsigned char[kMaxMessage]);
    cmap.SetValue(item, c);
    if (incoming) {
        if (OnAccept(c) == 1) {
            SetError("Srpc::NewConnection", kConnectionRejected, 1, a.Text().c_str());
            // The caller keeps (and closes) the socket it offered.
            c->socket = nullptr;
            c->ownSocket = false;
            c->deleting = true;
            cmap.Remove(item);
            cmap.Release(item);
            return nullptr;
        }
        ++remoteCount;
    } else {
        ++localCount;
    }
    {
        MutexLock lock(c->sendMutex);
        c->connected = true;
    }
    Trace(0, "Created %s connection with %s", Side(incoming), a.Text().c_str());
    wakeEvent.Set(1);
    return c;
}

void Srpc::DeleteConnection(SrpcConn* c) {
    SrpcCmap::Item* item = c->element;
    if (item == nullptr || cmap.IsRemoved(item) || c->deleting.exchange(true))
        return;
    if (c->incoming)
        --remoteCount;
    else
        --localCount;
    Trace(0, "Deleted %s connection with %s [ref count: %d]", Side(c->incoming), c->remote.Text().c_str(),
          cmap.RefCount(item));
    cmap.Remove(item);
}

SrpcConn* Srpc::Connect(const char* host, uint16_t p, int testMode) {
    uint32_t a = ResolveHost(host != nullptr ? host : "");
    if (a == 0)
        return nullptr;
    return Connect(a, p, testMode);
}

SrpcConn* Srpc::Connect(uint32_t a, uint16_t p, int testMode) {
    lastError.store(kNoError);
    if (a == 0)
        a = InterfaceAddress(-1);
    SrpcCaddr key;
    key.ip = a;
    key.port = p;
    SrpcConn* c;
    {
        MutexLock lock(connectMutex);
        if ((c = FindConnection(key)) != nullptr)
            return c;
        Socket* s = socket;
        if (tcp) {
            std::unique_ptr<Socket> own(new Socket(AF_INET, SOCK_STREAM, 0));
            uint16_t bindPort = backlog == 0 && cmap.Count() == 0 ? port : 0;
            // A client on a fixed port connects again at once after it closed
            // its previous connection (which waits in TIME_WAIT).
            if (bindPort != 0)
                own->SetReuseAddress(1);
            if (own->Bind(address, bindPort) != 0) {
                sockError.store(own->SavedErrno());
                SetError("Srpc::Connect", kBindError, 2, own->ErrorText().c_str());
                return nullptr;
            }
            if (a == 0xFFFFFFFF && own->SetBroadcast(1) != 0) {
                sockError.store(own->SavedErrno());
                return nullptr;
            }
            if (own->Connect(a, p) != 0) {
                sockError.store(own->SavedErrno());
                bool refused = own->SavedErrno() == ECONNREFUSED;
                SetError("Srpc::Connect", refused ? kConnectionRefused : kSocketError, refused ? 1 : 2,
                         key.Text().c_str());
                return nullptr;
            }
            s = own.release();
        }
        c = NewConnection(key, s, false, false);
        if (c == nullptr) {
            if (tcp)
                delete s;
            return nullptr;
        }
    }
    bool test = !((tcp && testMode != 1) || a == 0xFFFFFFFF || testMode == -1);
    if (test) {
        if (c->Test(1000, testMode == 2 ? 1 : 0) != 0) {
            SetError("Srpc::Connect", kTestConnectionError, 2, key.Text().c_str());
            DeleteConnection(c);
            c->Release();
            return nullptr;
        }
        if (testMode == 2)
            c->Disconnect(true);
    }
    return c;
}

int Srpc::Call(uint16_t functionId, const void* argument, uint16_t argumentSize, void* result, uint16_t resultSize,
               int timeout) {
    lastError.store(kNoError);
    SrpcCmap::Item* item = cmap.First(false);
    if (item == nullptr) {
        SetError("Srpc::Call", kNotConnected, 2, "");
        return -1;
    }
    ItemHold hold(cmap, item);
    if (cmap.Count() >= 2) {
        SetError("Srpc::Call", kMultipleConnections, 2, "");
        return -1;
    }
    SrpcConn* c = cmap.Value(item);
    if (c == nullptr) {
        SetError("Srpc::Call", kNotConnected, 2, "");
        return -1;
    }
    int r = c->Call(functionId, argument, argumentSize, result, resultSize, timeout);
    if (r == -1) {
        lastError.store(c->lastError.load());
        sockError.store(c->sockError.load());
        DeleteConnection(c);
    }
    return r;
}

void Srpc::DropOldestUdpPeer() {
    SrpcCmap::Item* oldest = nullptr;
    for (SrpcCmap::Item* it = cmap.First(); it != nullptr; it = cmap.Next(it)) {
        SrpcConn* c = cmap.Value(it);
        if (c == nullptr || !c->incoming)
            continue;
        if (oldest == nullptr || c->lastHeard < cmap.Value(oldest)->lastHeard) {
            cmap.AddRef(it);
            if (oldest != nullptr)
                cmap.Release(oldest);
            oldest = it;
        }
    }
    if (oldest != nullptr) {
        SrpcConn* c = cmap.Value(oldest);
        Trace(1, "Dropped idle remote connection with %s", AddrText(c->remote).c_str());
        DeleteConnection(c);
        cmap.Release(oldest);
    }
}

int Srpc::Poll(int timeoutMs) {
    thread_local PollScratch mine;
    std::unique_ptr<PollScratch> nested;
    PollScratch* scratch = &mine;
    if (mine.busy) {
        nested.reset(new PollScratch);
        scratch = nested.get();
    }
    struct Busy {
        PollScratch* s;
        ~Busy() {
            s->busy = false;
            s->fds.clear();
            s->conns.clear();
        }
    } busy{scratch};
    scratch->busy = true;
    References hold(cmap, scratch->items);
    std::vector<pollfd>& fds = scratch->fds;
    std::vector<SrpcConn*>& conns = scratch->conns;
    bool own = socket != nullptr && (!tcp || remoteCount.load() < backlog);
    if (own)
        fds.push_back(pollfd{socket->Descriptor(), POLLIN, 0});
    if (tcp) {
        for (SrpcCmap::Item* it = cmap.First(); it != nullptr; it = cmap.Next(it)) {
            SrpcConn* c = cmap.Value(it);
            if (c == nullptr)
                continue;
            MutexLock lock(c->sendMutex);
            if (!c->connected || c->socket == nullptr)
                continue;
            cmap.AddRef(it);
            hold.Add(it);
            fds.push_back(pollfd{c->socket->Descriptor(), POLLIN, 0});
            conns.push_back(c);
        }
    }
    if (fds.empty())
        return 1;
    int rc;
    do
        rc = poll_function.load()(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int err = errno;
        if (err == ENOBUFS) {
            Trace(2, "FrpcSrv: select error %s", ErrnoText(err).c_str());
            return 1;
        }
        throw Exception("FrpcSrv: select error %s", ErrnoText(err).c_str());
    }
    if (rc == 0)
        return 0;
    size_t first = 0;
    if (own) {
        first = 1;
        if (fds[0].revents != 0) {
            if (tcp) {
                MutexLock lock(connectMutex);
                Socket* accepted = socket->Accept();
                if (accepted != nullptr) {
                    SrpcCaddr a;
                    a.ip = accepted->PeerAddress();
                    a.port = accepted->PeerPort();
                    SrpcConn* c = NewConnection(a, accepted, true, false);
                    if (c == nullptr)
                        delete accepted;
                    else
                        c->Release();
                }
            } else {
                Receive(nullptr);
            }
        }
    }
    for (size_t i = first; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
            continue;
        SrpcConn* c = conns[i - first];
        if (!c->IsConnected())
            continue;
        Trace(0, "Event on TCP connection %s (Rcnt = %d)", c->remote.Text().c_str(), cmap.RefCount(c->element));
        Receive(c);
    }
    return 0;
}

int Srpc::Receive(SrpcConn* c) {
    const bool partial = c != nullptr && c->partialBuf != nullptr;
    unsigned char* buf = partial ? c->partialBuf.get() : recvBuf.get();
    int have = partial ? c->partialLen : 0;
    bool found = false; // the connection was looked up here (UDP sender)
    int firstWait = 0;  // the socket was reported readable
    const int nextWait = partial ? 0 : 200;

    auto drop = [&]() -> int {
        if (c == nullptr)
            return 0;
        if (!found)
            cmap.AddRef(c->element);
        SrpcCmap::Item* item = c->element;
        c->Disconnect(false);
        cmap.Release(item);
        return 1;
    };

    for (;;) {
        int want;
        if (!tcp) {
            want = kMaxMessage;
        } else if (have < kHeaderSize) {
            want = kHeaderSize - have;
        } else {
            uint16_t id, length;
            ReadHeader(buf, &id, &length);
            if (kHeaderSize + length > kMaxMessage)
                return drop();
            want = kHeaderSize + length - have;
        }
        int n;
        if (c != nullptr) {
            MutexLock lock(c->sendMutex);
            if (c->socket == nullptr)
                n = -1;
            else
                n = c->socket->Receive(buf + have, want, 0, firstWait, nextWait);
        } else {
            // The endpoint's datagram socket; its last peer is shared with senders.
            SrpcCaddr from;
            {
                MutexLock lock(sendMutex);
                n = socket->Receive(buf, want, 0, firstWait, 0);
                from.ip = socket->PeerAddress();
                from.port = socket->PeerPort();
            }
            if (n >= 0) {
                MutexLock lock(connectMutex);
                SrpcConn* existing = FindConnection(from);
                if (existing == nullptr && remoteCount.load() >= kMaxUdpPeers)
                    DropOldestUdpPeer();
                c = existing != nullptr ? existing : NewConnection(from, socket, true, true);
                if (c == nullptr)
                    return 0;
                found = true;
                c->lastHeard = ++heardCounter;
            }
        }
        if (n == Socket::kTimeout) {
            if (partial) {
                c->partialLen = static_cast<uint16_t>(have);
                return 0;
            }
            return drop();
        }
        if (n < 0)
            return drop();
        if (n == 0)
            return drop();
        have += n;
        if (have >= kHeaderSize) {
            uint16_t id, length;
            ReadHeader(buf, &id, &length);
            if (have >= kHeaderSize + length)
                break;
        }
        if (!tcp)
            return drop();
        if (!partial)
            firstWait = 200;
    }

    c->lastActivity.store(0);
    if (c->Rprocess(buf, found) == 1)
        return drop();
    if (!found) {
        c->lastActivity.store(ClockMs() | 1u);
        c->partialLen = 0;
    }
    return 0;
}

void Srpc::TestConnection() {
    // A snapshot of the map, each item held.
    std::vector<SrpcCmap::Item*> snapshot;
    References hold(cmap, snapshot);
    for (SrpcCmap::Item* it = cmap.First(); it != nullptr; it = cmap.Next(it)) {
        cmap.AddRef(it);
        hold.Add(it);
    }
    std::vector<SrpcCmap::Item*>& items = hold.items();
    if (items.empty())
        return;
    size_t start = 1;
    SrpcConn* last = lastTested.load();
    for (size_t i = 0; i < items.size(); ++i) {
        if (last != nullptr && cmap.Value(items[i]) == last) {
            start = i + 1;
            break;
        }
    }
    uint32_t now = ClockMs();
    for (size_t k = 0; k < items.size() && !testThread->StopRequested(); ++k) {
        SrpcConn* c = cmap.Value(items[(start + k) % items.size()]);
        if (c == nullptr)
            continue;
        uint32_t activity = c->lastActivity.load();
        if (activity == 0 || static_cast<uint32_t>(now - activity) <= testInterval)
            continue;
        if (c->Test(5000, 0) == 0) {
            lastTested.store(c);
            continue;
        }
        Trace(2, "TestConnection error: %s", c->GetErrorText().c_str());
        c->Disconnect(false);
        break;
    }
}

// ---------------------------------------------------------------------------
// Connection

SrpcConn::SrpcConn(Srpc* endpoint, const SrpcCaddr& address, Socket* s, bool own, bool in)
    : socket(s), ownSocket(own), remote(address), incoming(in), srpc(endpoint) {}

SrpcConn::~SrpcConn() {
    if (ownSocket)
        delete socket;
}

bool SrpcConn::IsConnected() {
    MutexLock lock(sendMutex);
    return connected;
}

bool SrpcConn::CallWaiting() { return rca.event.State() == 0; }

std::string SrpcConn::GetErrorText() const { return Srpc::ErrorText(lastError.load(), sockError.load()); }

uint32_t SrpcConn::GetLocalAddress() {
    MutexLock lock(sendMutex);
    return socket != nullptr ? socket->LocalAddress() : 0;
}

uint16_t SrpcConn::GetLocalPort() {
    MutexLock lock(sendMutex);
    return socket != nullptr ? socket->LocalPort() : 0;
}

void SrpcConn::Release() {
    if (element != nullptr)
        srpc->cmap.Release(element);
}

void SrpcConn::SetError(const char* where, int code, int level, const char* detail) {
    lastError.store(code);
    srpc->Trace(level, "%s: %s %s", where, Srpc::ErrorText(code, sockError.load()).c_str(),
                detail != nullptr ? detail : "");
    MutexLock lock(rca.lock);
    rca.result = nullptr;
    rca.size = 0;
    rca.event.Set(2);
}

int SrpcConn::Send(uint16_t functionId, const void* record, int size) {
    MutexLock lock(srpc->sendMutex);
    unsigned char* m = srpc->sendBuf.get();
    int n = ZeroPack(record, size, m + kHeaderSize, kMaxPayload);
    if (n < 0)
        return 1;
    WriteHeader(m, functionId, static_cast<uint16_t>(n));
    if (socket == nullptr)
        return -1;
    int total = kHeaderSize + n;
    int sent = srpc->tcp ? socket->Send(m, total) : socket->Send(m, total, 0, remote.ip, remote.port);
    return sent == total ? 0 : -1;
}

bool SrpcConn::TimeOut(const char* detail) {
    MutexLock lock(rca.lock);
    if (rca.event.State() != 0)
        return false; // the result (or a failure) came first
    lastError.store(kTimeOut);
    srpc->Trace(2, "SrpcConn::Call: %s %s", Srpc::ErrorText(kTimeOut, 0).c_str(), detail);
    rca.result = nullptr;
    rca.size = 0;
    rca.event.Set(2);
    return true;
}

int SrpcConn::Call(uint16_t functionId, const void* argument, uint16_t argumentSize, void* result,
                   uint16_t resultSize, int timeout) {
    MutexLock use(useMutex);
    SrpcCmap& map = srpc->cmap;
    map.AddRef(element);
    ItemHold hold(map, element);
    const AddrText where(remote);
    {
        MutexLock send(sendMutex);
        if (!connected) {
            SetError("SrpcConn::Call", kNotConnected, 2, "");
            return -1;
        }
        lastActivity.store(ClockMs() | 1u);
        if (resultSize != 0) {
            MutexLock lock(rca.lock);
            if (rca.event.State() == 0)
                throw Exception("Assert failed: \"%s\"", "rca.event");
            rca.result = result;
            rca.size = resultSize;
            rca.event.Reset();
        }
        int s = Send(functionId, argument, argumentSize);
        if (s != 0) {
            std::string detail = s < 0 ? Format("(%s; i/o error on header; %s)", where.c_str(),
                                                socket != nullptr ? socket->ErrorText().c_str() : "no socket")
                                       : Format("(%s; logical error on header; %d)", where.c_str(), s);
            if (s < 0 && socket != nullptr)
                sockError.store(socket->SavedErrno());
            SetError("SrpcConn::Call", kSendError, 2, detail.c_str());
            return -1;
        }
    }
    if (resultSize == 0)
        return 0;
    char detail[96];
    if (srpc->recvThread != nullptr) {
        if (rca.event.Wait(timeout < 0 ? Event::kForever : static_cast<uint32_t>(timeout)) == 0) {
            std::snprintf(detail, sizeof detail, "(on receiving result (separate thread) %s: %d)", where.c_str(),
                          static_cast<int>(functionId));
            TimeOut(detail);
        }
    } else {
        // No receive thread: this call polls the endpoint itself until its result.
        const uint32_t deadline = ClockMs() + static_cast<uint32_t>(timeout);
        for (;;) {
            int32_t past = static_cast<int32_t>(ClockMs() - deadline);
            if (timeout >= 0 && past >= 1) {
                std::snprintf(detail, sizeof detail, "(on receiving result %s: %d)", where.c_str(),
                              static_cast<int>(functionId));
                TimeOut(detail);
                break;
            }
            srpc->Poll(timeout <= 0 ? timeout : -past);
            if (rca.event.State() != 0)
                break;
        }
    }
    return rca.event.State() == 1 ? 0 : -1;
}

int SrpcConn::Test(int timeout, int parameter) {
    SrpcTestResult result;
    if (parameter == 0)
        return Call(kIdSrpcTest, nullptr, 0, &result, sizeof result, timeout);
    U8 byte;
    byte = static_cast<uint8_t>(parameter);
    return Call(kIdSrpcTestp, &byte, 1, &result, sizeof result, timeout);
}

void SrpcConn::Disconnect(bool markFirst) {
    if (element == nullptr || srpc->cmap.IsRemoved(element))
        return;
    // A call waiting for its result holds useMutex: end it first, so that it lets
    // go of the connection now rather than at its time-out.
    if (!markFirst && CallWaiting())
        SetError("SrpcConn::Rprocess", kDisconnected, 2, "destructing connection");
    MutexLock use(useMutex);
    if (markFirst) {
        MutexLock send(sendMutex);
        connected = false;
    }
    srpc->DeleteConnection(this);
}

void SrpcConn::Close() {
    {
        MutexLock send(sendMutex);
        if (connected) {
            connected = false;
            srpc->Trace(0, "Disconnected %s connection with %s", incoming ? "remote" : "local", remote.Text().c_str());
            Send(kIdClose, nullptr, 0);
            srpc->OnClose(this);
        }
        if (ownSocket && socket != nullptr) {
            socket->Close();
            delete socket;
        }
        socket = nullptr;
        ownSocket = false;
    }
    if (CallWaiting())
        SetError("SrpcConn::Rprocess", kDisconnected, 2, "destructing connection");
}

int SrpcConn::Rprocess(const unsigned char* message, bool releaseWhenDone) {
    uint16_t id, length;
    ReadHeader(message, &id, &length);
    const unsigned char* payload = message + kHeaderSize;
    const AddrText where(remote);
    SrpcDesc* desc = id < srpc->table.size() ? srpc->table[id] : nullptr;
    if (desc == nullptr) {
        switch (id) {
        case kIdSrpcTest:
            desc = srpc->testDesc.get();
            break;
        case kIdSrpcTestp:
            desc = srpc->testpDesc.get();
            break;
        case kIdResult: {
            {
                MutexLock lock(rca.lock);
                if (rca.event.State() != 0) {
                    srpc->Trace(1, "RpcSrv: Unexpected (or too late) result received %s", where.c_str());
                    return 1;
                }
                int expected = rca.size;
                int n = ZeroUnpack(payload, length, rca.result, expected);
                rca.result = nullptr;
                rca.size = 0;
                if (n != expected) {
                    srpc->Trace(2, "RpcSrv: Invalid result length %s %d", where.c_str(), n);
                    return 1;
                }
                rca.event.Set(1);
            }
            if (releaseWhenDone)
                Release();
            return 0;
        }
        case kIdClose:
            srpc->Trace(0, "Connection closed by remote request: %s", where.c_str());
            {
                MutexLock send(sendMutex);
                connected = false;
            }
            srpc->OnClose(this);
            if (CallWaiting())
                SetError("SrpcConn::Rprocess", kDisconnected, 2, "by remote part");
            return 1;
        default:
            srpc->Trace(2, "RpcSrv: Invalid call ID %s %d", where.c_str(), static_cast<int>(id));
            return 1;
        }
    }
    unsigned char* arg = srpc->argBuf.get();
    unsigned char* res = srpc->resBuf.get();
    int n = length != 0 ? ZeroUnpack(payload, length, arg, kMaxRecord) : 0;
    if (n != desc->argSize) {
        srpc->Trace(2, "RpcSrv: invalid argument length %s %d", where.c_str(), n);
        return 1;
    }
    std::memset(res, 0, desc->resultSize);
    srpc->Trace(0, "Calling function ID=%d", static_cast<int>(id));
    int r;
    try {
        r = desc->Invoke(this, arg, res);
    } catch (const std::exception& e) {
        srpc->Trace(2, "RpcSrv: function ID=%d failed: %s", static_cast<int>(id), e.what());
        r = 1;
    }
    srpc->Trace(0, "Function ID=%d, result=%d", static_cast<int>(id), r);
    if (r != 1 && desc->resultSize != 0) {
        MutexLock send(sendMutex);
        if (!connected)
            return 1;
        int s = Send(kIdResult, res, desc->resultSize);
        if (s < 0) {
            srpc->Trace(2, "RpcSrv: header send error %s %s", where.c_str(),
                        socket != nullptr ? socket->ErrorText().c_str() : "no socket");
            return 1;
        }
        if (s > 0) {
            srpc->Trace(2, "RpcSrv: header send logical error %s %d", where.c_str(), s);
            return 1;
        }
    }
    if (r == 2) {
        MutexLock send(sendMutex);
        connected = false;
    }
    if (r == 0 && releaseWhenDone)
        Release();
    return r == 0 ? 0 : 1;
}

} // namespace RQ_Srpc

// ---------------------------------------------------------------------------
// Threads

namespace RQ_SrpcInternal {

using RQ_Srpc::Exception;

void RecvThread::Run() {
    try {
        SetPriority(static_cast<unsigned>(srpc->recvPriority));
    } catch (const Exception& e) {
        srpc->Trace(2, "SRPC Receive Thread exception: %s", e.Text().c_str());
    }
    while (!StopRequested()) {
        try {
            srpc->wakeEvent.Reset();
            if (srpc->Poll(200) == 1)
                srpc->wakeEvent.Wait(200);
        } catch (const Exception& e) {
            srpc->Trace(2, "SRPC Receive Thread exception: %s", e.Text().c_str());
            srpc->wakeEvent.Wait(200); // a failure that repeats does not spin
        } catch (...) {
            srpc->Trace(2, "SRPC Receive Thread unknown exception");
            srpc->wakeEvent.Wait(200);
        }
    }
}

void TestThread::Run() {
    try {
        SetPriority(6);
    } catch (const Exception& e) {
        srpc->Trace(2, "SRPC Test Thread exception: %s", e.Text().c_str());
    }
    while (!StopRequested()) {
        if (srpc->stopEvent.Wait(500) != 0 || StopRequested())
            break;
        try {
            srpc->TestConnection();
        } catch (const Exception& e) {
            srpc->Trace(2, "SRPC Test Thread exception: %s", e.Text().c_str());
        }
    }
}

} // namespace RQ_SrpcInternal
