// DNS SRV look-up of a service's servers, handed one by one to a customer.
//
// dns_lookup asks for "_<service>._<protocol>.<domain>" (class IN, type SRV, answers
// of up to 512 bytes) and hands every server of the answer to the customer in the
// order of the answer (priority and weight are only logged). When the query fails or
// its answer holds no usable server, it hands over two servers instead: the domain
// itself and "<name of the service>.<domain>", both with the port of the services
// database for service and protocol, or none when the database has no such service.
//
// The query goes through a backend: the resolver of the C library, or what a test
// installs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Receiver of the servers of a look-up.
class insrv_customer {
public:
    virtual void AddServer(const char* address, uint16_t port) = 0;

protected:
    virtual ~insrv_customer() = default;
};

// One server of an SRV answer.
struct DnsSrvRecord {
    std::string target;
    uint16_t port;
    uint16_t priority;
    uint16_t weight;
};

// Asks for the SRV records of a name. False when the query failed; true with the
// records of the answer in its order (possibly none).
class DnsSrvBackend {
public:
    virtual bool QuerySrv(const std::string& name, std::vector<DnsSrvRecord>& records) = 0;

protected:
    virtual ~DnsSrvBackend() = default;
};

// Installs a backend (null: the C library's resolver again); returns the one before.
DnsSrvBackend* SetDnsSrvBackend(DnsSrvBackend* backend);

// Reads the SRV records of a DNS answer (512 bytes at most are looked at); false
// when the answer cannot be read.
bool ParseDnsSrvAnswer(const unsigned char* answer, int length, std::vector<DnsSrvRecord>& records);

// 0 when the query gave servers, a negative number when the fallback was used.
int dns_lookup(insrv_customer* customer, const char* service, const char* protocol, const char* domain);
