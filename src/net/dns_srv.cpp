// DNS SRV look-up through the C library's resolver, with the fallback of the
// services database. The query is built and sent by hand (res_nmkquery,
// res_nsend), so that answers with an error code reach the checks below instead
// of being folded into one failure.
#include "net/dns_srv.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "net/net_trace.h"
#include "sim_path.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <resolv.h>
#include <sstream>

namespace {

class DnsDebugGroup : public ESL_Debug_Group {
public:
    DnsDebugGroup() : ESL_Debug_Group("dns", true, 1, 35) {}
};

template <class... Args>
void dns_log(int level, const char* fmt, Args... args) {
    net_trace(ESL_Singleton<DnsDebugGroup>::instance(), level, fmt, args...);
}

class ResolverBackend : public DnsSrvBackend {
public:
    int Query(const std::string& name, unsigned char* answer, int size) override {
        struct __res_state state;
        std::memset(&state, 0, sizeof state);
        if (res_ninit(&state) != 0)
            return -1;
        // The answer as it came: a set trace code makes the resolver hand back
        // answers that refuse or failed (rather than only trying the next server),
        // and a truncated answer is not fetched again over TCP.
        state.pfcode = RES_PRF_REPLY;
        state.options |= RES_IGNTC;
        unsigned char query[NS_PACKETSZ];
        int length = res_nmkquery(&state, ns_o_query, name.c_str(), ns_c_in, ns_t_srv, nullptr, 0, nullptr, query,
                                  sizeof query);
        if (length > 0)
            length = res_nsend(&state, query, length, answer, size);
        res_nclose(&state);
        return length > 0 ? length : -1;
    }

    // The names the resolver's search tries for a name without a domain, in its
    // order: the name as it is first when it has at least "ndots" dots, then the
    // name in each domain of the search list (only the first unless the search
    // option is on), then the name as it is when not tried yet.
    std::vector<std::string> SearchNames(const std::string& name) override {
        struct __res_state state;
        std::memset(&state, 0, sizeof state);
        if (res_ninit(&state) != 0)
            return {name};
        size_t dots = 0;
        for (char c : name)
            dots += c == '.';
        std::vector<std::string> names;
        const bool as_is_first = dots >= state.ndots;
        if (as_is_first)
            names.push_back(name);
        if (state.options & RES_DEFNAMES) {
            for (int i = 0; i < MAXDNSRCH && state.dnsrch[i]; ++i) {
                names.push_back(name + "." + state.dnsrch[i]);
                if (!(state.options & RES_DNSRCH))
                    break;
            }
        }
        if (!as_is_first)
            names.push_back(name);
        res_nclose(&state);
        return names;
    }
};

ResolverBackend resolver_backend;
std::atomic<DnsSrvBackend*> installed_backend{nullptr};

// The port and official name of a service in the services database ("/etc/services":
// "name port/protocol aliases..."); false when it is not listed.
bool lookup_service(const char* service, const char* protocol, std::string& name, uint16_t& port) {
    std::ifstream in(qd::sim::map_path("/etc/services"));
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string official, portProto;
        if (!(words >> official >> portProto))
            continue;
        const size_t slash = portProto.find('/');
        if (slash == std::string::npos || portProto.compare(slash + 1, std::string::npos, protocol) != 0)
            continue;
        bool match = official == service;
        for (std::string alias; !match && words >> alias;)
            match = alias == service;
        if (!match)
            continue;
        const long value = std::strtol(portProto.substr(0, slash).c_str(), nullptr, 10);
        if (value <= 0 || value > 65535)
            continue;
        name = official;
        port = static_cast<uint16_t>(value);
        return true;
    }
    return false;
}

uint16_t read16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void deliver(insrv_customer* receiver, const DnsSrvRecord& r) {
    dns_log(2, "Adding SRV server %s:%d [Cost:%d Weight:%d]\n", r.target.c_str(), r.port, r.priority, r.weight);
    receiver->add_server(r.target.c_str(), r.port);
}

} // namespace

DnsSrvBackend* SetDnsSrvBackend(DnsSrvBackend* backend) { return installed_backend.exchange(backend); }

