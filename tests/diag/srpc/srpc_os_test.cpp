// test-labels: unit
// The unit-test link's operating-system layer: its mutex and event, its threads
// with their hooks and priorities, its sockets on loopback and its text helpers.
#include "diag/srpc/srpc_os.h"

#include "srpc_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace RQ_Srpc;

namespace {

using srpctest::kLoopback;
using srpctest::ThrownText;

long long MsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// ---------------------------------------------------------------------------
// Mutex and event

TEST(SrpcMutex, ChecksRecursionOwnerAndDestruction) {
    Mutex m(false, true);
    m.Lock();
    EXPECT_EQ("Mutex::Lock: recursion", ThrownText([&] { m.Lock(); }));
    std::string fromOther;
    std::thread([&] { fromOther = ThrownText([&] { m.Unlock(); }); }).join();
    EXPECT_EQ("Mutex::Unlock: not owner", fromOther);
    // Both refusals left the mutex held by its owner.
    EXPECT_EQ(CurrentThreadId(), m.Owner());
    m.Unlock();
    EXPECT_EQ(0, m.Owner());

    Mutex r(true, true);
    r.Lock();
    r.Lock();
    r.Unlock();
    std::atomic<bool> taken{false};
    std::thread other([&] {
        r.Lock();
        taken = true;
        r.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.load()) << "one unlock of two released a recursive mutex";
    r.Unlock();
    other.join();
    EXPECT_TRUE(taken.load());

    // Destruction clears the magic word: a second destruction finds it wrong.
    alignas(Mutex) unsigned char storage[sizeof(Mutex)];
    Mutex* d = new (storage) Mutex(false, true);
    EXPECT_EQ(Mutex::kMagic, d->Magic());
    d->~Mutex();
    EXPECT_EQ(0u, d->Magic());
    EXPECT_EQ("Mutex::Lock: corrupted (magic)", ThrownText([&] { d->Lock(); }));
    EXPECT_EQ("Mutex::Lock: corrupted", ThrownText([&] { d->~Mutex(); }));
}

TEST(SrpcEvent, WaitZeroTable) {
    struct Case {
        uint8_t flags;
        bool set;
        uint8_t expect;
        uint8_t after;
    } cases[] = {
        {0, false, 0, 0},
        {Event::kAutoReset, true, 7, 0},
        {0, true, 7, 7},
        {Event::kInitiallySet, false, 1, 1},
        {Event::kInitiallySet | Event::kAutoReset, false, 1, 0},
    };
    for (const Case& c : cases) {
        Event e(c.flags);
        if (c.set)
            e.Set(7);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.expect, e.Wait(0)) << int(c.flags);
        EXPECT_LT(MsSince(t0), 1000);
        EXPECT_EQ(c.after, e.State()) << int(c.flags);
    }
}

TEST(SrpcEvent, TimedWaitKeepsItsDeadlineThroughWakeUps) {
    for (bool nudge : {false, true}) {
        Event e(Event::kAutoReset);
        std::atomic<bool> done{false};
        std::thread setter([&] {
            // At most 3 s of Set(0): a wait that restarts on each wake-up would
            // outlast them all.
            for (int i = 0; nudge && i < 30 && !done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                e.Set(0);
            }
        });
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, e.Wait(1500));
        long long ms = MsSince(t0);
        done = true;
        setter.join();
        EXPECT_GE(ms, 1500) << nudge;
        EXPECT_LT(ms, 3000) << nudge;
    }
    // A value set while waiting ends the wait with it.
    Event e(0);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        e.Set(2);
    });
    EXPECT_EQ(2, e.Wait(Event::kForever));
    setter.join();
}

// ---------------------------------------------------------------------------
// Threads

std::vector<std::string>* hook_log = nullptr;
Mutex* hook_log_mutex = nullptr;

void LogHook(Thread* t, void* arg) {
    if (hook_log == nullptr)
        return;
    MutexLock lock(*hook_log_mutex);
    hook_log->push_back(std::string(static_cast<const char*>(arg)) + (Thread::Current() == t ? "@own" : "@other"));
}

