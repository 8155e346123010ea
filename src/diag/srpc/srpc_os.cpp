#include "diag/srpc/srpc_os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace RQ_Srpc {

// ---------------------------------------------------------------------------
// Exception and Format

Exception::Exception(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(text_, format, args);
    va_end(args);
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return text_.c_str(); }

const std::string& Exception::Text() const { return text_; }

const std::string& Exception::Detail() const { return detail_; }

void FormatV(std::string& out, const char* format, va_list args) {
    char local[1024];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(local, sizeof local, format, copy);
    va_end(copy);
    if (n < 0) {
        out.clear();
        return;
    }
    if (static_cast<size_t>(n) < sizeof local) {
        out.assign(local, static_cast<size_t>(n));
        return;
    }
    std::vector<char> heap(static_cast<size_t>(n) + 1);
    va_copy(copy, args);
    int m = std::vsnprintf(heap.data(), heap.size(), format, copy);
    va_end(copy);
    if (m < 0)
        out.clear();
    else
        out.assign(heap.data(), std::min(static_cast<size_t>(m), static_cast<size_t>(n)));
}

std::string FormatV(const char* format, va_list args) {
    std::string s;
    FormatV(s, format, args);
    return s;
}

void Format(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(out, format, args);
    va_end(args);
}

std::string Format(const char* format, ...) {
    std::string s;
    va_list args;
    va_start(args, format);
    FormatV(s, format, args);
    va_end(args);
    return s;
}

// ---------------------------------------------------------------------------
// Mutex

int CurrentThreadId() {
    // A thread's id never changes; every lock asks for it, so it is read once.
    // (A child forked by this thread keeps the value, which no thread of the
    // child can share.)
    thread_local int id = static_cast<int>(::syscall(SYS_gettid));
    return id;
}

Mutex::Mutex(bool recursive, bool checking) : magic_(0), owner_(0), recursive_(recursive), checking_(checking) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
    int rc = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        throw Exception("Creating mutex failed");
    magic_ = kMagic;
}

Mutex::~Mutex() noexcept(false) {
    if (magic_ != kMagic)
        throw Exception("Mutex::Lock: corrupted");
    magic_ = 0;
    pthread_mutex_destroy(&mutex_);
}

void Mutex::Lock() {
    pid_t self = checking_ ? CurrentThreadId() : 0;
    if (checking_ && !recursive_ && Owner() == self)
        throw Exception("Mutex::Lock: recursion");
    if (magic_ != kMagic)
        throw Exception("Mutex::Lock: corrupted (magic)");
    if (pthread_mutex_lock(&mutex_) != 0)
        throw Exception("Mutex lock error");
    if (checking_ && !recursive_ && Owner() != 0) {
        pthread_mutex_unlock(&mutex_);
        throw Exception("Mutex::Lock: corrupted (owner)");
    }
    owner_.store(self, std::memory_order_relaxed);
}

void Mutex::Unlock() {
    if (magic_ != kMagic)
        throw Exception("Mutex::Unlock: corrupted");
    if (checking_ && Owner() != CurrentThreadId())
        throw Exception("Mutex::Unlock: not owner");
    pid_t before = Owner();
    if (!recursive_)
        owner_.store(0, std::memory_order_relaxed);
    if (pthread_mutex_unlock(&mutex_) != 0) {
        owner_.store(before, std::memory_order_relaxed);
        throw Exception("Mutex unlock error");
    }
}

// ---------------------------------------------------------------------------
// Event

namespace {

timespec MonotonicNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

} // namespace

Event::Event(uint8_t flags) : mutex_(false, false), flags_(flags), state_((flags & kInitiallySet) ? 1 : 0) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0)
        throw Exception("Creating event failed");
}

Event::~Event() { pthread_cond_destroy(&cond_); }

void Event::Set(uint8_t value) {
    MutexLock lock(mutex_);
    state_ = value;
    if (flags_ & kAutoReset)
        pthread_cond_signal(&cond_);
    else
        pthread_cond_broadcast(&cond_);
}

void Event::Reset() {
    MutexLock lock(mutex_);
    state_ = 0;
}

uint8_t Event::State() {
    MutexLock lock(mutex_);
    return state_;
}

