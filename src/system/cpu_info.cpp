#include "system/cpu_info.h"

#include "esl/esl_time_zone.h"

#include "sim/sim_path.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Cuts the text after its last graphic character (blanks, tabs and line ends at
// the end go; a text of only blanks becomes empty).
void trim_end(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && !std::isgraph(static_cast<unsigned char>(text[n - 1])))
        --n;
    text[n] = '\0';
}

} // namespace

CpuInfo::CpuInfo() { read_proc_cpuinfo(); }

CpuInfo::~CpuInfo() = default;

ESL_String* CpuInfo::field(const char* key) {
    const struct {
        const char* key;
        ESL_String* value;
    } fields[] = {
        {"cpu", &cpu},
        {"revision", &revision},
        {"bogomips", &bogomips},
        {"vendor", &vendor},
        {"machine", &machine},
        {"board", &board},
        {"serial number", &serial_number},
        {"hw revision", &hw_revision},
        {"manufactured", &manufactured},
        {"assembly", &assembly},
        {"CPLD", &cpld},
        {"VCO clock", &clocks.vco},
        {"CPU clock", &clocks.cpu},
        {"PLB clock", &clocks.plb},
        {"OPB clock", &clocks.opb},
        {"EBC clock", &clocks.ebc},
        {"PCI clock", &clocks.pci},
        {"boot version", &boot.version},
        {"boot build", &boot.build},
        {"boot date", &boot.date},
        {"boot build host", &boot.build_host},
    };
    for (const auto& f : fields)
        if (std::strcmp(f.key, key) == 0)
            return f.value;
    return nullptr;
}

void CpuInfo::set(const char* key, const char* value) {
    if (ESL_String* f = field(key))
        *f = value;
}

void CpuInfo::read_proc_cpuinfo() {
    FILE* file = std::fopen(qd::sim::map_read_path("/proc/cpuinfo").c_str(), "r");
    if (!file)
        return;
    // Longer lines arrive in pieces; a piece without a colon is skipped.
    char line[255];
    while (std::fgets(line, sizeof line, file)) {
        char* colon = std::strchr(line, ':');
        if (!colon)
            continue;
        // The file writes ": " before each value; a colon that ends the text
        // read has no value after it.
        char* value = colon[1] != '\0' ? colon + 2 : colon + 1;
        trim_end(value);
        *colon = '\0';
        trim_end(line);
        set(line, value);
    }
    std::fclose(file);
}

DemoCpuInfo::DemoCpuInfo() {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    cpu = "DEMO CPU Rev. A";
    revision = "1.0 (pvr 0000 0000)";
    bogomips = "595.96";
    clocks.vco = "800 MHz";
    clocks.cpu = "400 MHz";
    clocks.plb = "133 MHz";
    clocks.opb = "66 MHz";
    clocks.ebc = "66 MHz";
    clocks.pci = "33 MHz";
    vendor = "Demo Telephone Works";
    machine = "KVE";
    board = "";
    serial_number = "1003H";
    hw_revision = "DEMO";
    time_t now = std::time(nullptr);
    struct tm local;
    if (qd::tz::local_time(now, &local))
        manufactured.format("%02d%s%d", local.tm_mday, months[local.tm_mon], local.tm_year + 1900);
    else
        manufactured = "";
    assembly = "01200";
    cpld = "1";
    boot.version = "1.0.0";
    boot.build = "0";
    boot.date.format("%s %s", "Jan 01 2000", "00:00:00");
    boot.build_host = "demo-build";
}
