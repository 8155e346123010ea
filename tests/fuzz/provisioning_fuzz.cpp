// Provisioning files: any bytes downloaded as the common and as the phone's own
// file and applied (user keys on and off) leave every record inside its rules
// and never crash.
#include "config/cfg_download.h"
#include "config/cfg_text.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "esl/esl_string_manager.h"
#include "fuzz_support.h"
#include "settings_rules.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

QDConfigManager* manager() { return ESL_Singleton<QDConfigManager>::instance(); }

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// Hands the input over as the downloaded file, as the TFTP client would: a copy
// in a buffer of malloc.
class InputClient : public QD::CfgDownloadClient {
public:
    InputClient(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int get(const char*, char** buffer, int, size_t limit) override {
        if (limit > 0 && size_ > limit)
            return -1;
        *buffer = static_cast<char*>(std::malloc(size_ + 1));
        if (!*buffer)
            return -1;
        if (size_)
            std::memcpy(*buffer, data_, size_);
        return int(size_);
    }
    int last_error() const override { return 0; }
    const char* error_string() const override { return "Undefined error"; }

private:
    const uint8_t* data_;
    size_t size_;
};

void check_records() {
    qdfuzz::check_settings_rules();
    // Remote access is never switched on by a file of a phone started without the
    // options that allow it.
    general_info_RA general;
    check(!general->debug_sockets && !general->utm);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::sim_root();
    qdfuzz::write_file("/proc/cpuinfo", "system type\t\t: INCA-IP\nassembly\t\t: 01446\n", 41);
    qdfuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(QDConfigManager::kMaxDownloadSize))
        return 0;
    // Every input starts from the settings of a phone that was never changed.
    ParseSettingsText(0, "", 0, "00D01E0A0B0C");
    {
        locations_WA locations;
        locations->table.clear();
    }
    InputClient client(data, size);
    for (int32_t clear : {0, 2})
        check(manager()->ParseDownloaded(&client, "fuzz.cfg", clear) == 0);
    check_records();
    manager()->CheckReboot();
    manager()->SetModified(false, 0);
    manager()->SetModified(false, 1);
    // Strings given back wait in the string manager's free lists, whose links the
    // leak check cannot follow: hand them back to the heap after every input.
    ESL_String_Manager::trim();
    return 0;
}
