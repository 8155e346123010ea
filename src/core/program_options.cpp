#include "core/program_options.h"

#include "esl/esl_format.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

int g_arg_count = 0;
char** g_arg_vector = nullptr;
uint16_t g_instance_numbers[2] = {0, 0};
char g_log_file_name[32] = "qd7.log";
char g_instance_name[32] = "";

namespace {

std::atomic<bool> test_mode{false};
char instance_suffix[16] = "";

// Leading decimal digits of text as a number in 0..65535, else 0 (like atoi
// otherwise: leading blanks and a sign are read, what follows the digits ignored).
uint16_t instance_value(const char* text) {
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < 0 || value > 65535)
        return 0;
    return static_cast<uint16_t>(value);
}

} // namespace

void SetProgramArguments(int argc, char** argv) {
    g_arg_count = argc;
    g_arg_vector = argv;
}

bool GetOption(const char* option, QD::String* value) {
    if (option == nullptr || g_arg_vector == nullptr)
        return false;
    for (int i = 0; i < g_arg_count; ++i) {
        if (g_arg_vector[i] == nullptr || std::strcmp(g_arg_vector[i], option) != 0)
            continue;
        if (value != nullptr && i + 1 < g_arg_count && g_arg_vector[i + 1] != nullptr)
            *value = g_arg_vector[i + 1];
        return true;
    }
    return false;
}

void ParseInstanceNumbers(int argc, char* const* argv, uint16_t out[2]) {
    bool first = argc >= 2 && argv[1] != nullptr && argv[1][0] != '-';
    out[0] = first ? instance_value(argv[1]) : 0;
    bool second = first && argc >= 3 && argv[2] != nullptr && argv[2][0] != '-';
    out[1] = second ? instance_value(argv[2]) : out[0];
}

void SetInstanceNumbers() {
    ParseInstanceNumbers(g_arg_count, g_arg_vector, g_instance_numbers);
    if (g_instance_numbers[0] > 0)
        esl_snprintf(instance_suffix, sizeof instance_suffix, "_%d", static_cast<int>(g_instance_numbers[0]));
    else
        instance_suffix[0] = '\0';
    esl_snprintf(g_log_file_name, sizeof g_log_file_name, "qd7%s.log", instance_suffix);
}

const char* InstanceSuffix() { return instance_suffix; }

void SetInstanceName(const char* model_name) {
    esl_snprintf(g_instance_name, sizeof g_instance_name, "%s%s", model_name ? model_name : "", instance_suffix);
}

const char* GetDeviceName() { return "QD7"; }

int GetDeviceType() { return 28; }

HomeAddressOverrides& home_address_overrides() {
    static HomeAddressOverrides overrides;
    return overrides;
}

bool unit_test_mode() { return test_mode.load(); }

void set_unit_test_mode(bool on) { test_mode.store(on); }
