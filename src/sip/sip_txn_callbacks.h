// The SIP toolkit's callbacks for the phone's non-INVITE transactions and for
// requests other than INVITE (their sdf_cbk_ua* functions are declared by the
// toolkit in sdf_callbacks.h):
//   transactionCompleted   results of REGISTER (to the registration), SUBSCRIBE
//                          and NOTIFY (to the PBX event package) and REFER (a
//                          QD_Sip_Refer_Accepted event)
//   transactionReceived    OPTIONS answered with the phone's SDP; NOTIFY of
//                          "message-summary", "refer", "check-sync" and
//                          "korvan.event" (the first, third and fourth only from
//                          the proxy the phone registered with: others get 403),
//                          other events 606
//   unknownMethodReceived  MESSAGE 603; REFER 202 and a QD_Sip_Refer event, or 606
//   freeAppData, cloneAppData, freeEventContext: the call key record a call object
//                          carries (sip/call_object_table.h)
// The rest of the slots in this group are logged as not supported.
#pragma once

#include "sipstack/sdf_callbacks.h"

// The product text by which the phone's own kind of PBX names itself in the
// Server header of its answers to REGISTER.
extern const char* const kOwnPbxProduct;

// Puts the callbacks of this group into a table (the others are left alone).
void InstallTransactionCallbacks(SdfCallbacks* table);
// Installs the program's whole table in the toolkit: the INVITE-dialog callbacks
// (sip/sip_call_callbacks.h) and those of this group. Call control's start calls it.
void InstallProgramCallbacks();
