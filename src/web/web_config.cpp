#include "web/web_config.h"

#include "config/config_guards.h"
#include "core/qd_log.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"

#include <cstring>

namespace {

class WebDebugGroup : public ESL_Debug_Group {
public:
    WebDebugGroup() : ESL_Debug_Group("WEB", true, 1, 35) {}
};

QD::KLog& web_log() {
    static QD::KLog log(ESL_Singleton<WebDebugGroup>::instance());
    return log;
}

std::atomic<bool> g_stop{false};
std::atomic<uint16_t> g_port{80};
std::atomic<uint16_t> g_open_port{0};

const char* peer_text(uint32_t peer, char* text) {
    std::snprintf(text, 16, "%u.%u.%u.%u", peer >> 24, (peer >> 16) & 0xFF, (peer >> 8) & 0xFF, peer & 0xFF);
    return text;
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
    return length > 0 && diff == 0;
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

void formLogin(const qdweb::Request& request, qdweb::Response& response) {
    char peer[16];
    if (qdweb::CheckPassword(request.field("password"))) {
        web_log().info("login from %s", peer_text(request.peer, peer));
        response.status = 302;
        response.location = "/";
    } else {
        web_log().warning("failed login from %s", peer_text(request.peer, peer));
        response.status = 401;
        response.body = "Wrong password\n";
    }
}

void formMaint_Pwd(const qdweb::Request& request, qdweb::Response& response) {
    char peer[16];
    switch (qdweb::ChangePassword(request.field("old_password"), request.field("password"), request.field("confirm"))) {
    case qdweb::PWD_CHANGED:
        web_log().info("web password changed from %s", peer_text(request.peer, peer));
        response.status = 302;
        response.location = "/";
        break;
    case qdweb::PWD_WRONG_CURRENT:
        web_log().warning("password change with a wrong password from %s", peer_text(request.peer, peer));
        response.status = 401;
        response.body = "Wrong password\n";
        break;
    case qdweb::PWD_INVALID:
        response.status = 400;
        response.body = "The password must have at least 4 digits and nothing else\n";
        break;
    case qdweb::PWD_MISMATCH:
        response.status = 400;
        response.body = "The passwords do not match\n";
        break;
    }
}

void webServerSetPort(uint16_t port) { g_port = port; }

uint16_t webServerPort() { return g_open_port; }

void webServerStop() { g_stop = true; }

int webServerMain() {
    qdweb::Server server;
    if (!server.Open(g_port, 0)) {
        web_log().error("web server cannot start on port %u", unsigned(g_port.load()));
        g_stop = false;
        return -1;
    }
    server.AddForm("formLogin", formLogin);
    server.AddForm("formMaint_Pwd", formMaint_Pwd);
    g_open_port = server.port();
    web_log().info("web server on port %u", unsigned(server.port()));
    server.Run(g_stop); // a stop asked before the start ends it at once
    g_open_port = 0;
    g_stop = false;
    web_log().info("web server stopped");
    return 0;
}
