// Shared pieces of the foundation-library tests: a fixture that brings up the
// parts of the library the strings need (the recursive mutex attribute and the
// string manager), and a recorder of the string manager's block movements.
#pragma once

#include <cstddef>
#include <gtest/gtest.h>
#include <vector>

#include "esl/esl_string_manager.h"
#include "support/strings_environment.h"

namespace esltest {

struct Block_Op {
    int op;
    void* block;
    size_t size;
    bool operator==(const Block_Op& o) const { return op == o.op && block == o.block && size == o.size; }
};

// Everything the installed hook saw, in order.
inline std::vector<Block_Op>& recorded_ops()
{
    static std::vector<Block_Op> ops;
    return ops;
}

inline void record_op(int op, void* block, size_t size)
{
    recorded_ops().push_back({op, block, size});
}

inline std::vector<int> recorded_codes()
{
    std::vector<int> codes;
    for (const Block_Op& o : recorded_ops())
        codes.push_back(o.op);
    return codes;
}

// Starts the synchronisation set-up and the string manager for one test, with the
// recorder installed; stops them afterwards (the statistics go to standard error).
class Library_Test : public qdtest::StringsTest {
protected:
    void SetUp() override
    {
        qdtest::StringsTest::SetUp();
        recorded_ops().clear();
        ESL_String_Manager::set_hook(record_op);
    }
    void TearDown() override
    {
        ESL_String_Manager::set_hook(nullptr);
        qdtest::StringsTest::TearDown();
    }
};

}  // namespace esltest
