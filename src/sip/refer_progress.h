// The progress of a REFER as its NOTIFY reports it: the status code of the SIP
// response line carried in the NOTIFY's "message/sipfrag" body.
#pragma once

#include "platform/sipstack/sdf_call.h"

// The status code of the first body of the request held by the call's server
// transaction that starts with a SIP status line ("SIP/2.0 200 OK"); -1 for a
// null call, a request without bodies, or bodies without a status line.
int GetReferNotifyResp(SdfCallObject* call);

// The status code of a status line at the start of text ("SIP/2.0 180 Ringing",
// the version's letter case ignored, a code of 100 to 699); -1 otherwise.
int ParseSipfragStatus(const char* text, size_t length);
