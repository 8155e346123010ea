#include "web/web_config.h"

#include "config/config_guards.h"
#include "web/web_start.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

void trace(int level, const char* format, const char* text) {
    WebsDebugGroup* group = WebsDebugGroup::instance();
    if (group->is_enabled(level))
        group->print(level, format, text);
}

const char* peer_text(qdweb::Request* request, char* text) {
    struct in_addr in;
    in.s_addr = qdweb::RequestPeer(request);
    ::inet_ntop(AF_INET, &in, text, INET_ADDRSTRLEN);
    return text;
}

void answer(qdweb::Request* request, const char* status, const char* body) {
    qdweb::Write(request, "HTTP/1.0 %s\r\nContent-Type: text/plain\r\n\r\n%s", status, body);
}

} // namespace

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

PasswordChange ChangePassword(const std::string& current, const std::string& password, const std::string& confirm) {
    if (!CheckPassword(current))
        return PWD_WRONG_CURRENT;
    if (password.size() < 4 || password.find_first_not_of("0123456789") != std::string::npos)
        return PWD_INVALID;
    if (password != confirm)
        return PWD_MISMATCH;
    general_info_WA general;
    general->password = password.c_str();
    return PWD_CHANGED;
}

} // namespace qdweb

void formMaint_Pwd(qdweb::Request* request) {
    char peer[INET_ADDRSTRLEN];
    switch (qdweb::ChangePassword(qdweb::GetVar(request, "old_password", ""), qdweb::GetVar(request, "password", ""),
                                  qdweb::GetVar(request, "confirm", ""))) {
    case qdweb::PWD_CHANGED:
        trace(2, "web password changed from %s\n", peer_text(request, peer));
        qdweb::Redirect(request, "/");
        break;
    case qdweb::PWD_WRONG_CURRENT:
        trace(1, "password change with a wrong password from %s\n", peer_text(request, peer));
        answer(request, "401 Unauthorized", "Wrong password\n");
        break;
    case qdweb::PWD_INVALID:
        answer(request, "400 Bad Request", "The password must have at least 4 digits and nothing else\n");
        break;
    case qdweb::PWD_MISMATCH:
        answer(request, "400 Bad Request", "The passwords do not match\n");
        break;
    }
}

int goformHandler(qdweb::Request* request, const char* prefix, const char*, int, const char*, const char* path,
                  const char*) {
    const char* name = path + std::strlen(prefix);
    if (std::strcmp(name, "formMaint_Pwd") == 0)
        formMaint_Pwd(request);
    else
        answer(request, "404 Not Found", "No such form\n");
    return 1;
}
