// The web file handler's path check: no accepted path leads out of the web
// folder (no ".." segment, no leading "/", no NUL or backslash, not empty).
#include "fuzz_support.h"
#include "web_server.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    std::string relative = "unchanged";
    if (!qdweb::NormaliseWebPath(path, &relative)) {
        if (relative != "unchanged")
            __builtin_trap();
        return 0;
    }
    if (relative.empty() || relative[0] == '/' || relative.find('\0') != std::string::npos ||
        relative.find('\\') != std::string::npos)
        __builtin_trap();
    size_t at = 0;
    while (at <= relative.size()) {
        size_t end = relative.find('/', at);
        if (end == std::string::npos)
            end = relative.size();
        std::string segment = relative.substr(at, end - at);
        if (segment.empty() || segment == "." || segment == "..")
            __builtin_trap();
        at = end + 1;
    }
    return 0;
}
