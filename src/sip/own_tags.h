// The phone's own tag in the From of the calls it starts carries a check: a
// random part and a keyed hash (HMAC-SHA-1, truncated) of that part and the
// call's Call-ID. A 2xx that reaches the phone for an INVITE of no call is an
// answer to an INVITE of the phone's only when its From tag passes the check,
// also one the phone sent before a restart: the key is kept in a file of the
// phone's own (mode 0600), made at the first need. The key never leaves this
// module, nor goes to the log.
#pragma once

#include "sipstack/sdf_toolkit.h"

#include <cstddef>
#include <string>

// Where the key is kept (through the simulation root).
constexpr const char* kOwnTagKeyFile = "/var/lib/qd7/sip_tag.key";
// An own tag: kOwnTagRandomDigits random hexadecimal digits, then the check's.
constexpr size_t kOwnTagRandomDigits = 8;
constexpr size_t kOwnTagCheckDigits = 12;
constexpr size_t kOwnTagLength = kOwnTagRandomDigits + kOwnTagCheckDigits;

// A new own tag for a call with the Call-ID (lowercase hexadecimal digits); empty
// when there is no Call-ID.
std::string MakeOwnTag(const char* callId);
// Whether the tag is one that MakeOwnTag gave for that Call-ID, in this run of
// the program or an earlier one.
bool IsOwnTag(const char* callId, const char* tag);
// The toolkit's tag generator of the phone's profiles (MakeOwnTag).
char* GenerateOwnTag(SdfInitData* profile, const char* callId);
// Forgets the key held in memory, so that the next use reads the file again
// (what a restart does; the tests).
void ForgetOwnTagKey();
