#include "sip/dn_resolver.h"

#include "core/host_address.h"
#include "core/ui_event_sink.h"
#include "esl/esl_singleton.h"
#include "platform/sim/sim_path.h"
#include "system/hosts_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <vector>

namespace {

// The C library's work buffer starts at this size and doubles while it is too
// small for the answer, up to the limit.
constexpr size_t kLookupBufferStart = 300;
constexpr size_t kLookupBufferLimit = 64 * 1024;

// How long a UI look-up may take before the user is told that it is under way.
constexpr unsigned long kQuietWaitMs = 500;

TDnResolver* resolver() { return ESL_Singleton<TDnResolver>::instance(); }

// Pointers print through 32-bit conversions, as on the phone.
unsigned int ptr32(const void* p) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p)); }

} // namespace

DnResDebugGroup::DnResDebugGroup() : ESL_Debug_Group("DnRes", true, 1, 35) {}

// ---------------------------------------------------------------------------
// Client ids

TKrClientsIDGen::TKrClientsIDGen() : last_id_(0) {}

int TKrClientsIDGen::NewId() {
    QD::MonitorLock guard(this);
    return ++last_id_;
}

TKrCbClient::TKrCbClient() : client_id_(ESL_Singleton<TKrClientsIDGen>::instance()->NewId()) {}

TKrCbClient::~TKrCbClient() = default;

int TKrCbClient::GetClientId() { return client_id_; }

// ---------------------------------------------------------------------------
// Clients

TDnResolverClient::TDnResolverClient() : completed_(false) {}

TDnResolverClient::~TDnResolverClient() = default;

bool TDnResolverClient::Resolve(const QD::String& host) { return resolver()->AddRequest(host, this, false); }

void TDnResolverClient::ResolveCompleted(bool, const QD::String& address) {
    QD::MonitorLock guard(this);
    completed_ = true;
    address_ = address;
}

bool TDnResolverClient::IsCompleted() {
    QD::MonitorLock guard(this);
    return completed_;
}

void TDnResolverClient::GetResolvedAddress(QD::String& out) {
    QD::MonitorLock guard(this);
    out = address_;
}

TDnResolverClient_TovUI::TDnResolverClient_TovUI(unsigned long wait_limit_ms)
    : wait_limit_ms_(wait_limit_ms), tellings_(0) {}

TDnResolverClient_TovUI::~TDnResolverClient_TovUI() = default;

