// Fixture of the configuration store tests: a private simulation root whose
// processor information describes a phone board, the library started with every
// trace line in "<root>/trace.log", and the configuration manager at hand.
#pragma once

#include "config/config_guards.h"
#include "config/config_manager.h"
#include "esl/esl_debug_manager.h"
#include "esl/esl_singleton.h"
#include "support/traced_sim_root.h"

#include <string>
#include <vector>

namespace configtest {

// Two-line desk set (model "TOVB2").
constexpr const char* kTwoLineBoard = "system type\t\t: INCA-IP\nassembly\t\t: 01446\n";
// Four-line desk set (model "TOVC3").
constexpr const char* kFourLineBoard = "system type\t\t: INCA-IP\nmachine\t\t: TOVC4\n";

class ConfigTest : public qdtest::TracedSimRootTest {
protected:
    // The board the test runs on; read once, on first use.
    virtual const char* board() const { return kTwoLineBoard; }

    void before_library_start() override { write_file("/proc/cpuinfo", board()); }

    static QDConfigManager* manager() { return ESL_Singleton<QDConfigManager>::instance(); }

    // Lets the diagnostic and debug lines of the store into the trace.
    static void trace_everything() {
        CfgMgrDebugGroup::instance();
        ESL_Debug_Manager::instance()->set_group_config("CfgMgr", {true, 5, 35}, true);
    }

    // Clears both modified flags and every reboot flag.
    static void clear_flags() {
        QDConfigManager* m = manager();
        m->SetModified(false, 0);
        m->SetModified(false, 1);
        for (_config_section* s : sections())
            s->clear_reboot_flag();
    }

    // The member names of the sections whose reboot flag is up, blank-separated.
    static std::string raised_reboot_flags() {
        static const char* const names[] = {"hw_config",    "vlan_config",  "dsp_config",     "net_config",
                                            "sip_config",   "audio_info",   "general_info",   "country_info",
                                            "locations",    "dialed_numbers", "recved_numbers", "address_book",
                                            "misc_config"};
        std::string raised;
        int i = 0;
        for (_config_section* s : sections()) {
            if (s->reboot_flag())
                raised += (raised.empty() ? "" : " ") + std::string(names[i]);
            ++i;
        }
        return raised;
    }

private:
    static std::vector<_config_section*> sections() {
        QDConfigManager* m = manager();
        return {&m->hw_config,   &m->vlan_config,    &m->dsp_config,     &m->net_config,   &m->sip_config,
                &m->audio_info,  &m->general_info,   &m->country_info,   &m->locations,    &m->dialed_numbers,
                &m->recved_numbers, &m->address_book, &m->misc_config};
    }
};

} // namespace configtest