uint8_t Event::Wait(uint32_t timeoutMs) {
    // The mutex has no owner checks, so the condition may hand it back and forth
    // through the POSIX mutex underneath.
    mutex_.Lock();
    timespec deadline{};
    if (timeoutMs != kForever) {
        deadline = MonotonicNow();
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    while (state_ == 0) {
        if (timeoutMs == 0) {
            mutex_.Unlock();
            return 0;
        }
        pthread_mutex_t* raw = mutex_.Native();
        int rc = timeoutMs == kForever ? pthread_cond_wait(&cond_, raw) : pthread_cond_timedwait(&cond_, raw, &deadline);
        if (rc == ETIMEDOUT && state_ == 0) {
            mutex_.Unlock();
            return 0;
        }
    }
    uint8_t value = state_;
    if (flags_ & kAutoReset)
        state_ = 0;
    mutex_.Unlock();
    return value;
}

// ---------------------------------------------------------------------------
// Threads

namespace {

pthread_key_t thread_key;
pthread_once_t thread_key_once = PTHREAD_ONCE_INIT;

void CreateThreadKey() { pthread_key_create(&thread_key, nullptr); }

// The start hooks, oldest first, and their mutex; they live until exit.
struct StartHooks {
    Mutex mutex{false, true};
    std::vector<ThreadHook> hooks;
};

StartHooks& start_hooks() {
    static StartHooks* hooks = new StartHooks; // never freed: threads may start during exit
    return *hooks;
}

// Sanitizers need far more stack than the phone's own 64 KiB threads.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackFactor = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackFactor = 8;
#else
constexpr size_t kStackFactor = 1;
#endif
#else
constexpr size_t kStackFactor = 1;
#endif

} // namespace

Thread::Thread(const char* name, bool autoDelete) : autoDelete_(autoDelete) {
    pthread_once(&thread_key_once, CreateThreadKey);
    std::snprintf(name_, sizeof name_, "%s", name != nullptr ? name : "");
    pthread_attr_init(&attr_);
}

Thread::~Thread() {
    // Neither stops nor joins; a thread nobody waits for is left to end on its own.
    if (joinable_)
        pthread_detach(tid_);
    pthread_attr_destroy(&attr_);
    while (exitHooks_ != nullptr) {
        ThreadHook* h = exitHooks_;
        exitHooks_ = h->next;
        delete h;
    }
}

void Thread::OnExit() {}

void Thread::Start(bool wait) {
    stopRequested_.store(false, std::memory_order_release);
    bool autoDelete = autoDelete_;
    if (wait)
        autoDelete_ = false;
    {
        MutexLock lock(mutex_);
        size_t stack = (stackSize_ != 0 ? stackSize_ : 65536) * kStackFactor;
        if (stack < static_cast<size_t>(PTHREAD_STACK_MIN))
            stack = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attr_, stack);
        if (pthread_create(&tid_, &attr_, &Thread::Entry, this) != 0) {
            autoDelete_ = autoDelete;
            throw Exception("Class Thread: unable to start thread");
        }
        joinable_ = true;
        running_ = true;
    }
    if (wait) {
        Wait();
        autoDelete_ = autoDelete;
        if (autoDelete_)
            delete this;
    }
}

void Thread::Stop(bool wait) {
    stopRequested_.store(true, std::memory_order_release);
    if (wait)
        Wait();
}

bool Thread::Wait() {
    bool join = false;
    pthread_t tid{};
    {
        MutexLock lock(mutex_);
        if (joinable_ && !pthread_equal(tid_, pthread_self())) {
            join = true;
            joinable_ = false;
            tid = tid_;
        }
    }
    if (join)
        pthread_join(tid, nullptr);
    return IsRunning();
}

bool Thread::IsRunning() {
    MutexLock lock(mutex_);
    return running_;
}

void Thread::SetPriority(unsigned level) {
    int policy = SCHED_OTHER;
    sched_param param{};
    switch (level) {
    case 0:
    case 1:
    case 2:
    case 3:
        break;
    case 4:
        policy = SCHED_RR;
        param.sched_priority = 10;
        break;
    case 5:
        policy = SCHED_RR;
        param.sched_priority = 50;
        break;
    case 6:
        policy = SCHED_RR;
        param.sched_priority = 95;
        break;
    default:
        throw Exception("Invalid parameter: %d", static_cast<int>(level));
    }
    pthread_t tid;
    {
        MutexLock lock(mutex_);
        if (!running_)
            throw Exception("Failed to set thread scheduler parameters %d (%s)", ESRCH, ErrnoText(ESRCH).c_str());
        tid = tid_;
    }
    // With the process's own rights: switching the effective user would switch it
    // for every thread of the process meanwhile.
    int rc = pthread_setschedparam(tid, policy, &param);
    if (rc != 0)
        throw Exception("Failed to set thread scheduler parameters %d (%s)", rc, ErrnoText(rc).c_str());
}

