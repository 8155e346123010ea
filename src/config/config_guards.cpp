#include "config/config_guards.h"

namespace config_detail {

void (*before_snapshot_copy)(const char* member) = nullptr;

} // namespace config_detail
