// The readers of the kernel's text tables, over a private simulation root: the
// first input byte picks the file, the rest is its content. The MTD partition
// table, memory figures, routing table, mounts, processor information and the
// processor-time counters are each read the way the program reads them; nothing
// may crash, hang or read outside what the file holds.
#include "fuzz_support.h"

#include "core/meminfo.h"
#include "system/cpu_info.h"
#include "system/mtd_partition.h"
#include "system/net_interface.h"
#include "system/os_stat.h"
#include "system/sys_utils.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    qdfuzz::sim_root();
    qdfuzz::start_library();
    const uint8_t *content = data + 1;
    const size_t length = size - 1;
    switch (data[0] % 6) {
    case 0: {
        qdfuzz::write_file("/proc/mtd", content, length);
        for (const char *name : {"cfg_1", "cfg_2"}) {
            try {
                MTD_Partition partition(name, false);
            } catch (...) {
                // Not found or its device missing: reported by the exception.
            }
        }
        break;
    }
    case 1: {
        qdfuzz::write_file("/proc/meminfo", content, length);
        unsigned long available = 0, total = 0;
        get_memory_info(&available, &total);
        std::string text(reinterpret_cast<const char *>(content), length);
        Meminfo_Kb kb;
        parse_meminfo_kb(text.c_str(), &kb);
        break;
    }
    case 2: {
        qdfuzz::write_file("/proc/net/route", content, length);
        ESL_String name;
        get_default_route_interface(name);
        get_default_gateway("eth0");
        break;
    }
    case 3: {
        qdfuzz::write_file("/proc/mounts", content, length);
        get_server_address();
        break;
    }
    case 4: {
        qdfuzz::write_file("/proc/cpuinfo", content, length);
        CpuInfo info;
        break;
    }
    case 5: {
        qdfuzz::write_file("/proc/stat", content, length);
        OS_Stat load;
        load.update();
        load.update();
        break;
    }
    }
    return 0;
}
