// The program's command line and the process-wide values derived from it.
//
// The entry saves the argument vector once, before any other thread exists, and
// fills the instance numbers and the two names; every layer may then read them.
// The home-address overrides ("-tftp", "-hif", "-hip") are filled by the start of
// the unit-test link and read by the network bring-up and the provisioning; the
// unit-test mode flag is set by the same start ("-t") and later from the
// settings. Both live here, at the bottom, because the configuration store and
// the network code below the test subsystem read them.
#pragma once

#include "core/qd_string.h"

#include <cstdint>

// The argument count and vector given to main (not copied: main's own vector).
extern int g_arg_count;
extern char** g_arg_vector;

// [0] the phone instance number, [1] the second (test) instance number; both 0
// unless given. Values outside 0..65535 are refused (taken as 0).
extern uint16_t g_instance_numbers[2];

// "qd7.log" or "qd7_<instance>.log".
extern char g_log_file_name[32];
// The model name followed by the instance suffix (names the settings files when
// they are kept in files).
extern char g_instance_name[32];

// Saves the argument vector for GetOption; computes nothing else.
void SetProgramArguments(int argc, char** argv);

// True when some element of the saved argument vector (the program name included)
// equals option exactly. When found and value is not null, the element after it,
// if any, is copied into value; as the last element value is left unchanged.
bool GetOption(const char* option, QD::String* value = nullptr);

// The instance numbers of an argument vector: [0] from the second element when it
// does not begin with '-', [1] from the third when neither the second nor the
// third begins with '-', else a copy of [0]. Text that is not a number, and
// numbers outside 0..65535, give 0.
void ParseInstanceNumbers(int argc, char* const* argv, uint16_t out[2]);

// Fills g_instance_numbers from the saved vector and g_log_file_name from them.
void SetInstanceNumbers();
// "" for instance 0, else "_<instance>".
const char* InstanceSuffix();
// Fills g_instance_name from the model name and the instance suffix (cut to fit).
void SetInstanceName(const char* model_name);

// This program as the logging framework and the unit-test link know it.
const char* GetDeviceName(); // "QD7"
int GetDeviceType();         // 28

// The values of "-tftp", "-hif" and "-hip" as the unit-test link's start found
// them; empty when not given.
struct HomeAddressOverrides {
    QD::String tftp_server;
    QD::String interface_name;
    QD::String ip_address;
};
HomeAddressOverrides& home_address_overrides();

// The program-wide unit-test mode: on with "-t", later also with the "UTM"
// setting. Safe from any thread.
bool unit_test_mode();
void set_unit_test_mode(bool on);
