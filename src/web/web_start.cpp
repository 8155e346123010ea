#include "web/web_start.h"

#include "esl/esl_singleton.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char* kWebDirName = "qd7web";
constexpr int kPort = 80;
constexpr int kRetries = 5;
constexpr int kSelectMs = 1000;

std::atomic<uint16_t> g_first_port{kPort};
std::atomic<uint16_t> g_open_port{0};
std::atomic<ConfigHandlerHook> g_config_hook{nullptr};
std::atomic<WebPortHook> g_port_hook{nullptr};

void trace(int level, const char* format, const char* text) {
    WebsDebugGroup* group = WebsDebugGroup::instance();
    if (group->is_enabled(level))
        group->print(level, format, text);
}

// The forwarding layer between the server and the site.
int config_url(qdweb::Request* request, const char* prefix, const char* directory, int argument, const char* url,
               const char* path, const char* query) {
    return QD7configHandler(request, prefix, directory, argument, url, path, query);
}

void upload_block(qdweb::Request* request, const char* data, int length) { uploadDataHandler(request, data, length); }

} // namespace

std::atomic<int> webServerFinished{0};

WebsDebugGroup::WebsDebugGroup() : ESL_Debug_Group("webs", true, 1, 35) {}

WebsDebugGroup* WebsDebugGroup::instance() { return ESL_Singleton<WebsDebugGroup>::instance(); }

void websErrorHook(int type, const char* text) {
    WebsDebugGroup* group = WebsDebugGroup::instance();
    if (group->is_enabled(0))
        group->print(0, "err.type=%d: %s\n", type, text ? text : "");
}

void websTraceHook(int, const char* text) {
    // Whatever the server's own level: shown only when the group is at level 4.
    trace(4, "%s", text ? text : "");
}

void webServerSetPort(uint16_t port) { g_first_port = port; }

uint16_t webServerPort() { return g_open_port; }

WebPortHook SetWebPortHook(WebPortHook hook) { return g_port_hook.exchange(hook); }

ConfigHandlerHook SetConfigHandlerHook(ConfigHandlerHook hook) { return g_config_hook.exchange(hook); }

ConfigHandlerHook configHandlerHook() { return g_config_hook.load(); }

int homePageHandler(qdweb::Request* request, const char*, const char*, int, const char*, const char* path,
                    const char*) {
    if (path && *path && std::strcmp(path, "/") != 0)
        return 0;
    qdweb::ServerTrace(3, "HOMEPAGE HANDLER \n");
    qdweb::Redirect(request, "qd7config?action=main");
    return 1;
}

int initWebServer(uint32_t address) {
    qdweb::SocketLayerOpen();
    char host[129] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        qdweb::ServerError(2, "Can't get hostname");
        return -1;
    }
    char cwd[129] = {};
    if (!::getcwd(cwd, sizeof cwd - 1))
        cwd[0] = '\0';
    qdweb::ServerTrace(3, "current dir:'%s' \n", cwd);
    char web_dir[300];
    std::snprintf(web_dir, sizeof web_dir, "%s/%s", cwd, kWebDirName);
    qdweb::ServerTrace(3, "web dir:'%s' \n", web_dir);
    qdweb::SetDocumentDir(web_dir);
    char ip[INET_ADDRSTRLEN] = "0.0.0.0";
    struct in_addr in;
    in.s_addr = address;
    ::inet_ntop(AF_INET, &in, ip, sizeof ip);
    qdweb::ServerTrace(3, "web IP:'%s' \n", ip);
    qdweb::SetIpAddressText(ip);
    qdweb::SetHostName(host);
    qdweb::SetPassword("");
    // With no free port the server reports it and the loop serves nothing.
    const uint16_t first = g_first_port;
    if (qdweb::OpenServer(address, first, first == 0 ? 0 : kRetries) == 0)
        g_open_port = qdweb::ListeningPort();
    const WebPortHook hook = g_port_hook.load();
    if (hook && first != 0 && qdweb::FirstPortError() != 0)
        hook(first, uint16_t(first + kRetries), qdweb::FirstPortError(), g_open_port);
    qdweb::AddUrlHandler("", nullptr, 0, qdweb::SecurityHandler, qdweb::HANDLER_FIRST);
    qdweb::AddUrlHandler("/qd7config", nullptr, 0, config_url, qdweb::HANDLER_BY_PREFIX);
    qdweb::AddUrlHandler("/qd7_flash.cfg", nullptr, 0, config_url, qdweb::HANDLER_BY_PREFIX);
    qdweb::AddUrlHandler("/qd7upload", nullptr, 0, config_url, qdweb::HANDLER_BY_PREFIX);
    qdweb::SetUploadHandler("/qd7upload", upload_block);
    qdweb::AddUrlHandler("", nullptr, 0, qdweb::DefaultFileHandler, qdweb::HANDLER_LAST);
    qdweb::AddUrlHandler("/", nullptr, 0, homePageHandler, qdweb::HANDLER_BY_PREFIX);
    return 0;
}

int webServerMain(uint32_t address) {
    std::signal(SIGPIPE, SIG_IGN);
    qdweb::SocketLayerOpen();
    qdweb::SetErrorHook(websErrorHook);
    qdweb::SetTraceHook(websTraceHook);
    // Binding port 80 needs the capability the web server thread keeps.
    if (initWebServer(address) != 0) {
        qdweb::SocketLayerClose();
        return -1;
    }
    qdweb::ServerTrace(3, "WEB SERVER:: BEFORE EVENT LOOP \n");
    // The flag is cleared by whoever starts the server (before its thread runs),
    // not here: a stop asked while the server was opening would be lost.
    while (!webServerFinished) {
        if (qdweb::SocketReady() || qdweb::SocketSelect(kSelectMs) > 0)
            qdweb::ProcessReady();
        qdweb::RunScheduled();
    }
    qdweb::ServerTrace(3, "WEB SERVER:: AFTER EVENT LOOP \n");
    g_open_port = 0;
    qdweb::CloseServer();
    qdweb::SocketLayerClose();
    return 0;
}
