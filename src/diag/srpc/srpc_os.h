// The unit-test link's own small operating-system layer: threads with start and
// exit hooks and a priority scale, a self-checking mutex, an event that carries a
// small value, TCP/UDP sockets with result codes, the host's interface addresses,
// time strings and a few string conversions.
//
// It stands directly on POSIX threads, BSD sockets and the C library and uses
// nothing else of the program, so the RPC library above it can be built and
// tested on its own. Failures of threads, mutexes and events are thrown as
// Exception; socket failures are not thrown, the socket keeps a result code.
//
// Addresses are IPv4 addresses as 32-bit numbers in host order (the first dotted
// number in the most significant byte); ports are host-order numbers; times are
// milliseconds since 1970-01-01 00:00 UTC.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <netinet/in.h>

namespace RQ_Srpc {

// ---------------------------------------------------------------------------
// Errors

// The RPC library's error type: a formatted text (any length) and a second text
// that stays empty here.
class Exception : public std::exception {
public:
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~Exception() override;
    const char* what() const noexcept override;
    // The formatted text.
    virtual const std::string& Text() const;
    // The second text (empty unless a caller set one).
    virtual const std::string& Detail() const;

protected:
    Exception() = default;

private:
    std::string text_;
    std::string detail_;
};

// The text of a failed assertion: Assert failed: "condition".
#define RQ_SRPC_ASSERT(cond)                                                                                \
    do {                                                                                                   \
        if (!(cond))                                                                                       \
            throw ::RQ_Srpc::Exception("Assert failed: \"%s\"", #cond);                                    \
    } while (0)

// printf-style formatting into a new string; the result is never cut. A format
// the C library refuses gives the empty text.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void Format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void FormatV(std::string& out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// ---------------------------------------------------------------------------
// Mutex and event

class Mutex {
public:
    static constexpr uint32_t kMagic = 0x12348765;

    // recursive: the owner may take it again; checking: track the owner, refuse a
    // second lock by the owner of a non-recursive mutex and an unlock by another
    // thread.
    explicit Mutex(bool recursive = false, bool checking = true);
    // Throws "Mutex::Lock: corrupted" when the magic word is wrong.
    ~Mutex() noexcept(false);
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock();
    void Unlock();

    uint32_t Magic() const { return magic_; }
    // Kernel thread id of the holder, 0 when free (kept by a recursive mutex).
    pid_t Owner() const { return owner_.load(std::memory_order_relaxed); }
    // The POSIX mutex, for a condition wait on a mutex without checks.
    pthread_mutex_t* Native() { return &mutex_; }

private:
    pthread_mutex_t mutex_;
    uint32_t magic_;
    std::atomic<pid_t> owner_;
    bool recursive_;
    bool checking_;
};

// Holds a Mutex for a scope.
class MutexLock {
public:
    explicit MutexLock(Mutex& m) : m_(m) { m_.Lock(); }
    ~MutexLock() noexcept(false) { m_.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

class Event {
public:
    static constexpr uint8_t kAutoReset = 1;   // a wait that ends clears it; Set wakes one waiter
    static constexpr uint8_t kInitiallySet = 2; // state 1 at construction
    static constexpr uint32_t kForever = 0xFFFFFFFF;

    explicit Event(uint8_t flags = 0);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Stores the value as the state and wakes the waiters (one when auto-reset).
    // A value of 0 wakes them only to wait again.
    void Set(uint8_t value = 1);
    void Reset();
    // Waits until the state is not 0, at most timeoutMs (kForever: no limit). The
    // deadline is fixed once on the monotonic clock. Returns the state that ended
    // the wait, 0 on time-out.
    uint8_t Wait(uint32_t timeoutMs);
    // The state now (0 when clear), without waiting.
    uint8_t State();

private:
    Mutex mutex_;
    uint8_t flags_;
    uint8_t state_;
    pthread_cond_t cond_;
};

// ---------------------------------------------------------------------------
// Threads

class Thread;
using ThreadHookFunction = void (*)(Thread* thread, void* argument);

struct ThreadHook {
    ThreadHookFunction function;
    void* argument;
    ThreadHook* next;
};

class Thread {
public:
    // At most 16 characters of the name are kept (15 reach the system's thread
    // name). An auto-delete thread deletes its object when its body has ended.
    explicit Thread(const char* name, bool autoDelete = false);
    // Does not stop or join the thread.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The thread's body; loops poll StopRequested.
    virtual void Run() = 0;
    // Called on the thread after Run returns.
    virtual void OnExit();

    // Creates the thread; with wait, joins it before returning (and deletes an
    // auto-delete object then). Throws "Class Thread: unable to start thread".
    void Start(bool wait = false);
    // Raises the stop request; with wait, then Wait.
    void Stop(bool wait = false);
    bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
    // Joins the thread, then IsRunning.
    bool Wait();
    bool IsRunning();
    // Scheduling of the running thread: levels 0-3 time-sharing, 4 round-robin
    // priority 10, 5 priority 50, 6 priority 95. Throws "Invalid parameter: %d" for
    // other levels and "Failed to set thread scheduler parameters %d (%s)" when
    // the system refuses (real-time levels need CAP_SYS_NICE).
    void SetPriority(unsigned level);
    // 0 means 65536 bytes.
    void SetStackSize(size_t bytes) { stackSize_ = bytes; }
    const char* Name() const { return name_; }

    // The calling thread's object; null on threads not started by this class.
    static Thread* Current();
    // Every thread calls the start hooks, oldest first, before Run.
    static void AddStartHook(ThreadHookFunction function, void* argument);
    // The exit hooks run newest first after OnExit.
    void AddExitHook(ThreadHookFunction function, void* argument);
    // Runs the exit hooks now when the thread is running.
    void Cleanup();

private:
    static void* Entry(void* self);
    ThreadHook* TakeExitHooks();

    Mutex mutex_;
    ThreadHook* exitHooks_ = nullptr;
    char name_[17];
    std::atomic<bool> stopRequested_{true};
    size_t stackSize_ = 0;
    bool autoDelete_;
    bool running_ = false;
    pthread_t tid_{};
    pthread_attr_t attr_;
    bool joinable_ = false; // created and neither joined nor detached
};

// ---------------------------------------------------------------------------
// Sockets

class Socket {
public:
    // Result codes kept by every operation.
    static constexpr int kOk = 0;
    static constexpr int kSystemError = -1;
    static constexpr int kTimeout = -2;
    static constexpr int kInvalid = -3;
    static constexpr int kLogical = -4;
    static constexpr uint32_t kForever = 0xFFFFFFFF;

    // Opens the socket at once; loads the interface table first.
    explicit Socket(int domain = AF_INET, int type = SOCK_STREAM, int protocol = 0);
    // Wraps a descriptor (an accepted one): blocking, close-on-exec.
    Socket(int descriptor, int domain, int type, int protocol);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Open();
    int Close();
    int SetNonBlocking(bool on);
    int Bind(uint32_t address, uint16_t port);
    int Listen(int backlog);
    // Stream sockets only (-3 otherwise).
    int Connect(uint32_t address, uint16_t port);
    // The accepted peer's socket, or null with result -1.
    Socket* Accept();
    // Datagram sockets send to the given address and port when the address is not 0.
    int Send(const void* buffer, int length, int flags = 0, uint32_t address = 0, uint16_t port = 0);
    // Time-outs in ms, negative: read without waiting first. Streams read until the
    // length is complete, waiting firstTimeout before the first read and
    // nextTimeout before each further one (0: stop after the first chunk).
    // Returns the bytes read, 0 when the peer closed, or a negative code.
    int Receive(void* buffer, int length, int flags, int firstTimeout, int nextTimeout);
    // A 2-byte big-endian length, then the payload (negative length: the text's).
    int SendPacket(const void* buffer, int length);
    // The payload length, or a negative code; never writes past capacity.
    int ReceivePacket(void* buffer, int capacity, int headerTimeout, int bodyTimeout);
    // True when readable within the time (or when the wait itself failed).
    bool WaitReadable(uint32_t timeoutMs);
    int SetBroadcast(int on);
    // SO_REUSEADDR: a fixed local port whose last connection is still in
    // TIME_WAIT can be bound again.
    int SetReuseAddress(int on);

    uint32_t LocalAddress();
    uint16_t LocalPort();
    uint32_t PeerAddress() const;
    uint16_t PeerPort() const;
    std::string ErrorText() const;

    int Result() const { return result_; }
    int SavedErrno() const { return errno_; }
    int Descriptor() const { return fd_; }
    int Type() const { return type_; }

    static std::string ResultText(int code, int savedErrno);

private:
    int Fail(int code); // stores code (saving errno for -1) and returns it

    int fd_ = -1;
    int domain_;
    int type_;
    int protocol_;
    bool nonBlocking_ = false;
    sockaddr_in target_{};
    sockaddr_in peer_{};
    int result_ = 0;
    int errno_ = 0;
};

// ---------------------------------------------------------------------------
// Addresses

std::string AddressToString(uint32_t address);
// "" gives 0, "*" the default local address, else the first address of a name
// lookup (0 when not found).
uint32_t ResolveHost(const std::string& host);
// "*": the default local address; "*N": interface N; else a dotted quad; 0 when invalid.
uint32_t ParseAddress(const std::string& text);
// Negative: the default local address; below the count: that interface; else 0.
uint32_t InterfaceAddress(int index);
int InterfaceCount();
std::string HostName();
void SetDefaultAddress(uint32_t address);

// ---------------------------------------------------------------------------
// Small helpers

std::string ErrnoText(int error);
int LastErrno();
// "%m/%d/%Y %H:%M:%S.mmm" in local time or UTC; "INVALID_TIME" when out of range.
std::string TimeToString(uint64_t ms, bool utc);
// "%Y_%m_%d__%H_%M_%S_mmm", for file names.
std::string TimeToFileString(uint64_t ms, bool utc);
// Today's local date "mm/dd/yy".
std::string DateString();
void SleepMs(uint32_t ms);
// Bytes waiting on standard input (the first call leaves line mode).
int KeyboardHit();
// Kernel thread id, -1 on failure.
int CurrentThreadId();
uint32_t TlsAlloc(); // 0xFFFFFFFF on failure
void TlsFree(uint32_t key);
void* TlsGet(uint32_t key);
void TlsSet(uint32_t key, void* value);

std::string ToUpper(const std::string& s);
std::string ToLower(const std::string& s);
std::string Int64ToString(int64_t v);
std::string UInt64ToString(uint64_t v);
std::string HexToString(uint32_t v);
// Base 10 over the whole text; 0x80000000 when characters are left over or no
// digit is there.
int32_t StringToInt(const std::string& s);
// Base 10 over the whole text; 0x8000000000000000 when characters are left over.
int64_t StringToInt64(const std::string& s);
// Base 16 over the whole text; 0xFFFFFFFF when empty or characters are left over.
uint32_t HexStringToInt(const std::string& s);
std::string TrimLeft(const std::string& s);
std::string TrimRight(const std::string& s);
std::string Trim(const std::string& s);
// h = rotl(h, 5) ^ c, with each character sign-extended.
uint32_t StringHash(const std::string& s);

} // namespace RQ_Srpc
