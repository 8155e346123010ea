// Start, end and process-wide settings of the SIP toolkit.
#include "sdf_toolkit.h"

#include <atomic>

namespace {

std::atomic<bool> g_started{false};
std::atomic<uint32_t> g_options[3] = {{0}, {0}, {0}};
std::atomic<uint32_t> g_invite_retrans{5};
std::atomic<uint32_t> g_non_invite_retrans{9};

const uint32_t kOptionMax[3] = {7, 2, 1};

} // namespace

bool sdf_ivk_uaInitToolkit(SipError* err)
{
    g_started = true;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_ivk_uaCloseToolkit(SipError* err)
{
    if (!g_started.exchange(false)) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_STATE);
        return false;
    }
    sdf_fn_uaResetTransactions();
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

bool sdf_fn_uaToolkitStarted()
{
    return g_started;
}

bool sdf_ivk_uaSetStackOption(SdfStackOption option, uint32_t value, SipError* err)
{
    if (option > SDF_OPT_STATISTICS || value > kOptionMax[option]) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    g_options[option] = value;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

uint32_t sdf_fn_uaGetStackOption(SdfStackOption option)
{
    return option <= SDF_OPT_STATISTICS ? g_options[option].load() : 0;
}

bool sdf_ivk_uaSetRetransCount(uint32_t inviteRetrans, uint32_t nonInviteRetrans, SipError* err)
{
    if (inviteRetrans > 6 || nonInviteRetrans > 10) {
        sdf_fn_uaSetError(err, SDF_ERR_INVALID_PARAM);
        return false;
    }
    g_invite_retrans = inviteRetrans;
    g_non_invite_retrans = nonInviteRetrans;
    sdf_fn_uaSetError(err, SDF_ERR_NONE);
    return true;
}

void sdf_fn_uaGetRetransCount(uint32_t* inviteRetrans, uint32_t* nonInviteRetrans)
{
    if (inviteRetrans)
        *inviteRetrans = g_invite_retrans;
    if (nonInviteRetrans)
        *nonInviteRetrans = g_non_invite_retrans;
}
