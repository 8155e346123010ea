// DNS SRV look-up through the C library's resolver, with the fallback of the
// services database.
#include "net/dns_srv.h"

#include "core/qd_log.h"
#include "esl/esl_singleton.h"
#include "sim_path.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <atomic>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <netinet/in.h>
#include <resolv.h>

namespace {

class ResolverBackend : public DnsSrvBackend {
public:
    bool QuerySrv(const std::string& name, std::vector<DnsSrvRecord>& records) override {
        unsigned char answer[512];
        const int length = res_query(name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
        if (length < 0)
            return false;
        return ParseDnsSrvAnswer(answer, length, records);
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

} // namespace

DnsSrvBackend* SetDnsSrvBackend(DnsSrvBackend* backend) { return installed_backend.exchange(backend); }

bool ParseDnsSrvAnswer(const unsigned char* answer, int length, std::vector<DnsSrvRecord>& records) {
    if (!answer || length < 12)
        return false;
    if (length > 512)
        length = 512;
    const unsigned char* end = answer + length;
    const int questions = read16(answer + 4);
    const int answers = read16(answer + 6);
    const unsigned char* p = answer + 12;
    char name[NS_MAXDNAME];
    for (int i = 0; i < questions; ++i) {
        const int n = dn_expand(answer, end, p, name, sizeof name);
        if (n < 0 || p + n + 4 > end)
            return false;
        p += n + 4;
    }
    for (int i = 0; i < answers; ++i) {
        const int n = dn_expand(answer, end, p, name, sizeof name);
        if (n < 0 || p + n + 10 > end)
            return false;
        p += n;
        const uint16_t type = read16(p);
        const uint16_t klass = read16(p + 2);
        const uint16_t rdlength = read16(p + 8);
        p += 10;
        if (p + rdlength > end)
            return false;
        if (type == ns_t_srv && klass == ns_c_in && rdlength >= 7) {
            DnsSrvRecord r;
            r.priority = read16(p);
            r.weight = read16(p + 2);
            r.port = read16(p + 4);
            if (dn_expand(answer, end, p + 6, name, sizeof name) < 0)
                return false;
            r.target = name;
            records.push_back(r);
        }
        p += rdlength;
    }
    return true;
}

int dns_lookup(insrv_customer* customer, const char* service, const char* protocol, const char* domain) {
    QD::GlobalLog& log = *ESL_Singleton<QD::GlobalLog>::instance();
    if (!customer || !service || !protocol || !domain || !*domain)
        return -1;
    const std::string name = std::string("_") + service + "._" + protocol + "." + domain;
    DnsSrvBackend* backend = installed_backend.load();
    if (!backend)
        backend = &resolver_backend;
    std::vector<DnsSrvRecord> records;
    const bool answered = backend->QuerySrv(name, records);
    int delivered = 0;
    if (answered) {
        for (const DnsSrvRecord& r : records) {
            if (r.target.empty() || r.target == "." || r.port == 0)
                continue;
            log.debug("Adding SRV server %s:%d [Cost:%d Weight:%d]", r.target.c_str(), r.port, r.priority,
                      r.weight);
            customer->AddServer(r.target.c_str(), r.port);
            ++delivered;
        }
    }
    if (delivered)
        return 0;
    log.info("DNS SRV query for %s gave no server; using the services database", name.c_str());
    std::string official;
    uint16_t port = 0;
    if (!lookup_service(service, protocol, official, port))
        return -2;
    customer->AddServer(domain, port);
    const std::string named = official + "." + domain;
    customer->AddServer(named.c_str(), port);
    return -1;
}