struct RecordingThread : Thread {
    explicit RecordingThread(bool autoDelete = false, std::atomic<bool>* deleted = nullptr)
        : Thread("RecordingThreadWithLongName", autoDelete), deleted_(deleted) {}
    ~RecordingThread() override {
        if (deleted_ != nullptr)
            *deleted_ = true;
    }
    void Run() override {
        current = Thread::Current();
        if (hook_log != nullptr) {
            MutexLock lock(*hook_log_mutex);
            hook_log->push_back("run");
        }
        if (sleepMs != 0)
            SleepMs(sleepMs);
        ran = true;
    }
    void OnExit() override {
        if (hook_log != nullptr) {
            MutexLock lock(*hook_log_mutex);
            hook_log->push_back("exit");
        }
    }
    std::atomic<Thread*> current{nullptr};
    std::atomic<bool> ran{false};
    uint32_t sleepMs = 0;
    std::atomic<bool>* deleted_;
};

TEST(SrpcThread, HooksRunInOrderOnTheThread) {
    std::vector<std::string> log;
    Mutex m;
    hook_log = &log;
    hook_log_mutex = &m;
    Thread::AddStartHook(LogHook, const_cast<char*>("start1"));
    Thread::AddStartHook(LogHook, const_cast<char*>("start2"));
    RecordingThread t;
    EXPECT_STREQ("RecordingThreadW", t.Name());
    t.AddExitHook(LogHook, const_cast<char*>("exit1"));
    t.AddExitHook(LogHook, const_cast<char*>("exit2"));
    EXPECT_TRUE(t.StopRequested());
    t.Start(true);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(&t, t.current.load());
    std::vector<std::string> expect = {"start1@own", "start2@own", "run", "exit", "exit2@own", "exit1@own"};
    EXPECT_EQ(expect, log);
    EXPECT_EQ(nullptr, Thread::Current());
    Thread* foreign = &t;
    std::thread([&] { foreign = Thread::Current(); }).join();
    EXPECT_EQ(nullptr, foreign);
    hook_log = nullptr;
}

TEST(SrpcThread, StartStopWaitAndAutoDelete) {
    RecordingThread t;
    t.sleepMs = 100;
    t.Start(false);
    EXPECT_FALSE(t.StopRequested());
    t.Stop(true);
    EXPECT_TRUE(t.ran.load());
    EXPECT_FALSE(t.IsRunning());
    EXPECT_TRUE(t.StopRequested());

    // An auto-delete thread frees itself (the leak check sees any miss), both when
    // nobody waits and after a waiting start.
    for (bool wait : {false, true}) {
        std::atomic<bool> deleted{false};
        auto* a = new RecordingThread(true, &deleted);
        a->Start(wait);
        for (int i = 0; i < 500 && !deleted; ++i)
            SleepMs(10);
        EXPECT_TRUE(deleted.load()) << wait;
    }
}

struct PriorityThread : Thread {
    PriorityThread() : Thread("PriorityThread") {}
    void Run() override {
        invalid = ThrownText([&] { SetPriority(7); });
        for (unsigned level : {4u, 3u}) {
            std::string e = ThrownText([&] { SetPriority(level); });
            int policy = -1;
            sched_param p{};
            pthread_getschedparam(pthread_self(), &policy, &p);
            results.push_back({e, policy, p.sched_priority});
        }
    }
    std::string invalid;
    struct R {
        std::string thrown;
        int policy, priority;
    };
    std::vector<R> results;
};

TEST(SrpcThread, PriorityScale) {
    PriorityThread t;
    t.Start(true);
    EXPECT_EQ("Invalid parameter: 7", t.invalid);
    ASSERT_EQ(2u, t.results.size());
    if (t.results[0].thrown == "(nothing thrown)") {
        EXPECT_EQ(SCHED_RR, t.results[0].policy);
        EXPECT_EQ(10, t.results[0].priority);
    } else {
        // Without CAP_SYS_NICE the refusal names the system's error.
        EXPECT_EQ(0u, t.results[0].thrown.find("Failed to set thread scheduler parameters ")) << t.results[0].thrown;
    }
    EXPECT_EQ("(nothing thrown)", t.results[1].thrown);
    EXPECT_EQ(SCHED_OTHER, t.results[1].policy);
    EXPECT_EQ(0, t.results[1].priority);
}

// ---------------------------------------------------------------------------
// Sockets

