// The password form of the web site, and the stored web password.
//
// The password change form stores a new password of digits only, at least four,
// and only when the current password is given with it. Passwords are never
// written to a log.
#pragma once

#include "web_server.h"

#include <string>

namespace qdweb {

// True when the text equals the stored web password (compared in constant time
// over the stored password's length); an empty stored password takes an empty text.
bool CheckPassword(const std::string& entered);

enum PasswordChange { PWD_CHANGED = 0, PWD_WRONG_CURRENT = 1, PWD_INVALID = 2, PWD_MISMATCH = 3 };
// A new password of at least four digits (and nothing else), equal to its
// confirmation, replaces the stored one when `current` is right.
PasswordChange ChangePassword(const std::string& current, const std::string& password, const std::string& confirm);

} // namespace qdweb

// "/goform/<name>": runs the form of that name; an unknown name answers 404.
int goformHandler(qdweb::Request* request, const char* prefix, const char* directory, int argument, const char* url,
                  const char* path, const char* query);
// Form "formMaint_Pwd": fields "old_password", "password", "confirm". Changed:
// 302 to "/"; wrong current password: 401; otherwise 400 with the reason.
void formMaint_Pwd(qdweb::Request* request);
