#include "rtp/jb_parameters.h"

#include "esl/esl_singleton.h"

#include <cstdio>
#include <cstdlib>

namespace {

const int32_t kDefaults[JB_Parameters::kCount] = {800, 320, 0,   2400, 240, 2400, 2400, 768,
                                                  160, 8,   320, 240,  3200, 20,  320,  0};

struct Help {
    int id;
    const char* text;
};

// The IDs the handlers accept, with their help texts.
const Help kHelp[] = {
    {1, "Initial delay at the session start (in samples)"},
    {4, "Base delay adptation time constant"},
    {8, "Rdly big adjustment value (in samples)"},
    {9, "Rdly small adjustment value (in samples)"},
    {10, "Rdly gap for small adjustment (in samples)"},
    {11, "Rdly adaptation time constant"},
    {12, "New session detection thr in timestamps"},
    {13, "New session detection thr in sequence numbers"},
    {14, "Minimal gap between actual and recommended delays to start reduction"},
    {15, "Disable Delay reduction"},
};

int print_list() {
    int n = std::printf("\tList of parameters:\n");
    for (const Help& h : kHelp)
        n += std::printf("\t%3d -  %s\n", h.id, h.text);
    return n;
}

// The ID of the argument, or -1 after "Wrong parameter ID".
int parse_id(const char* text) {
    const int id = static_cast<int>(std::strtol(text, nullptr, 10));
    for (const Help& h : kHelp)
        if (h.id == id)
            return id;
    std::printf("Wrong parameter ID %d\n", id);
    return -1;
}

} // namespace

JB_Parameters::JB_Parameters() {
    for (int i = 0; i < kCount; ++i)
        values_[i] = kDefaults[i];
}

JB_Parameters* JB_Parameters::instance() { return ESL_Singleton<JB_Parameters>::instance(); }

int jbget(int argc, char** argv) {
    if (argc != 2) {
        std::printf("jbget <parameter ID> \n");
        return print_list();
    }
    const int id = parse_id(argv[1]);
    if (id < 0)
        return -1;
    return std::printf("Parameter #%d: value %d\n", id, JB_Parameters::instance()->Get(id));
}

int jbset(int argc, char** argv) {
    if (argc != 3) {
        std::printf("jbset <parameter ID> <parameter value> \n");
        return print_list();
    }
    const int id = parse_id(argv[1]);
    if (id < 0)
        return -1;
    JB_Parameters* table = JB_Parameters::instance();
    const int32_t old = table->Get(id);
    const int32_t value = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));
    table->Set(id, value);
    return std::printf("Parameter #%d: new value %d, old value %d\n", id, value, old);
}
