// What the settings need of the board information: the model name (file names and
// the default provisioning folder), the line count (VLAN membership texts) and
// whether the board is a phone (VLAN section written). A board whose processor
// information cannot be read counts as an unrecognised one.
#pragma once

#include "core/qd_string.h"

#include <cstdint>

QD::String config_model_name();
int32_t config_line_count();
bool config_is_phone();
