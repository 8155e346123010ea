// A fixed array of N elements held in place; indexing outside it is a
// programming error reported by assertion ("i < N", then "i >= 0").
#pragma once

#include "esl/esl_assert.h"

template <class T, int N>
class Media_Array {
public:
    T& operator[](int i) {
        ESL_ASSERT(i < N);
        ESL_ASSERT(i >= 0);
        return items_[i];
    }
    const T& operator[](int i) const {
        ESL_ASSERT(i < N);
        ESL_ASSERT(i >= 0);
        return items_[i];
    }
    static constexpr int size() { return N; }

private:
    T items_[N];
};
