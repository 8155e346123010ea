#include "core/hardware_info.h"

#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "sim/sim_path.h"

#include <cstdio>
#include <cstring>

namespace {

struct Assembly_Model {
    const char* assembly;
    int32_t model;
    int32_t lines;
};

// Desk sets recognised by their assembly number, compared in this order.
const Assembly_Model assembly_table[] = {
    {"01440", 3, 2}, {"01446", 4, 2}, {"01447", 5, 1}, {"01448", 6, 1}, {"01449", 7, 1},
};

// Model names of the assembly-number sets, by model index.
const char* const phone_model_names[8] = {"xxx", "xxx", "xxx", "TOVB1", "TOVB2", "TOVA1", "TOVE4", "TOVE3"};

struct Machine_Model {
    int32_t model;
    const char* machine;      // the word of the "machine" line of /proc/cpuinfo
    const char* display_name;
    const char* file_name;
};

// Four-line desk sets recognised by their machine name, searched from the first row.
const Machine_Model phone_model_table[7] = {
    {8, "TOVC6", "TOV C6", "TOVC6"},  {9, "TOVC5", "TOV C5", "TOVC5"},   {10, "TOVC2", "TOV C2", "TOVC2"},
    {11, "TOVC4", "TOV C4", "TOVC3"}, {12, "TOVD6", "TOV D6", "TOVD6"}, {13, "TOVD5", "TOV D5", "TOVD5"},
    {14, "TOVD2", "TOV D2", "TOVD2"},
};

const char kTrb5[] = "TRB5";
const int32_t kMachineLines = 4;

const Machine_Model* machine_row(int32_t model) {
    for (const Machine_Model& row : phone_model_table)
        if (row.model == model)
            return &row;
    return nullptr;
}

} // namespace

HwdLog::HwdLog() : ESL_Debug_Group("hwd", true, 1, DEFAULT_FORMAT) {}

ESL_Debug_Group& HwdLog::instance() { return *ESL_Singleton<HwdLog>::instance(); }

HardwareInfo::HardwareInfo() : family_(FAMILY_UNKNOWN), model_(0), lines_(0) {
    char machine[24] = "";

    FILE* file = std::fopen(qd::sim::map_path("/proc/cpuinfo").c_str(), "r");
    if (!file)
        throw ESL_Exception("Cannot open /proc/cpuinfo \n");

    // Pieces of at most 179 characters; words of at most 23 characters (a longer
    // word is cut there and so matches no table entry).
    char line[180];
    while (std::fgets(line, sizeof line, file)) {
        char word[24];
        if (std::sscanf(line, "assembly : %23s", word) == 1)
            assembly_ = word;
        if (std::sscanf(line, "machine : %23s", word) == 1) {
            std::memcpy(machine, word, sizeof machine);
            if (std::strcmp(word, kTrb5) == 0) {
                assembly_ = kTrb5;
                break;
            }
        }
    }
    std::fclose(file);

    bool found = false;
    for (const Assembly_Model& row : assembly_table) {
        if (assembly_ == row.assembly) {
            family_ = FAMILY_ASSEMBLY;
            model_ = row.model;
            lines_ = row.lines;
            found = true;
            break;
        }
    }
    if (!found && assembly_ == kTrb5) {
        family_ = FAMILY_TRB5;
        lines_ = 0;
        found = true;
    }
    if (!found) {
        for (const Machine_Model& row : phone_model_table) {
            if (std::strcmp(row.machine, machine) == 0) {
                family_ = FAMILY_MACHINE;
                model_ = row.model;
                lines_ = kMachineLines;
                break;
            }
        }
    }

    ESL_Debug_Group& log = HwdLog::instance();
    if (log.is_enabled(1))
        log.print(1, "Hardware detected: %s\n", model_name().c_str());
}

bool HardwareInfo::is_phone() const {
    return family_ == FAMILY_ASSEMBLY || family_ == FAMILY_RESERVED || family_ == FAMILY_MACHINE;
}

int32_t HardwareInfo::circuit_end() const {
    switch (family_) {
    case FAMILY_ASSEMBLY:
        return 3;
    case FAMILY_RESERVED:
    case FAMILY_MACHINE:
        return 5;
    default:
        return 0;
    }
}

QD::String HardwareInfo::model_name() const {
    if (family_ == FAMILY_MACHINE) {
        const Machine_Model* row = machine_row(model_);
        return row ? row->file_name : "unknown";
    }
    if (family_ == FAMILY_TRB5)
        return kTrb5;
    if (family_ == FAMILY_ASSEMBLY && model_ >= 0 && model_ < 8)
        return phone_model_names[model_];
    return "unknown";
}

QD::String HardwareInfo::display_name() const {
    if (family_ == FAMILY_MACHINE) {
        const Machine_Model* row = machine_row(model_);
        if (row)
            return row->display_name;
    }
    return model_name();
}
