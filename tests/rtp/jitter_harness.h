// A jitter buffer owner for tests: packets are numbered handles whose fate the
// owner records (in the engine, handed out, given back, split), its clock is set
// by the test, and every callback the engine makes is counted.
#pragma once

#include "rtp/jitter_buffer_instance.h"

#include "esl/esl_debug_manager.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace jbtest {

enum class Fate { InEngine, HandedOut, Freed };

// What starts the instance's log lines: its number in three digits and a blank.
// The number comes from a counter of the process, so it is only 000 for the
// first instance a process creates.
inline std::string numbered(const cJB_Instance* jb, const std::string& text) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d ", jb->number);
    return number + text;
}

class TrackingOwner : public cJB_CallBack {
public:
    using cJB_CallBack::ExtractPacket;
    using cJB_CallBack::FreePacket;

    uint32_t now = 0;
    bool throw_on_time = false;
    bool refuse_split = false;
    int locks = 0, unlocks = 0, depth = 0, max_depth = 0;
    int frees = 0;
    std::vector<cJB_EventRecord> events;
    std::map<cJB_Handle, int32_t> samples; // handle -> samples (Index form) or bytes (RTP form)
    std::map<cJB_Handle, Fate> fate;
    std::map<cJB_Handle, int32_t> rtp_samples; // RTP form: GetSamplesNumber per packet
    std::vector<std::string> faults;
    cJB_Handle next_part = 1000;

    void Lock() override {
        ++locks;
        max_depth = std::max(max_depth, ++depth);
    }
    void Unlock() override {
        ++unlocks;
        --depth;
    }
    uint32_t GetTime() override {
        if (throw_on_time)
            throw std::runtime_error("clock failed");
        return now;
    }
    void FreePacket(cJB_Handle h) override { leave(h, Fate::Freed); }
    void FreePacket(void* p, int32_t length) override {
        cJB_Handle h = reinterpret_cast<cJB_Handle>(p);
        if (samples.count(h) && samples[h] != length)
            faults.push_back("freed with length " + std::to_string(length));
        leave(h, Fate::Freed);
    }
    int32_t GetSamplesNumber(void* p, int32_t) override {
        auto it = rtp_samples.find(reinterpret_cast<cJB_Handle>(p));
        return it == rtp_samples.end() ? 0 : it->second;
    }
    uint8_t ExtractPacket(cJB_Handle h, cJB_Handle* first, cJB_Handle* second, int32_t n) override {
        if (refuse_split)
            return 0;
        *first = add(samples[h] > n ? n : samples[h]);
        *second = add(samples[h] - n);
        return 1;
    }
    uint8_t ExtractPacket(void* p, int32_t length, void** first, int32_t* first_length, void** second,
                          int32_t* second_length, int32_t n) override {
        if (refuse_split)
            return 0;
        cJB_Handle h = reinterpret_cast<cJB_Handle>(p);
        const int32_t bytes_per_sample = rtp_samples[h] ? length / rtp_samples[h] : 1;
        *first_length = n * bytes_per_sample;
        *second_length = length - *first_length;
        cJB_Handle a = add(*first_length), b = add(*second_length);
        rtp_samples[a] = n;
        rtp_samples[b] = rtp_samples[h] - n;
        *first = reinterpret_cast<void*>(a);
        *second = reinterpret_cast<void*>(b);
        return 1;
    }
    void LogEvent(const cJB_EventRecord* r) override { events.push_back(*r); }

    // A new packet of the Index form.
    cJB_Handle add(int32_t n) {
        cJB_Handle h = next_part++;
        samples[h] = n;
        fate[h] = Fate::InEngine;
        return h;
    }
    // The packet was handed out for playout (the test plays it).
    void played(cJB_Handle h) {
        if (h == cJB_NO_PACKET)
            return;
        if (!fate.count(h))
            faults.push_back("played an unknown packet " + std::to_string(h));
        else if (fate[h] != Fate::InEngine)
            faults.push_back("played a packet that had left " + std::to_string(h));
        fate[h] = Fate::HandedOut;
    }
    int count(Fate f) const {
        int n = 0;
        for (const auto& e : fate)
            n += e.second == f;
        return n;
    }
    std::vector<uint8_t> codes() const {
        std::vector<uint8_t> c;
        for (const cJB_EventRecord& r : events)
            c.push_back(r.code);
        return c;
    }

private:
    void leave(cJB_Handle h, Fate how) {
        // A packet leaves the engine once: given back, or handed out for playout.
        ++frees;
        if (!fate.count(h)) {
            faults.push_back("freed an unknown packet " + std::to_string(h));
            return;
        }
        if (fate[h] != Fate::InEngine)
            faults.push_back("given back after it had left " + std::to_string(h));
        fate[h] = how;
    }
};

// The library with every trace line in a file, and the "jbuf" group at level 4.
class EngineTest : public qdtest::TracedSimRootTest {
protected:
    void SetUp() override {
        qdtest::TracedSimRootTest::SetUp();
        ESL_Debug_Manager::instance()->set_group_config("jbuf", {true, 4, 35}, true);
    }
    void TearDown() override {
        for (cJB_Instance* jb : made_)
            cJB_Delete(jb);
        qdtest::TracedSimRootTest::TearDown();
    }
    cJB_Instance* make(int32_t capacity = 20, bool records = true) {
        cJB_Instance* jb = cJB_Create(&owner_, capacity);
        if (records)
            cJB_LogEnable(jb, 1);
        made_.push_back(jb);
        return jb;
    }
    // Deleted by the test itself.
    void forget(cJB_Instance* jb) {
        for (auto it = made_.begin(); it != made_.end(); ++it)
            if (*it == jb) {
                made_.erase(it);
                return;
            }
    }
    // Puts a packet arriving at `at`; its handle.
    cJB_Handle put(cJB_Instance* jb, uint32_t ts, int seq, int32_t samples, uint32_t at, int32_t* result = nullptr) {
        cJB_Handle h = owner_.add(samples);
        owner_.now = at;
        int32_t r = cJB_PutPacket(jb, h, ts, static_cast<int16_t>(seq), samples);
        if (result)
            *result = r;
        return h;
    }
    TrackingOwner owner_;
    std::vector<cJB_Instance*> made_;
};

} // namespace jbtest
