// The bodies of the test terminal's settings commands ("cfg", "get_cfg",
// "set_cfg", "begin_set", "end_set"; the handlers are in diag/test_commands.h).
//
// Settings are named by section and key in lower case, matched exactly:
// "net_config", "sip_config", "general_info", "test_config" (the miscellaneous
// settings), "hw_config" and "audio_info", each with its own short list of keys
// ("use_DHCP" and "sim_DHCP_fail" keep "DHCP" in capitals). The value "@" stands
// for the empty text; "*N/A*" is what get_cfg answers for anything it does not
// know, and set_cfg refuses it as a value in any letter case.
#pragma once

#include "core/qd_string.h"

// The answer of get_cfg for an unknown section or key.
extern const char* const kConfigNotAvailable; // "*N/A*"

// The value as text: texts as stored, yes/no settings as "yes" or "no", numbers
// in decimal; "*N/A*" for an unknown section or key. A password is answered as
// "****". The text is the caller's own copy.
QD::String config_get_cfg(const char* section, const char* key);

// Changes one setting through its section's write guard: texts unchanged, yes/no
// true exactly for "yes", numbers as atoi kept at the field's width, the DTMF
// payload only within 96..127. Afterwards the hardware volumes are applied again
// (for "hw_config") and the reboot flags are consumed without a restart.
// 1 when the section and key were recognised, else 0 (also for "*N/A*", in
// any letter case).
int config_set_cfg(const char* section, const char* key, const char* value);

// One more, or one less, writer of the main settings: while a bracket is open
// they are not saved; the end of the last writer saves them once.
void config_begin_set();
void config_end_set();

// The stored main settings text, as config_cmd_cfg gives it, with the values of
// "PASSWORD" and "AUTH_PASSWORD" shown as "****".
QD::String config_stored_text_masked();
