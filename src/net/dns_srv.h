// DNS SRV look-up of a service's servers, handed one by one to a receiver.
//
// insrv_lookup asks for "_<service>._<protocol>" within the domain (class IN,
// type SRV, answers of up to 512 bytes) and hands every server of the answer to
// the receiver in the order of the answer (priority and weight are only
// logged). An answer that says no (response codes 1-5), holds no record or
// cannot be read leads to the fallback: the domain itself and "<name of the
// service>.<domain>", both with the port of the services database. Without a
// domain the name is tried as the resolver's search would try it, through its
// whole search list, until an answer has records (or says anything but "no such
// name", "no records" or "server failure"); the fallback then has nothing to
// build from. A query that got no answer at all gives -ENOENT and nothing.
// Traces go to the group "dns".
//
// The query goes through a backend: the C library's resolver, or what a test
// installs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Receiver of the servers of a look-up.
class insrv_customer {
public:
    virtual void add_server(const char* host, uint16_t port) = 0;

protected:
    virtual ~insrv_customer() = default;
};

enum { INSRV_ANSWER_SIZE = 512, INSRV_MAX_RECORDS = 512 };

// Sends the SRV query for a full name and receives its raw answer.
class DnsSrvBackend {
public:
    // The length of the answer in `answer` (at most `size` bytes), or -1 when no
    // answer came.
    virtual int Query(const std::string& name, unsigned char* answer, int size) = 0;
    // The full names a look-up without a domain asks for, in order, until one
    // has records: the resolver's search list; by default the name alone.
    virtual std::vector<std::string> SearchNames(const std::string& name) { return {name}; }

protected:
    virtual ~DnsSrvBackend() = default;
};

// Installs a backend (null: the C library's resolver again); returns the one before.
DnsSrvBackend* SetDnsSrvBackend(DnsSrvBackend* backend);

// One server of an SRV answer.
struct DnsSrvRecord {
    std::string target;
    uint16_t port;
    uint16_t priority;
    uint16_t weight;
};

// Checks an answer (its first 512 bytes at most) and reads its records in
// order. 0 when every record was read. A negative error with *usable false when
// the answer says no or cannot be read (the fallback's case); with *usable true
// when a target name could not be converted (the records before it were read).
int insrv_read_answer(const unsigned char* answer, int length, std::vector<DnsSrvRecord>& records, bool* usable);

// The look-up; 0 or a negated errno value (see above). The domain may be null.
int insrv_lookup(insrv_customer* receiver, const char* service, const char* proto, const char* domain);
