#include "sip/call_object_keys.h"

#include "sip/call_object_table.h"

bool CallObjectKeysEqual(SdfCallObjectKey* a, SdfCallObjectKey* b) {
    if (!a || !b)
        return false;
    // Key records without a message: the REGISTER rule of the table's comparison
    // never applies, so only the same call leg matches.
    CallObjectHashKey ka{a, nullptr};
    CallObjectHashKey kb{b, nullptr};
    return CallObjectHashKeyCompare(&ka, &kb) == 0;
}
