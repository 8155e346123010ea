// A pseudo-terminal pair for tests of terminal code.
#pragma once

#include <string>

namespace qdtest {

struct PtyPair {
    int master = -1;
    int slave = -1;

    PtyPair() = default;
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Opens a pair in raw mode; false when the system refuses.
    bool open();
    void close();
    // Writes text to the master side (what a user would type).
    bool type(const std::string& text) const;
    // Reads what the program wrote to the slave side until `until` appears in it or
    // the time runs out; returns all that was read.
    std::string read_until(const std::string& until, int timeout_ms = 2000) const;
};

} // namespace qdtest