Thread* Thread::Current() {
    pthread_once(&thread_key_once, CreateThreadKey);
    return static_cast<Thread*>(pthread_getspecific(thread_key));
}

void Thread::AddStartHook(ThreadHookFunction function, void* argument) {
    StartHooks& s = start_hooks();
    MutexLock lock(s.mutex);
    s.hooks.push_back(ThreadHook{function, argument, nullptr});
}

void Thread::AddExitHook(ThreadHookFunction function, void* argument) {
    MutexLock lock(mutex_);
    exitHooks_ = new ThreadHook{function, argument, exitHooks_};
}

ThreadHook* Thread::TakeExitHooks() {
    ThreadHook* list = exitHooks_;
    exitHooks_ = nullptr;
    return list;
}

namespace {

void RunHooks(Thread* t, ThreadHook* list) {
    while (list != nullptr) {
        std::unique_ptr<ThreadHook> h(list);
        list = h->next;
        h->function(t, h->argument);
    }
}

} // namespace

void Thread::Cleanup() {
    ThreadHook* list = nullptr;
    {
        MutexLock lock(mutex_);
        if (running_)
            list = TakeExitHooks();
    }
    RunHooks(this, list);
}

void* Thread::Entry(void* self) {
    Thread* t = static_cast<Thread*>(self);
    t->mutex_.Lock(); // Start has recorded the thread once this is free
    t->mutex_.Unlock();
    char shortName[16];
    std::memcpy(shortName, t->name_, sizeof shortName - 1);
    shortName[sizeof shortName - 1] = '\0';
    pthread_setname_np(pthread_self(), shortName);
    pthread_setspecific(thread_key, t);
    {
        StartHooks& s = start_hooks();
        MutexLock lock(s.mutex);
        for (const ThreadHook& h : s.hooks)
            h.function(t, h.argument);
    }
    t->Run();
    t->OnExit();
    ThreadHook* list;
    bool autoDelete;
    {
        MutexLock lock(t->mutex_);
        t->running_ = false;
        list = t->TakeExitHooks();
        autoDelete = t->autoDelete_;
        if (autoDelete && t->joinable_) {
            // Nobody joins an object that deletes itself.
            pthread_detach(pthread_self());
            t->joinable_ = false;
        }
    }
    RunHooks(t, list);
    pthread_setspecific(thread_key, nullptr);
    if (autoDelete)
        delete t;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Interface table

namespace {

struct InterfaceTable {
    char hostName[256];
    std::vector<uint32_t> addresses;
    std::atomic<uint32_t> defaultAddress{0};
};

InterfaceTable& interfaces() {
    static InterfaceTable table;
    return table;
}

void LoadInterfaces() {
    InterfaceTable& t = interfaces();
    if (gethostname(t.hostName, sizeof t.hostName - 1) != 0)
        std::snprintf(t.hostName, sizeof t.hostName, "Unknown");
    t.hostName[sizeof t.hostName - 1] = '\0';

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    std::vector<char> buffer(4096);
    ifconf conf{};
    conf.ifc_len = static_cast<int>(buffer.size());
    conf.ifc_buf = buffer.data();
    if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
        // Records are counted by the platform's own record size.
        size_t n = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
        for (size_t i = 0; i < n; ++i) {
            ifreq req;
            std::memcpy(&req, buffer.data() + i * sizeof(ifreq), sizeof req);
            ifreq flags = req;
            if (ioctl(fd, SIOCGIFFLAGS, &flags) != 0 || (flags.ifr_flags & IFF_LOOPBACK))
                continue;
            ifreq addr = req;
            if (ioctl(fd, SIOCGIFADDR, &addr) != 0 || addr.ifr_addr.sa_family != AF_INET)
                continue;
            sockaddr_in sin;
            std::memcpy(&sin, &addr.ifr_addr, sizeof sin);
            t.addresses.push_back(ntohl(sin.sin_addr.s_addr));
        }
    }
    ::close(fd);
    t.defaultAddress.store(t.addresses.empty() ? 0 : t.addresses.front());
}

InterfaceTable& LoadedInterfaces() {
    static std::once_flag once;
    std::call_once(once, LoadInterfaces);
    return interfaces();
}

} // namespace

