#include "web/web_config.h"

#include "config/config_guards.h"

namespace qdweb {

bool CheckPassword(const std::string& entered) {
    QD::String stored;
    {
        general_info_RA general;
        stored = general->password;
    }
    // Every byte of the stored password is looked at, whatever the entry.
    const size_t length = stored.length();
    unsigned char diff = entered.size() == length ? 0 : 1;
    for (size_t i = 0; i < length; ++i)
        diff |= static_cast<unsigned char>(stored.c_str()[i] ^ (i < entered.size() ? entered[i] : 0));
    return diff == 0;
}

} // namespace qdweb
