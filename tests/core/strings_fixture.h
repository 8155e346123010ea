// Fixture for tests of code that builds QD::Strings (the library's lock set-up and
// string manager around each test).
#pragma once

#include "support/strings_environment.h"

namespace coretest {
using StringsTest = qdtest::StringsTest;
} // namespace coretest
