// Start and end of the SIP toolkit and its process-wide settings. Everything of the
// toolkit is reached through the headers included here.
//
// Lists, hash tables, the porting layer and the allocator work before
// sdf_ivk_uaInitToolkit (a hash table may be built during static initialisation);
// calls, transactions and messages need the toolkit started.
#pragma once

#include "sdf_callbacks.h"
#include "sdf_call.h"
#include "sdf_common.h"
#include "sdf_hash.h"
#include "sdf_init_data.h"
#include "sdf_porting.h"
#include "sdf_timer.h"
#include "sdf_ua.h"
#include "sdf_form.h"
#include "sdf_media.h"

bool sdf_ivk_uaInitToolkit(SipError* err);
bool sdf_ivk_uaCloseToolkit(SipError* err);
// True between sdf_ivk_uaInitToolkit and sdf_ivk_uaCloseToolkit.
bool sdf_fn_uaToolkitStarted();

// Trace and error reporting of the toolkit: the trace level (0 none to 7 all), the
// error level (0 none, 1 major, 2 all) and statistics (0 off, 1 on).
enum SdfStackOption : uint32_t {
    SDF_OPT_TRACE_LEVEL,
    SDF_OPT_ERROR_LEVEL,
    SDF_OPT_STATISTICS,
};
bool sdf_ivk_uaSetStackOption(SdfStackOption option, uint32_t value, SipError* err);
uint32_t sdf_fn_uaGetStackOption(SdfStackOption option);

// Retransmissions after the first transmission: INVITE 0..6 (default 5), other
// requests 0..10 (default 9).
bool sdf_ivk_uaSetRetransCount(uint32_t inviteRetrans, uint32_t nonInviteRetrans, SipError* err);
void sdf_fn_uaGetRetransCount(uint32_t* inviteRetrans, uint32_t* nonInviteRetrans);