int insrv_read_answer(const unsigned char* answer, int length, std::vector<DnsSrvRecord>& records, bool* usable) {
    *usable = false;
    if (length > INSRV_ANSWER_SIZE)
        length = INSRV_ANSWER_SIZE;
    if (!answer || length < NS_HFIXEDSZ || (answer[2] & 0x02)) {
        dns_log(0, "res_query returned too little: %d\n", length);
        return -EMSGSIZE;
    }
    static const int rcode_errors[] = {0, -EFAULT, -EAGAIN, -ENOENT, -ENOSYS, -EPERM};
    const int rcode = answer[3] & 0x0F;
    if (rcode >= 1 && rcode <= 5)
        return rcode_errors[rcode];
    const int questions = read16(answer + 4);
    const int count = read16(answer + 6);
    if (count == 0) {
        dns_log(0, "res_query returned no answers\n");
        return -ENOENT;
    }
    if (count > INSRV_MAX_RECORDS) {
        dns_log(0, "res_query returned too many answers\n");
        return -ERANGE;
    }
    // Every name and field must lie inside the answer; one that runs past it
    // makes the answer unusable.
    const unsigned char* end = answer + length;
    const unsigned char* p = answer + NS_HFIXEDSZ;
    const unsigned char* positions[INSRV_MAX_RECORDS];
    for (int i = 0; i < questions; ++i) {
        const int n = dn_skipname(p, end);
        if (n < 0 || end - (p + n) < 4) {
            dns_log(0, "res_query returned a malformed answer\n");
            return -EBADMSG;
        }
        p += n + 4;
    }
    for (int i = 0; i < count; ++i) {
        int n = dn_skipname(p, end);
        if (n < 0 || end - (p + n) < 16) {
            dns_log(0, "res_query returned a malformed answer\n");
            return -EBADMSG;
        }
        p += n;
        positions[i] = p;
        p += 16;
        n = dn_skipname(p, end);
        if (n < 0) {
            dns_log(0, "res_query returned a malformed answer\n");
            return -EBADMSG;
        }
        p += n;
    }
    *usable = true;
    for (int i = 0; i < count; ++i) {
        char host[1025];
        errno = 0;
        if (dn_expand(answer, end, positions[i] + 16, host, sizeof host) < 0) {
            dns_log(0, "problems with srvname\n");
            return errno ? -errno : -EBADMSG;
        }
        records.push_back(
            DnsSrvRecord{host, read16(positions[i] + 14), read16(positions[i] + 10), read16(positions[i] + 12)});
    }
    return 0;
}

int insrv_lookup(insrv_customer* receiver, const char* service, const char* proto, const char* domain) {
    dns_log(2, ">>> Start DNS Lookup <<<\n");
    if (!receiver || !service || !proto)
        return -EINVAL;
    std::string name = std::string("_") + service + "._" + proto;
    DnsSrvBackend* backend = installed_backend.load();
    if (!backend)
        backend = &resolver_backend;
    unsigned char answer[INSRV_ANSWER_SIZE];
    std::vector<DnsSrvRecord> records;
    bool usable = false;
    int error = 0;
    bool answered = false;
    if (domain) {
        dns_log(2, "Calling res_querydomain [%s %s]\n", name.c_str(), domain);
        const int length = backend->Query(name + "." + domain, answer, sizeof answer);
        answered = length >= 0;
        if (answered)
            error = insrv_read_answer(answer, length, records, &usable);
    } else {
        // The resolver's search: the next name while the answer has no records
        // for this one (no such name, none of this type, or a server failure);
        // the first answer that has them, says anything else or is the last one
        // is the look-up's. A query that gets no answer ends the search.
        dns_log(2, "Calling res_query [%s]\n", name.c_str());
        for (const std::string& full : backend->SearchNames(name)) {
            const int length = backend->Query(full, answer, sizeof answer);
            if (length < 0)
                break;
            answered = true;
            records.clear();
            error = insrv_read_answer(answer, length, records, &usable);
            if (usable || (error != -ENOENT && error != -EAGAIN))
                break;
        }
    }
    if (!answered) {
        dns_log(0, "res_query: errno %d\n", errno);
        return -ENOENT;
    }
    if (usable) {
        for (const DnsSrvRecord& r : records)
            deliver(receiver, r);
        if (error == 0)
            dns_log(2, ">>> End DNS Lookup <<<\n");
        return error;
    }
    dns_log(1, "fallback [error=%d]\n", error);
    std::string official;
    uint16_t port = 0;
    if (!lookup_service(service, proto, official, port)) {
        dns_log(0, "getservbyname(%s,%s) failed\n", service, proto);
        return error;
    }
    if (!domain || !*domain)
        return error; // nothing to build the servers from
    deliver(receiver, DnsSrvRecord{domain, port, 0, 0});
    deliver(receiver, DnsSrvRecord{official + "." + domain, port, 1, 0});
    dns_log(2, ">>> End DNS Lookup <<<\n");
    return error;
}