struct TcpPair {
    Socket listener{AF_INET, SOCK_STREAM, 0};
    Socket client{AF_INET, SOCK_STREAM, 0};
    std::unique_ptr<Socket> server;
    TcpPair() {
        EXPECT_EQ(0, listener.Bind(kLoopback, 0));
        EXPECT_EQ(0, listener.Listen(1));
        EXPECT_EQ(0, client.Connect(kLoopback, listener.LocalPort()));
        server.reset(listener.Accept());
        EXPECT_NE(nullptr, server);
    }
};

TEST(SrpcSocket, ConnectResultsAndTexts) {
    // A bound socket that does not listen refuses connections.
    Socket closed(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, closed.Bind(kLoopback, 0));
    Socket s(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(-1, s.Connect(kLoopback, closed.LocalPort()));
    EXPECT_EQ("socket: Connection refused", s.ErrorText());

    Socket d(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(-3, d.Connect(kLoopback, 9));
    EXPECT_EQ("invalid operation or parameters", d.ErrorText());

    struct {
        int code;
        const char* text;
    } texts[] = {{0, "no errors"}, {-1, "socket: Connection refused"}, {-2, "timeout"},
                 {-3, "invalid operation or parameters"}, {-4, "logical error"}, {7, "unknown error"}};
    for (const auto& t : texts)
        EXPECT_EQ(t.text, Socket::ResultText(t.code, ECONNREFUSED)) << t.code;
}

TEST(SrpcSocket, StreamReceiveWaits) {
    TcpPair p;
    char buf[16];
    EXPECT_EQ(-2, p.server->Receive(buf, 4, 0, 50, 50));
    EXPECT_EQ("timeout", p.server->ErrorText());

    // Next time-out 0: only the first chunk.
    ASSERT_EQ(2, p.client.Send("ab", 2));
    EXPECT_EQ(2, p.server->Receive(buf, 8, 0, 1000, 0));
    EXPECT_EQ(0, std::memcmp(buf, "ab", 2));
    // With a further wait, chunks are collected until the count is complete.
    ASSERT_EQ(2, p.client.Send("cd", 2));
    std::thread late([&] {
        SleepMs(50);
        p.client.Send("ef", 2);
    });
    EXPECT_EQ(4, p.server->Receive(buf, 4, 0, 1000, 1000));
    late.join();
    EXPECT_EQ(0, std::memcmp(buf, "cdef", 4));
    EXPECT_EQ(kLoopback, p.server->PeerAddress());
    EXPECT_EQ(p.client.LocalPort(), p.server->PeerPort());

    // A negative first time-out reads without waiting first: the read blocks.
    std::thread sender([&] {
        SleepMs(100);
        p.client.Send("g", 1);
    });
    EXPECT_EQ(1, p.server->Receive(buf, 1, 0, -1, 0));
    sender.join();
    EXPECT_EQ('g', buf[0]);
    p.client.Close();
    EXPECT_EQ(0, p.server->Receive(buf, 4, 0, 1000, 1000));
}

TEST(SrpcSocket, PacketFraming) {
    TcpPair p;
    EXPECT_EQ(0, p.client.SendPacket("hello", -1));
    char raw[7];
    ASSERT_EQ(7, p.server->Receive(raw, 7, 0, 1000, 1000));
    EXPECT_EQ(0, std::memcmp(raw, "\x00\x05hello", 7));

    EXPECT_EQ(0, p.client.SendPacket("abc", 3));
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(3, p.server->ReceivePacket(buf, 3, 1000, 1000));
    EXPECT_EQ(0, std::memcmp(buf, "abcx", 4));

    // A length above the capacity is refused and nothing is written.
    std::vector<char> big(300, 'z');
    EXPECT_EQ(0, p.client.SendPacket(big.data(), 300));
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(-4, p.server->ReceivePacket(buf, 8, 1000, 1000));
    EXPECT_EQ(std::string(8, 'x'), std::string(buf, 8));

    TcpPair q;
    EXPECT_EQ(-2, q.server->ReceivePacket(buf, 8, 50, 50));
    q.client.Close();
    EXPECT_EQ(-4, q.server->ReceivePacket(buf, 8, 1000, 1000));
    EXPECT_EQ("logical error", q.server->ErrorText());
}

TEST(SrpcSocket, DatagramsAndHighDescriptors) {
    Socket a(AF_INET, SOCK_DGRAM, 0), b(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(0, a.Bind(kLoopback, 0));
    ASSERT_EQ(0, b.Bind(kLoopback, 0));
    EXPECT_EQ(3, a.Send("xyz", 3, 0, kLoopback, b.LocalPort()));
    char buf[8];
    EXPECT_EQ(3, b.Receive(buf, sizeof buf, 0, 1000, 0));
    EXPECT_EQ(a.LocalPort(), b.PeerPort());
    EXPECT_EQ(-2, b.Receive(buf, sizeof buf, 0, 20, 0));

    // A descriptor far above the old select limit still waits correctly.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2000 && lim.rlim_max >= 2000) {
        lim.rlim_cur = 2000;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 2000)
        GTEST_SKIP() << "descriptor limit below 2000";
    int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(1500, ::dup2(raw, 1500));
    ::close(raw);
    Socket high(1500, AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(0, high.Bind(kLoopback, 0));
    EXPECT_FALSE(high.WaitReadable(30));
    EXPECT_EQ(1, a.Send("q", 1, 0, kLoopback, high.LocalPort()));
    EXPECT_TRUE(high.WaitReadable(1000));
    EXPECT_EQ(1, high.Receive(buf, sizeof buf, 0, 0, 0));
}

// ---------------------------------------------------------------------------
// Text helpers

TEST(SrpcText, ConversionsTable) {
    EXPECT_EQ(0x80000000u, static_cast<uint32_t>(StringToInt("")));
    EXPECT_EQ(0x80000000u, static_cast<uint32_t>(StringToInt("12a")));
    EXPECT_EQ(0, StringToInt("0"));
    EXPECT_EQ(-42, StringToInt("-42"));
    EXPECT_EQ(0x8000000000000000ull, static_cast<uint64_t>(StringToInt64("9x")));
    EXPECT_EQ(1234567890123LL, StringToInt64("1234567890123"));
    EXPECT_EQ(0xFFFFFFFFu, HexStringToInt(""));
    EXPECT_EQ(0xFFFFFFFFu, HexStringToInt("1g"));
    EXPECT_EQ(0xABCDu, HexStringToInt("abcd"));
    EXPECT_EQ(3138u, StringHash("ab"));
    // A byte from 0x80 up is sign-extended before the XOR.
    EXPECT_EQ(0xFFFFFF80u, StringHash("\x80"));
    EXPECT_EQ(0u, StringHash(""));
    EXPECT_EQ("01/01/1970 00:00:00.000", TimeToString(0, true));
    EXPECT_EQ("1970_01_01__00_00_00_042", TimeToFileString(42, true));
    EXPECT_EQ("01/31/2005 13:05:09.042", TimeToString(1107176709042ull, true));
    EXPECT_EQ("a b", Trim(" \t a b \n"));
    EXPECT_EQ("a b \n", TrimLeft(" \t a b \n"));
    EXPECT_EQ(" \t a b", TrimRight(" \t a b \n"));
    EXPECT_EQ("ABC1", ToUpper("aBc1"));
    EXPECT_EQ("abc1", ToLower("aBC1"));
    EXPECT_EQ("-5", Int64ToString(-5));
    EXPECT_EQ("18446744073709551615", UInt64ToString(~0ull));
    EXPECT_EQ("ff", HexToString(255));
    EXPECT_EQ("10.77.0.2", AddressToString(0x0A4D0002));
    EXPECT_EQ(0x0A4D0002u, ParseAddress("10.77.0.2"));
    EXPECT_EQ(0u, ParseAddress("10.77.0"));
    EXPECT_EQ(0u, ResolveHost(""));
    EXPECT_EQ(kLoopback, ResolveHost("127.0.0.1"));
    std::string big = Format("%5000d", 1);
    EXPECT_EQ(5000u, big.size());
    EXPECT_EQ('1', big.back());
    EXPECT_EQ("x=3", Format("x=%d", 3));
    EXPECT_EQ(big, Exception("%s", big.c_str()).Text());
    EXPECT_EQ("", Exception("%s", "").Detail());
    uint32_t key = TlsAlloc();
    ASSERT_NE(0xFFFFFFFFu, key);
    int v = 0;
    TlsSet(key, &v);
    EXPECT_EQ(&v, TlsGet(key));
    TlsFree(key);
}

} // namespace
