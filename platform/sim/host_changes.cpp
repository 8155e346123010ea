#include "host_changes.h"
#include "sim_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qd {
namespace sim {

bool host_change_permitted(HostChange kind) {
    if (!active())
        return true;
    if (kind == HostChange::network) {
        const char* netns = std::getenv("QD_SIM_NETNS");
        if (netns && std::strcmp(netns, "1") == 0)
            return true;
    }
    return false;
}

bool host_change_allowed(HostChange kind, const char* what) {
    if (host_change_permitted(kind))
        return true;
    std::fprintf(stderr, "simulation: %s not applied to the host\n", what ? what : "change");
    return false;
}

} // namespace sim
} // namespace qd
