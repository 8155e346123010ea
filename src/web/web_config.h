// The web configuration site: its server entry point and the forms whose use of
// the settings other parts rely on.
//
// The login form compares its "password" field with "PASSWORD" of GENERAL_INFO;
// the password change form stores a new password of digits only, at least four,
// and only when the current password is given with it. Passwords are never
// written to a log.
#pragma once

#include "web_server.h"

#include <atomic>
#include <cstdint>

// Runs the web server until webServerStop(); 0 then, -1 when it cannot start.
int webServerMain();
// Sets the stop flag; webServerMain returns within a poll interval.
void webServerStop();
// The port webServerMain listens on (80 unless set before the start; 0 takes a
// free one) and the port it did open, 0 while it is not running.
void webServerSetPort(uint16_t port);
uint16_t webServerPort();

namespace qdweb {

// True when the text equals the stored web password (compared in constant time
// over the stored password's length).
bool CheckPassword(const std::string& entered);

enum PasswordChange { PWD_CHANGED = 0, PWD_WRONG_CURRENT = 1, PWD_INVALID = 2, PWD_MISMATCH = 3 };
// A new password of at least four digits (and nothing else), equal to its
// confirmation, replaces the stored one when `current` is right.
PasswordChange ChangePassword(const std::string& current, const std::string& password, const std::string& confirm);

} // namespace qdweb

// Form "formLogin": field "password". Right: 302 to "/"; wrong: 401.
void formLogin(const qdweb::Request& request, qdweb::Response& response);
// Form "formMaint_Pwd": fields "old_password", "password", "confirm". Changed:
// 302 to "/"; wrong current password: 401; otherwise 400 with the reason.
void formMaint_Pwd(const qdweb::Request& request, qdweb::Response& response);
