#include "sip/sip_network_host.h"

#include <atomic>

namespace {
std::atomic<SipNetworkHost*> network_host{nullptr};
}

SipNetworkHost* SetSipNetworkHost(SipNetworkHost* host) { return network_host.exchange(host); }

SipNetworkHost* GetSipNetworkHost() { return network_host.load(); }
