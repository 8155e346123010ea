// DNS answers built by tests: an SRV answer for a name, with the response code,
// the truncation bit and the records of the test's choice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qdtest {

struct SrvAnswerRecord {
    std::string target;
    uint16_t port;
    uint16_t priority;
    uint16_t weight;
};

inline void dns_put16(std::vector<uint8_t>& out, unsigned v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// A name in wire form, without compression.
inline std::vector<uint8_t> dns_wire_name(const std::string& name) {
    std::vector<uint8_t> out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// The answer to the SRV query with this id for name: the question, then one
// record per entry (owner name compressed to the question's).
inline std::vector<uint8_t> srv_answer(uint16_t id, const std::string& name, const std::vector<SrvAnswerRecord>& records,
                                       unsigned rcode = 0, bool truncated = false) {
    std::vector<uint8_t> out;
    dns_put16(out, id);
    dns_put16(out, 0x8180 | (truncated ? 0x0200 : 0) | (rcode & 0x0F));
    dns_put16(out, 1);
    dns_put16(out, unsigned(records.size()));
    dns_put16(out, 0);
    dns_put16(out, 0);
    const std::vector<uint8_t> qname = dns_wire_name(name);
    out.insert(out.end(), qname.begin(), qname.end());
    dns_put16(out, 33);
    dns_put16(out, 1);
    for (const SrvAnswerRecord& r : records) {
        const std::vector<uint8_t> target = dns_wire_name(r.target);
        dns_put16(out, 0xC00C);
        dns_put16(out, 33);
        dns_put16(out, 1);
        dns_put16(out, 0);
        dns_put16(out, 60);
        dns_put16(out, unsigned(6 + target.size()));
        dns_put16(out, r.priority);
        dns_put16(out, r.weight);
        dns_put16(out, r.port);
        out.insert(out.end(), target.begin(), target.end());
    }
    return out;
}

} // namespace qdtest
