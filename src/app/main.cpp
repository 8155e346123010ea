// Process entry of the phone application.
#include <cstdio>
#include <cstring>

namespace {

const char* const kUsage[] = {
    "Usage: qd7 [-option [-option ...]]",
    "Available options:",
    "-noredir       : keep terminal as stderr device",
    "-t             : UT test mode",
    "-tip IP_addr   : UT IP address",
    "-netcfg        : configure Linux network parameters",
    "-embedded | -e : use HW keyboard/LCD devices",
    "-sim           : hardware in simulation mode",
    "-newlcd        : use new LCD driver",
    "-oldlcd        : use old LCD driver",
    "-nfs           : load config from file, not from flash",
    "-rt [port]     : start remote terminal server. default port: 8023",
    "-novlan        : don't load switch config at start",
};

void PrintUsage() {
    for (const char* line : kUsage)
        std::fprintf(stderr, "%s\n", line);
}

bool GetOption(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (GetOption(argc, argv, "-h") || GetOption(argc, argv, "-help")) {
        PrintUsage();
        return 0;
    }
    std::fprintf(stderr, "qd7: the phone's start-up is not built yet; see README.md\n");
    return 0;
}
