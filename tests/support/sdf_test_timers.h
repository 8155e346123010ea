// A timer runner for tests of the SIP toolkit: the program's start and stop timer
// functions over one thread and a list of due times. Install with
//   sdf_ivk_uaSetTimerFunctions(SdfTestTimers::start, SdfTestTimers::stop);
// and run_thread()/end_thread() around the test.
#pragma once

#include "sipstack/sdf_toolkit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qdtest {

// One thread, a map of due times; a due timer is removed before its function runs.
class SdfTestTimers {
public:
    struct Entry {
        std::chrono::steady_clock::time_point due;
        SdfTimeoutFn fn;
        SdfTimerKey* key;
        SdfRetransBuffer* buf;
    };
    static SdfTestTimers& get()
    {
        static SdfTestTimers t;
        return t;
    }
    static bool start(uint32_t ms, int8_t, SdfTimeoutFn fn, SdfRetransBuffer* buf,
                      SdfTimerKey* key, SipError* err)
    {
        return get().add(ms, fn, buf, key, err);
    }
    static bool stop(SdfTimerKey* key, SdfTimerKey** outKey, SdfRetransBuffer** outBuf,
                     SipError* err)
    {
        return get().remove(key, outKey, outBuf, err);
    }
    void run_thread()
    {
        stop_ = false;
        thread_ = std::thread([this] { loop(); });
    }
    void end_thread()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        std::lock_guard<std::mutex> g(lock_);
        for (Entry& e : entries_) {
            sdf_ivk_uaFreeTimerKey(e.key);
            sdf_ivk_uaFreeRetransBuffer(e.buf);
        }
        entries_.clear();
    }
    std::vector<uint32_t> durations; // of every start, in order
    // Runs on the runner thread with a due timer already out of the table, just
    // before its function (a test holds a time-out there); set before the timer
    // falls due.
    std::function<void()> before_run;
    std::atomic<int> finished{0}; // time-out functions run to their end

    size_t running()
    {
        std::lock_guard<std::mutex> g(lock_);
        return entries_.size();
    }

private:
    bool add(uint32_t ms, SdfTimeoutFn fn, SdfRetransBuffer* buf, SdfTimerKey* key, SipError* err)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (Entry& e : entries_)
            if (sdf_fn_uaCompareTimerKeys(e.key, key)) {
                sdf_fn_uaSetError(err, SDF_ERR_DUPLICATE);
                return false;
            }
        sdf_ivk_uaAddRefTimerKey(key);
        sdf_ivk_uaAddRefRetransBuffer(buf);
        durations.push_back(ms);
        entries_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), fn,
                            key, buf});
        cv_.notify_all();
        sdf_fn_uaSetError(err, SDF_ERR_NONE);
        return true;
    }
    bool remove(SdfTimerKey* key, SdfTimerKey** outKey, SdfRetransBuffer** outBuf, SipError* err)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (size_t i = 0; i < entries_.size(); ++i)
            if (sdf_fn_uaCompareTimerKeys(entries_[i].key, key)) {
                *outKey = entries_[i].key;
                *outBuf = entries_[i].buf;
                entries_.erase(entries_.begin() + static_cast<long>(i));
                sdf_fn_uaSetError(err, SDF_ERR_NONE);
                return true;
            }
        sdf_fn_uaSetError(err, SDF_ERR_NO_SUCH_ELEMENT);
        return false;
    }
    void loop()
    {
        std::unique_lock<std::mutex> g(lock_);
        while (!stop_) {
            auto now = std::chrono::steady_clock::now();
            auto next = now + std::chrono::milliseconds(50);
            for (size_t i = 0; i < entries_.size(); ++i) {
                if (entries_[i].due <= now) {
                    Entry e = entries_[i];
                    entries_.erase(entries_.begin() + static_cast<long>(i));
                    g.unlock();
                    if (before_run)
                        before_run();
                    e.fn(e.key, e.buf);
                    ++finished;
                    sdf_ivk_uaFreeTimerKey(e.key);
                    sdf_ivk_uaFreeRetransBuffer(e.buf);
                    g.lock();
                    next = now;
                    break;
                }
                if (entries_[i].due < next)
                    next = entries_[i].due;
            }
            if (next > now)
                cv_.wait_until(g, next);
        }
    }

    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Entry> entries_;
    std::thread thread_;
    bool stop_ = false;
};

} // namespace qdtest
