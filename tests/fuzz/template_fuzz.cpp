// The template engine over any text: tag fragments, nested, crossed and open
// blocks never crash or loop, and no block runs more than 201 passes.
#include "fuzz_support.h"
#include "web/web_http.h"
#include "web/web_template.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

namespace {

class Sink : public HTTP {
public:
    void write(const QD::String& text) override { bytes += text.length(); }
    QD::String getVar(const char*, const char* defaultText) override { return QD::String(defaultText); }
    int getInt(const char*, int defaultValue) override { return defaultValue; }
    QD::String query() override { return QD::String(""); }
    void done() override {}
    QD::String docDir() override { return QD::String(""); }
    int socket() override { return -1; }
    size_t bytes = 0;
};

// Repeats blocks whose name starts with "r" for their first 300 questions (more
// than the 201 passes a block may run), others not at all.
class Data : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override { return name; }
    bool repeat(const QD::String& name) override {
        std::string key(name.c_str(), name.length());
        if (++total > 1000000)
            __builtin_trap(); // the expansion does not end
        return !key.empty() && key[0] == 'r' && ++asked[key] <= 300;
    }
    std::map<std::string, int> asked;
    long total = 0;
};

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::start_library();
    char name[] = "/tmp/qd-fuzz-template-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0)
        ::close(fd);
    g_path = name;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(g_path.c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    Sink sink;
    Data values;
    renderTemplate(g_path.c_str(), sink, values);
    return 0;
}
