// The phone's own tag in the From of the calls it starts carries a check: a
// random part, the time the tag was made (seconds of the phone's clock), and a
// keyed hash (HMAC-SHA-1, truncated) of both and the call's Call-ID; all of it
// lowercase hexadecimal digits, a plain token as far as peers are concerned. A
// 2xx that reaches the phone for an INVITE of no call is an answer to an INVITE
// of the phone's only when its From tag passes the check, also one the phone
// sent before a restart, and the time in it says how long ago that INVITE was
// sent: the key is kept in a file of the phone's own (a regular file of mode
// 0600), made at the first need. The key never leaves this module, nor goes to
// the log.
#pragma once

#include "sipstack/sdf_toolkit.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Where the key is kept (through the simulation root).
constexpr const char* kOwnTagKeyFile = "/var/lib/qd7/sip_tag.key";
// An own tag: kOwnTagRandomDigits random hexadecimal digits, kOwnTagTimeDigits of
// the time it was made (seconds since 1970, modulo 2^32), then the check's.
constexpr size_t kOwnTagRandomDigits = 8;
constexpr size_t kOwnTagTimeDigits = 8;
constexpr size_t kOwnTagCheckDigits = 12;
constexpr size_t kOwnTagLength = kOwnTagRandomDigits + kOwnTagTimeDigits + kOwnTagCheckDigits;

// A new own tag for a call with the Call-ID (lowercase hexadecimal digits), made
// now; empty when there is no Call-ID.
std::string MakeOwnTag(const char* callId);
// The same, as made at the time given (seconds of the phone's clock).
std::string MakeOwnTagAt(const char* callId, int64_t madeAt);
// Whether the tag is one that MakeOwnTag gave for that Call-ID, in this run of
// the program or an earlier one; with madeAt, when it was made (seconds of the
// phone's clock, the nearest time that the tag's digits can name).
bool IsOwnTag(const char* callId, const char* tag, int64_t* madeAt = nullptr);
// The phone's clock in seconds since 1970 (the system clock the time service sets).
int64_t OwnTagClockNow();
// The toolkit's tag generator of the phone's profiles (MakeOwnTag).
char* GenerateOwnTag(SdfInitData* profile, const char* callId);
// Forgets the key held in memory, so that the next use reads the file again
// (what a restart does; the tests).
void ForgetOwnTagKey();
