// Whether two call-object keys denote the same call, by the toolkit's own rules.
#pragma once

#include "platform/sipstack/sdf_call.h"

// True when the toolkit's key comparison finds the same call leg (result 1);
// different calls, differing tags and overlap dialling count as different, and
// so does a comparison the toolkit cannot make. The keys are only read.
bool CallObjectKeysEqual(SdfCallObjectKey* a, SdfCallObjectKey* b);
