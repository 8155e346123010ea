// The web site's start-up: the main loop the web server thread runs, the opening
// of the server with its fixed settings, the URL handlers of the site, the
// redirect of the bare address and the hooks of the server's own output.
//
// URL handlers in trial order: the server's security handler (every URL),
// "/qd7upload", "/qd7config", "/qd7_flash.cfg" (the configuration handler),
// "/" (the home page: a redirect of
// "/" and the empty URL to "qd7config?action=main"), and the server's file
// handler last (files below the "qd7web" folder of the working directory).
#pragma once

#include "esl/esl_debug_group.h"
#include "web_server.h"

#include <atomic>
#include <cstdint>

// The site's trace group "webs" (enabled, maximum level 1, format 35).
class WebsDebugGroup : public ESL_Debug_Group {
public:
    WebsDebugGroup();
    static WebsDebugGroup* instance();
};

// Traces in "webs" when the group shows the level.
template <class... A>
void websTrace(int level, const char* format, A... args) {
    WebsDebugGroup* group = WebsDebugGroup::instance();
    if (group->is_enabled(level))
        group->print(level, format, args...);
}

// The main loop ends within about a second once this is non-zero. Whoever starts
// the server clears it first; the web server thread's stop sets it.
extern std::atomic<int> webServerFinished;

// Runs the web server on the IPv4 address (network order; 0: every address)
// until webServerFinished; 0 then, -1 when the server cannot be set up.
int webServerMain(uint32_t address);
// Opens the server and registers the handlers; 0, or -1 without a host name.
int initWebServer(uint32_t address);

// The first port tried (80; tests pass 0 for a free one) and the port listened
// on, 0 while none.
void webServerSetPort(uint16_t port);
uint16_t webServerPort();

// Told, on the web server thread, when the server could not listen on the
// first port (another program holds it, say): that port, the last one it
// tried, why (an errno value), and the port it listens on instead, 0 for none
// (the site is not served then).
using WebPortHook = void (*)(uint16_t wanted, uint16_t last, int error, uint16_t opened);
WebPortHook SetWebPortHook(WebPortHook hook);

int homePageHandler(qdweb::Request* request, const char* prefix, const char* directory, int argument,
                    const char* url, const char* path, const char* query);
// The configuration handler: pages, forms, the settings download and uploads.
int QD7configHandler(qdweb::Request* request, const char* prefix, const char* directory, int argument,
                     const char* url, const char* path, const char* query);
// A hook that takes these URLs before the dispatcher (tests of the server).
using ConfigHandlerHook = int (*)(qdweb::Request* request, const char* prefix, const char* directory, int argument,
                                  const char* url, const char* path, const char* query);
ConfigHandlerHook SetConfigHandlerHook(ConfigHandlerHook hook);
ConfigHandlerHook configHandlerHook();
// One block of an upload body.
void uploadDataHandler(qdweb::Request* request, const char* data, int length);

void websErrorHook(int type, const char* text);
void websTraceHook(int level, const char* text);