std::string AddressToString(uint32_t a) {
    return Format("%d.%d.%d.%d", static_cast<int>(a >> 24), static_cast<int>((a >> 16) & 0xFF),
                  static_cast<int>((a >> 8) & 0xFF), static_cast<int>(a & 0xFF));
}

uint32_t InterfaceAddress(int index) {
    InterfaceTable& t = LoadedInterfaces();
    if (index < 0)
        return t.defaultAddress.load();
    if (static_cast<size_t>(index) < t.addresses.size())
        return t.addresses[static_cast<size_t>(index)];
    return 0;
}

int InterfaceCount() { return static_cast<int>(LoadedInterfaces().addresses.size()); }

std::string HostName() { return LoadedInterfaces().hostName; }

void SetDefaultAddress(uint32_t address) { LoadedInterfaces().defaultAddress.store(address); }

uint32_t ResolveHost(const std::string& host) {
    if (host.empty())
        return 0;
    if (host == "*")
        return InterfaceAddress(-1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        return 0;
    uint32_t result = 0;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            sockaddr_in sin;
            std::memcpy(&sin, ai->ai_addr, sizeof sin);
            result = ntohl(sin.sin_addr.s_addr);
            break;
        }
    }
    freeaddrinfo(list);
    return result;
}

uint32_t ParseAddress(const std::string& text) {
    if (!text.empty() && text[0] == '*') {
        if (text.size() == 1)
            return InterfaceAddress(-1);
        int32_t n = StringToInt(text.substr(1));
        if (n == std::numeric_limits<int32_t>::min() || n < 0)
            return 0;
        return InterfaceAddress(n);
    }
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

// ---------------------------------------------------------------------------
// Sockets

namespace {

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(address);
    return sin;
}

// Milliseconds left until a monotonic deadline, at least 0.
int MsLeft(const timespec& deadline) {
    timespec now = MonotonicNow();
    long long ms = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                   (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : static_cast<int>(ms);
}

} // namespace

Socket::Socket(int domain, int type, int protocol) : domain_(domain), type_(type), protocol_(protocol) {
    LoadedInterfaces();
    Open();
}

Socket::Socket(int descriptor, int domain, int type, int protocol)
    : fd_(descriptor), domain_(domain), type_(type), protocol_(protocol) {
    LoadedInterfaces();
    int flags;
    do
        flags = fcntl(fd_, F_GETFL);
    while (flags < 0 && errno == EINTR);
    if (flags >= 0) {
        int rc;
        do
            rc = fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        while (rc < 0 && errno == EINTR);
    }
    int rc;
    do
        rc = fcntl(fd_, F_SETFD, FD_CLOEXEC);
    while (rc < 0 && errno == EINTR);
}

Socket::~Socket() { Close(); }

int Socket::Fail(int code) {
    if (code == kSystemError)
        errno_ = errno;
    result_ = code;
    return code;
}

int Socket::Open() {
    result_ = 0;
    if (fd_ >= 0)
        return 0;
    fd_ = ::socket(domain_, type_ | SOCK_CLOEXEC, protocol_);
    if (fd_ < 0)
        return Fail(kSystemError);
    nonBlocking_ = false;
    return 0;
}

int Socket::Close() {
    result_ = 0;
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
    return 0;
}

int Socket::SetNonBlocking(bool on) {
    result_ = 0;
    int flags;
    do
        flags = fcntl(fd_, F_GETFL);
    while (flags < 0 && errno == EINTR);
    if (flags < 0)
        return Fail(kSystemError);
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    int rc;
    do
        rc = fcntl(fd_, F_SETFL, flags);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return Fail(kSystemError);
    nonBlocking_ = on;
    return 0;
}

int Socket::Bind(uint32_t address, uint16_t port) {
    result_ = 0;
    sockaddr_in sin = MakeAddress(address, port);
    int rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    if (rc < 0)
        Fail(kSystemError);
    return rc;
}

int Socket::Listen(int backlog) {
    result_ = 0;
    int rc = ::listen(fd_, backlog);
    if (rc < 0)
        Fail(kSystemError);
    return rc;
}

int Socket::Connect(uint32_t address, uint16_t port) {
    result_ = 0;
    if (type_ != SOCK_STREAM)
        return Fail(kInvalid);
    target_ = MakeAddress(address, port);
    int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&target_), sizeof target_);
    if (rc < 0 && errno == EINTR) {
        // The connection goes on in the background: wait for its outcome.
        pollfd p{fd_, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        errno = err;
        rc = err == 0 ? 0 : -1;
    }
    if (rc < 0)
        return Fail(kSystemError);
    return 0;
}

