// The stored web password (the login's and the password change's check).
// Passwords are never written to a log.
#pragma once

#include "web_server.h"

#include <string>

namespace qdweb {

// True when the text equals the stored web password (compared in constant time
// over the stored password's length); an empty stored password takes an empty text.
bool CheckPassword(const std::string& entered);

} // namespace qdweb