bool TDnResolverClient_TovUI::Resolve(const QD::String& host) {
    TDnResolver* res = resolver();
    int id = GetClientId();
    res->info("-->>>TDnResolverClient_TovUI::Resolve");
    res->info("-->>> ID=%d", id);

    // The completed flag still tells of the previous look-up; the wait is for
    // the next telling after this request.
    uint32_t before;
    {
        QD::MonitorLock guard(this);
        before = tellings_;
    }
    if (!TDnResolverClient::Resolve(host))
        return false;

    bool told;
    {
        QD::MonitorLock guard(this);
        if (tellings_ == before)
            guard.wait(kQuietWaitMs);
        told = tellings_ != before;
    }
    if (!told) {
        QD::PostToUI(new DnResolveEvent(host, id, true));
        // The limit counts from the request; the quiet wait is part of it.
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(wait_limit_ms_ > kQuietWaitMs ? wait_limit_ms_ - kQuietWaitMs : 0);
        QD::MonitorLock guard(this);
        while (tellings_ == before) {
            if (wait_limit_ms_ == 0) {
                guard.wait(0);
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            guard.wait(static_cast<unsigned long>(left.count()));
        }
        told = tellings_ != before;
    }
    if (!told) {
        // Out of time: the abort tells this client of failure. When the abort
        // finds nothing, the worker has just finished the look-up and is about
        // to tell: that telling is waited for, so that the procedure never
        // touches this client after Resolve returned.
        res->warning("Resolving %s took longer than %lu ms, given up", host.c_str(), wait_limit_ms_);
        res->AbortRequest(id, false);
        QD::MonitorLock guard(this);
        while (tellings_ == before)
            guard.wait(0);
    }
    res->info("<<<--TDnResolverClient_TovUI::Resolve");
    res->info("<<<-- ID=%d", id);
    return true;
}

void TDnResolverClient_TovUI::ResolveCompleted(bool success, const QD::String& address) {
    TDnResolver* res = resolver();
    QD::MonitorLock guard(this);
    int id = GetClientId();
    res->info("-->>>TDnResolverClient_TovUI::ResolveCompleted");
    res->info("-->>> ID=%d", id);
    TDnResolverClient::ResolveCompleted(success, address);
    QD::PostToUI(new DnResolveEvent(QD::String(), id, false));
    res->info("<<<--TDnResolverClient_TovUI::ResolveCompleted");
    res->info("<<<-- ID=%d", id);
    ++tellings_;
    guard.notifyAll();
}

// ---------------------------------------------------------------------------
// Procedures

TDnResolverProcWrapper::TDnResolverProcWrapper(TDnResolver* resolver, const QD::String& host,
                                               TDnResolverClient* client)
    : QD::TimerEventT<TDnResolverProcWrapper>(0, this, nullptr), resolver_(resolver), timer_id_(0),
      client_id_(client->GetClientId()), host_(host),
      done_(false), started_(false), client_(client) {
    resolver_->info("Create TDnResolverProcWrapper [Client = %x]", ptr32(client_));
}

TDnResolverProcWrapper::~TDnResolverProcWrapper() {
    resolver_->info("Destroy TDnResolverProcWrapper [Client = %x]", ptr32(client_));
}

void TDnResolverProcWrapper::execute() {
    {
        ESL_Guard<ESL_Mutex> guard(mutex_);
        started_ = true;
        if (done_)
            return; // aborted before a worker took it up
    }
    resolver_->info("Starting gethostbyname");
    QD::String address = TDnResolver::LookUp(host_.c_str());
    resolver_->info("After gethostbyname");

    // The table entry goes before the client is told, so that a client told of
    // its outcome may start its next look-up at once. Once the entry is gone,
    // nobody else can abort the procedure; when it was gone already, an abort
    // has told the client.
    bool mine = resolver_->RequestCompleted(client_id_, this);
    ESL_Guard<ESL_Mutex> guard(mutex_);
    if (done_ || !mine) {
        resolver_->info("Resolve procedure aborting.");
        return;
    }
    done_ = true;
    // The client may be gone once told; it is not touched afterwards.
    if (address.empty()) {
        resolver_->info("Resolve procedure failure: informing client");
        client_->ResolveCompleted(false, QD::String());
    } else {
        resolver_->info("Resolve procedure success: informing client, IP:%s", address.c_str());
        client_->ResolveCompleted(true, address);
    }
}

void TDnResolverProcWrapper::Abort() {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    if (!done_)
        client_->ResolveCompleted(false, QD::String());
    done_ = true;
}

bool TDnResolverProcWrapper::IsStarted() {
    ESL_Guard<ESL_Mutex> guard(mutex_);
    return started_;
}

// ---------------------------------------------------------------------------
// Resolver

TDnResolver::TDnResolver() : QD::KLog(ESL_Singleton<DnResDebugGroup>::instance()), running_(false) {}

TDnResolver::~TDnResolver() { Shutdown(); }

void TDnResolver::Initialize() {
    info("Initialize DnResolver.");
    QD::MonitorLock guard(this);
    if (running_)
        return;
    timer_.start(5, "DnRes");
    running_ = true;
}

void TDnResolver::Shutdown() {
    info("Shutdown DnResolver.");
    QD::MonitorLock guard(this);
    if (!running_)
        return;
    {
        // Procedures no worker has taken up would be deleted by the timer's stop
        // without a word to their clients, leaving a blocking Resolve waiting for
        // ever: they are told of failure and forgotten first.
        ESL_Guard<ESL_Mutex> table(table_mutex_);
        for (auto it = procedures_.begin(); it != procedures_.end();) {
            if (it->second->IsStarted()) {
                ++it;
                continue;
            }
            it->second->Abort();
            it = procedures_.erase(it);
        }
    }
    // Joins the workers, whose look-ups under way tell their clients, and deletes
    // the procedures still queued.
    timer_.stop();
    ESL_Guard<ESL_Mutex> table(table_mutex_);
    procedures_.clear();
    running_ = false;
}

bool TDnResolver::IsRunning() {
    QD::MonitorLock guard(this);
    return running_;
}

bool TDnResolver::AddRequest(const QD::String& host, TDnResolverClient* client, bool dump) {
    info("Adding resolve request,  host: %s client: %X", host.c_str(), ptr32(client));
    if (!client) {
        error("Null resolve client pointer");
        return false;
    }
    if (IsIpAddress(host)) {
        warning("host name is an IP address %s", host.c_str());
        return false;
    }
    if (QD::ReadHostText(host.c_str(), nullptr) == QD::HostTextKind::NoHost) {
        warning("host name %.128s refused: %s", host.c_str(), QD::kIpv4TextRule);
        return false;
    }
    {
        QD::MonitorLock guard(this);
        if (!running_) {
            warning("DnResolver is't running.");
            return false;
        }
        ESL_Guard<ESL_Mutex> table(table_mutex_);
        int id = client->GetClientId();
        if (procedures_.count(id)) {
            error("There is already one active resolving procedure for this client");
            return false;
        }
        TDnResolverProcWrapper* procedure = new TDnResolverProcWrapper(this, host, client);
        procedures_[id] = procedure;
        // A worker may run the procedure at once, but it cannot report back
        // before the table mutex is free, and the id is set by then.
        procedure->SetTimerId(timer_.add(procedure));
    }
    if (dump)
        DumpRequests();
    return true;
}

bool TDnResolver::AbortRequest(int clientId, bool dump) {
    info("Aborting resolve request, client ID: %d", clientId);
    {
        ESL_Guard<ESL_Mutex> table(table_mutex_);
        auto it = procedures_.find(clientId);
        if (it == procedures_.end()) {
            info("No such active resolve procedure");
            return false;
        }
        TDnResolverProcWrapper* procedure = it->second;
        procedures_.erase(it);
        procedure->Abort();
        // A queued procedure is deleted here and never runs; one a worker is
        // executing is left to it (the timer's cancel does not touch a running
        // event) and drops its late result.
        timer_.cancel(procedure->GetTimerId());
    }
    if (dump)
        DumpRequests();
    return true;
}

void TDnResolver::RequestCompleted(int clientId, bool dump) {
    info("Resolve request completed, client ID: %d", clientId);
    {
        ESL_Guard<ESL_Mutex> table(table_mutex_);
        if (procedures_.erase(clientId) == 0)
            info("No such active resolve procedure");
    }
    if (dump)
        DumpRequests();
}

bool TDnResolver::RequestCompleted(int clientId, const TDnResolverProcWrapper* procedure) {
    info("Resolve request completed, client ID: %d", clientId);
    ESL_Guard<ESL_Mutex> table(table_mutex_);
    auto it = procedures_.find(clientId);
    if (it == procedures_.end() || it->second != procedure) {
        info("No such active resolve procedure");
        return false;
    }
    procedures_.erase(it);
    return true;
}

bool TDnResolver::IsIpAddress(const QD::String& host) { return QD::IsIpv4Text(host.c_str()); }

void TDnResolver::DumpRequests() {
    ESL_Guard<ESL_Mutex> table(table_mutex_);
    debug(">Resolve reqs table :");
    debug("---------------------------");
    for (const auto& entry : procedures_)
        debug("| client: %X | thread: %X", static_cast<unsigned int>(entry.first), ptr32(entry.second));
    debug("---------------------------");
}

QD::String TDnResolver::LookUp(const char* host) {
    uint32_t read;
    switch (QD::ReadHostText(host, &read)) {
    case QD::HostTextKind::NoHost:
        return QD::String();
    case QD::HostTextKind::Address: {
        QD::String text;
        text.format("%pa", read);
        return text;
    }
    case QD::HostTextKind::Name:
        break;
    }
    in_addr address;
    bool found = false;
    if (qd::sim::active())
        found = hosts_file_ipv4(qd::sim::map_path("/etc/hosts"), host, &address);
    if (!found) {
        std::vector<char> buffer(kLookupBufferStart);
        for (;;) {
            hostent entry;
            hostent* result = nullptr;
            int error = 0;
            int rc = ::gethostbyname_r(host, &entry, buffer.data(), buffer.size(), &result, &error);
            if (rc == ERANGE && buffer.size() < kLookupBufferLimit) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (rc == 0 && result && result->h_addrtype == AF_INET && result->h_length == 4 &&
                result->h_addr_list && result->h_addr_list[0]) {
                std::memcpy(&address, result->h_addr_list[0], sizeof address);
                found = true;
            }
            break;
        }
    }
    if (!found)
        return QD::String();
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &address, text, sizeof text))
        return QD::String();
    return QD::String(text);
}

// ---------------------------------------------------------------------------

DnResolveEvent::DnResolveEvent(const QD::String& host, int client_id, bool in_progress)
    : QDEvent(QD_DnResolve_Event), host_(host), client_id_(client_id), in_progress_(in_progress) {}