Socket* Socket::Accept() {
    result_ = 0;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int fd;
    do
        fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Fail(kSystemError);
        return nullptr;
    }
    Socket* s = new Socket(fd, domain_, type_, protocol_);
    s->target_ = from;
    s->peer_ = from;
    return s;
}

int Socket::Send(const void* buffer, int length, int flags, uint32_t address, uint16_t port) {
    result_ = 0;
    peer_ = target_;
    ssize_t n;
    if (type_ == SOCK_STREAM) {
        do
            n = ::send(fd_, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
    } else if (type_ == SOCK_DGRAM) {
        if (address != 0)
            peer_ = MakeAddress(address, port);
        do
            n = ::sendto(fd_, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
        while (n < 0 && errno == EINTR);
    } else {
        return Fail(kInvalid);
    }
    if (n < 0)
        return Fail(kSystemError);
    return static_cast<int>(n);
}

bool Socket::WaitReadable(uint32_t timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    bool forever = timeoutMs == kForever;
    uint32_t clamped = timeoutMs > static_cast<uint32_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                             : timeoutMs;
    timespec deadline = MonotonicNow();
    deadline.tv_sec += clamped / 1000;
    deadline.tv_nsec += static_cast<long>(clamped % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc;
    int wait = forever ? -1 : static_cast<int>(clamped);
    while ((rc = ::poll(&p, 1, wait)) < 0 && errno == EINTR)
        wait = forever ? -1 : MsLeft(deadline);
    return rc != 0;
}

int Socket::Receive(void* buffer, int length, int flags, int firstTimeout, int nextTimeout) {
    result_ = 0;
    char* out = static_cast<char*>(buffer);
    if (type_ == SOCK_STREAM) {
        int remaining = length;
        int wait = firstTimeout;
        while (remaining >= 1) {
            if (wait >= 0 && !WaitReadable(static_cast<uint32_t>(wait)))
                return Fail(kTimeout);
            ssize_t n;
            do
                n = ::recv(fd_, out, static_cast<size_t>(remaining), flags);
            while (n < 0 && errno == EINTR);
            if (n < 0)
                return Fail(kSystemError);
            if (n == 0)
                return 0;
            out += n;
            remaining -= static_cast<int>(n);
            wait = nextTimeout;
            if (nextTimeout == 0)
                break;
        }
        peer_ = target_;
        return length - remaining;
    }
    if (type_ == SOCK_DGRAM) {
        if (firstTimeout >= 0 && !WaitReadable(static_cast<uint32_t>(firstTimeout)))
            return Fail(kTimeout);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        do
            n = ::recvfrom(fd_, out, static_cast<size_t>(length), flags, reinterpret_cast<sockaddr*>(&from), &len);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return Fail(kSystemError);
        peer_ = from;
        return static_cast<int>(n);
    }
    return Fail(kInvalid);
}

int Socket::SendPacket(const void* buffer, int length) {
    if (length < 0)
        length = static_cast<int>(std::strlen(static_cast<const char*>(buffer)));
    unsigned char header[2] = {static_cast<unsigned char>((length >> 8) & 0xFF),
                               static_cast<unsigned char>(length & 0xFF)};
    int n = Send(header, 2);
    if (n < 0)
        return n;
    if (n != 2)
        return Fail(kLogical);
    n = Send(buffer, length);
    if (n < 0)
        return n;
    if (n < length)
        return Fail(kLogical);
    result_ = 0;
    return 0;
}

int Socket::ReceivePacket(void* buffer, int capacity, int headerTimeout, int bodyTimeout) {
    unsigned char header[2];
    int n = Receive(header, 2, 0, headerTimeout, bodyTimeout);
    if (n < 0)
        return n;
    if (n != 2)
        return Fail(kLogical);
    int length = (header[0] << 8) | header[1];
    if (length > capacity)
        return Fail(kLogical);
    if (length == 0)
        return 0;
    n = Receive(buffer, length, 0, bodyTimeout, bodyTimeout);
    if (n < 0)
        return n;
    if (n < length)
        return Fail(kLogical);
    return length;
}

int Socket::SetBroadcast(int on) {
    result_ = 0;
    int rc = setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (rc < 0)
        Fail(kSystemError);
    return rc;
}

int Socket::SetReuseAddress(int on) {
    result_ = 0;
    int rc = setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (rc < 0)
        Fail(kSystemError);
    return rc;
}

uint32_t Socket::LocalAddress() {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        return 0;
    return ntohl(sin.sin_addr.s_addr);
}

uint16_t Socket::LocalPort() {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        return 0;
    return ntohs(sin.sin_port);
}

uint32_t Socket::PeerAddress() const { return ntohl(peer_.sin_addr.s_addr); }

uint16_t Socket::PeerPort() const { return ntohs(peer_.sin_port); }

std::string Socket::ResultText(int code, int savedErrno) {
    switch (code) {
    case kOk:
        return "no errors";
    case kSystemError:
        return "socket: " + ErrnoText(savedErrno);
    case kTimeout:
        return "timeout";
    case kInvalid:
        return "invalid operation or parameters";
    case kLogical:
        return "logical error";
    default:
        return "unknown error";
    }
}

std::string Socket::ErrorText() const { return ResultText(result_, errno_); }

// ---------------------------------------------------------------------------
// Small helpers

std::string ErrnoText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

int LastErrno() { return errno; }

namespace {

std::string TimeText(uint64_t ms, bool utc, const char* format, const char* msFormat) {
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm parts{};
    tm* ok = utc ? gmtime_r(&seconds, &parts) : localtime_r(&seconds, &parts);
    if (ok == nullptr)
        return "INVALID_TIME";
    char text[32];
    if (strftime(text, sizeof text, format, &parts) == 0)
        return "INVALID_TIME";
    return Format(msFormat, text, static_cast<int>(ms % 1000));
}

} // namespace

std::string TimeToString(uint64_t ms, bool utc) { return TimeText(ms, utc, "%m/%d/%Y %H:%M:%S", "%s.%03d"); }

std::string TimeToFileString(uint64_t ms, bool utc) {
    return TimeText(ms, utc, "%Y_%m_%d__%H_%M_%S", "%s_%03d");
}

std::string DateString() {
    time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    return Format("%02d/%02d/%02d", parts.tm_mon + 1, parts.tm_mday, parts.tm_year % 100);
}

void SleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int KeyboardHit() {
    static std::once_flag once;
    std::call_once(once, [] {
        termios t{};
        if (tcgetattr(STDIN_FILENO, &t) == 0) {
            t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
            tcsetattr(STDIN_FILENO, TCSANOW, &t);
        }
        setvbuf(stdin, nullptr, _IONBF, 0);
    });
    int waiting = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

uint32_t TlsAlloc() {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0)
        return 0xFFFFFFFF;
    return static_cast<uint32_t>(key);
}

void TlsFree(uint32_t key) { pthread_key_delete(static_cast<pthread_key_t>(key)); }

void* TlsGet(uint32_t key) { return pthread_getspecific(static_cast<pthread_key_t>(key)); }

void TlsSet(uint32_t key, void* value) { pthread_setspecific(static_cast<pthread_key_t>(key), value); }

std::string ToUpper(const std::string& s) {
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::string ToLower(const std::string& s) {
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::string Int64ToString(int64_t v) { return Format("%lld", static_cast<long long>(v)); }

std::string UInt64ToString(uint64_t v) { return Format("%llu", static_cast<unsigned long long>(v)); }

std::string HexToString(uint32_t v) { return Format("%x", static_cast<unsigned>(v)); }

int32_t StringToInt(const std::string& s) {
    const char* begin = s.c_str();
    char* end = nullptr;
    long v = std::strtol(begin, &end, 10);
    if (*end != '\0' || (v == 0 && s.find_first_of("0123456789") == std::string::npos))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int64_t StringToInt64(const std::string& s) {
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end != '\0')
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

uint32_t HexStringToInt(const std::string& s) {
    if (s.empty())
        return 0xFFFFFFFF;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 16);
    if (*end != '\0')
        return 0xFFFFFFFF;
    return static_cast<uint32_t>(v);
}

std::string TrimLeft(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return s.substr(i);
}

std::string TrimRight(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1])))
        --n;
    return s.substr(0, n);
}

std::string Trim(const std::string& s) { return TrimRight(TrimLeft(s)); }

uint32_t StringHash(const std::string& s) {
    uint32_t h = 0;
    for (char c : s) {
        uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        h = ((h << 5) | (h >> 27)) ^ v;
    }
    return h;
}

} // namespace RQ_Srpc
