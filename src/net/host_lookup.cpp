#include "net/host_lookup.h"

#include "core/host_address.h"
#include "core/qd_log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace QD {

int LookUpHost(const char* host, uint32_t* address, ILog& log) {
    switch (ReadHostText(host, address)) {
    case HostTextKind::Address:
        return 0;
    case HostTextKind::NoHost:
        if (host && *host)
            log.error("Host '%.128s' refused: %s", host, kIpv4TextRule);
        return EAI_NONAME;
    case HostTextKind::Name:
        break;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    struct addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0)
        return rc;
    if (!found || found->ai_addrlen < sizeof(sockaddr_in)) {
        if (found)
            ::freeaddrinfo(found);
        return EAI_NONAME;
    }
    *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return 0;
}

} // namespace QD
