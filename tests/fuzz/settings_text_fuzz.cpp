// Settings texts: any bytes loaded as the text of both save areas (as the
// storage would hand them over, with or without NUL, with erased 0xFF bytes)
// leave every record inside its rules, nothing marked for saving or restarting,
// and a text that, rendered and loaded again, renders the same.
#include "config/cfg_text.h"
#include "config/config_guards.h"
#include "config/config_manager.h"
#include "esl/esl_string_manager.h"
#include "fuzz_support.h"
#include "settings_rules.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kSerial = "00D01E0A0B0C";

QDConfigManager* manager() { return ESL_Singleton<QDConfigManager>::instance(); }

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// The text of an area as it would be stored; empty when it does not fit.
std::string render(int area) {
    static std::vector<char> buffer(QDConfigManager::kSaveBufferSize);
    CfgTextBuffer text(buffer.data(), uint32_t(buffer.size()));
    RenderSettingsText(text, area, kSerial);
    if (text.Overflow())
        return std::string();
    return std::string(buffer.data(), text.Length());
}

// True when every section of the text keeps all its entries when read again
// (a reader retains at most 16383 bytes of one section's entries).
bool sections_fit(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t next = text.find("\n[", start + 1);
        if (next == std::string::npos)
            next = text.size();
        if (next - start > CfgTextReader::kSectionBufferSize - 64)
            return false;
        start = next;
    }
    return true;
}

void check_records() {
    QDConfigManager* m = manager();
    check(!m->IsModified(0) && !m->IsModified(1));
    for (const _config_section* s :
         {static_cast<const _config_section*>(&m->hw_config), static_cast<const _config_section*>(&m->vlan_config),
          static_cast<const _config_section*>(&m->net_config), static_cast<const _config_section*>(&m->sip_config),
          static_cast<const _config_section*>(&m->audio_info), static_cast<const _config_section*>(&m->general_info)})
        check(!s->reboot_flag());
    qdfuzz::check_settings_rules();
    check(dialed_numbers_RA()->entries.size() <= number_list_cfg::MAX_ENTRIES);
    check(recved_numbers_RA()->entries.size() <= number_list_cfg::MAX_ENTRIES);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qdfuzz::sim_root();
    qdfuzz::write_file("/proc/cpuinfo", "system type\t\t: INCA-IP\nassembly\t\t: 01446\n", 41);
    qdfuzz::start_library();
    return 0;
}

namespace {

void run_one(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    ParseSettingsText(0, text, size, kSerial);
    ParseSettingsText(1, text, size, kSerial);
    check_records();

    const std::string main = render(0), lists = render(1);
    if (main.empty() || lists.empty() || !sections_fit(main) || !sections_fit(lists))
        return;
    // The voice-mail slot, emptied, is filled again at the next load; an entry A
    // marked unused reads back as the default entry A.
    if (address_book_RA()->IsEmpty(0) || vlan_config_RA()->vlan_id[0] < 0)
        return;
    check(ParseSettingsText(0, main.data(), main.size(), kSerial));
    check(ParseSettingsText(1, lists.data(), lists.size(), kSerial));
    check_records();
    check(render(0) == main);
    check(render(1) == lists);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(QDConfigManager::kSaveBufferSize))
        return 0;
    run_one(data, size);
    // Strings given back wait in the string manager's free lists, whose links the
    // leak check cannot follow: hand them back to the heap after every input.
    ESL_String_Manager::trim();
    return 0;
}
