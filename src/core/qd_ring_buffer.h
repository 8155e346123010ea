// A byte ring between a producing and a consuming thread (audio streams). It
// keeps the newest bytes: a write into a full ring overwrites the oldest ones.
// Every operation holds the ring's own monitor; the ring never signals it. A
// writer that needs room polls space() with timed waits on the monitor; a reader
// may notify the monitor after taking data out to wake such a writer early.
#pragma once

#include "core/qd_monitor.h"
#include "esl/esl_assert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace QD {

template <typename T>
class RingBuffer : public Monitor {
    static_assert(sizeof(T) == 1 && std::is_trivially_copyable<T>::value, "a ring of bytes");

public:
    explicit RingBuffer(int32_t size) : buf_(new T[size > 0 ? size : 1]), size_(size > 0 ? size : 1) {}
    ~RingBuffer() override { delete[] buf_; }

    // Appends n elements; of more than the capacity only the last ones stay.
    void write(const T* data, int32_t n) {
        MonitorLock lock(this);
        if (n <= 0)
            return;
        if (n > size_) {
            data += n - size_;
            n = size_;
        }
        while (n > 0) {
            int32_t chunk = std::min(n, size_ - head_);
            std::memcpy(buf_ + head_, data, static_cast<size_t>(chunk));
            head_ = (head_ + chunk) % size_;
            content_ = std::min(content_ + chunk, size_);
            if (content_ == size_)
                tail_ = head_; // full: the oldest element follows the newest
            data += chunk;
            n -= chunk;
        }
    }

    // Moves up to n of the oldest elements into out; how many.
    int32_t read(T* out, int32_t n) {
        MonitorLock lock(this);
        int32_t total = 0;
        while (n > 0 && content_ > 0) {
            ESL_ASSERT(out != nullptr);
            int32_t chunk = std::min(n, std::min(content_, size_ - tail_));
            std::memcpy(out + total, buf_ + tail_, static_cast<size_t>(chunk));
            tail_ = (tail_ + chunk) % size_;
            content_ -= chunk;
            total += chunk;
            n -= chunk;
        }
        return total;
    }

    // Elements held.
    int32_t size() {
        MonitorLock lock(this);
        return content_;
    }
    // Room before the oldest element would be overwritten.
    int32_t space() {
        MonitorLock lock(this);
        return size_ - content_;
    }
    // Empties the ring.
    void clear() {
        MonitorLock lock(this);
        head_ = tail_ = content_ = 0;
    }

private:
    template <typename>
    friend struct RingBufferProbe; // tests check the indices

    T* buf_;
    int32_t size_;
    int32_t head_ = 0;    // where the next element goes
    int32_t tail_ = 0;    // the oldest element held
    int32_t content_ = 0; // elements held
};

} // namespace QD
