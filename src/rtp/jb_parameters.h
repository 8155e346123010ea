// The process-wide table of the sixteen jitter buffer parameters that every
// adaptive packet queue loads into its engine when it is created, and the two
// handlers that read and change entries of it ("jbget <id>", "jbset <id> <value>").
// A change acts on engines created afterwards. The handlers print to standard
// output and answer the number of characters printed, -1 for an invalid ID; only
// IDs 1, 4 and 8 to 15 are offered.
#pragma once

#include <cstdint>

class JB_Parameters {
public:
    static constexpr int kCount = 16;

    static JB_Parameters* instance();

    JB_Parameters();
    // No check of id or value (the handlers check the ID).
    int32_t Get(int32_t id) const { return values_[id]; }
    void Set(int32_t id, int32_t value) { values_[id] = value; }
    // The sixteen values in ID order, as cJB_SetAllParameters takes them.
    const int32_t* Values() const { return values_; }

private:
    int32_t values_[kCount];
};

int jbget(int argc, char** argv);
int jbset(int argc, char** argv);
