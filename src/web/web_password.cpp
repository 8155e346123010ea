#include "web/web_maint.h"

#include "config/config_guards.h"
#include "web/web_config.h"
#include "web/web_dispatch.h"
#include "web/web_field_limits.h"
#include "web/web_pages.h"
#include "web/web_start.h"

#include <arpa/inet.h>

#include <string>

std::string passwordMessage;

bool isDigitsOnly(const QD::String& text) {
    for (size_t i = 0; i < text.length(); ++i)
        if (text.c_str()[i] < '0' || text.c_str()[i] > '9')
            return false;
    return true;
}

QD::String PasswordTemplateData::getValue(const QD::String& name) {
    QD::String common = commonPageValue(name, "Maint_ChangePwd");
    if (common.length())
        return common;
    if (name == "password1" || name == "password2")
        return QD::String("");
    return maintPageValue(name, "Maint_ChangePwd", &passwordMessage);
}

void pageMaint_ChangePwd(HTTP& request) {
    PasswordTemplateData data;
    showMaintPage(request, "Maint_Pwd", data, 7);
}

void formMaint_Pwd(HTTP& request) {
    websTrace(3, "formMaint_Pwd: QUERY=%s\n",
          maskedQuery(request.query(), {"old_password", "password1", "password2"}).c_str());
    if (request.getVar("Save", "") == "Update") {
        const QD::String current = request.getVar("old_password", "");
        const QD::String password1 = request.getVar("password1", "");
        const QD::String password2 = request.getVar("password2", "");
        // The current password too: a session left open must not lock its owner out.
        if (!qdweb::CheckPassword(std::string(current.c_str(), current.length()))) {
            char peer[INET_ADDRSTRLEN] = "";
            struct in_addr in;
            in.s_addr = getUserMode()->currentCaller;
            ::inet_ntop(AF_INET, &in, peer, sizeof peer);
            websTrace(1, "password change with a wrong password from %s\n", peer);
            request.write("HTTP/1.0 401 Unauthorized\r\nContent-Type: text/plain\r\n\r\nWrong password\n");
            return;
        }
        const std::string problem = qdweb::LoginPasswordProblem(std::string(password1.c_str(), password1.length()));
        if (!problem.empty()) {
            passwordMessage = problem;
        } else if (password1 != password2) {
            passwordMessage = "Password mistyped";
        } else {
            {
                general_info_WA general;
                general->password = password1;
            }
            passwordMessage = "Password changed";
        }
    }
    redirectNext(request);
}
