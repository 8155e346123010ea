// An audio manager for tests: it records its change hooks (with their nesting) and
// every notify_connect, answers GetConnectionCodec from a script, and lets the
// test reach the port cycle's single reads and writes. A unit-test link sink that
// keeps the lines it is sent.
#pragma once

#include "audio/audio_manager.h"
#include "core/ut_log.h"

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace audiotest {

struct Notify {
    int32_t dst, dst_id, src, src_line, old_src, old_line;
    bool operator==(const Notify& o) const {
        return dst == o.dst && dst_id == o.dst_id && src == o.src && src_line == o.src_line && old_src == o.old_src &&
               old_line == o.old_line;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Notify& n) {
    return out << "{" << n.dst << "," << n.dst_id << "," << n.src << "," << n.src_line << "," << n.old_src << ","
               << n.old_line << "}";
}

class RecordingManager : public AudioManager {
public:
    using AudioManager::port;
    using AudioManager::Read;
    using AudioManager::Write;

    // The hooks seen so far ("on_lock 1", "need_switch 1", "notify"), in order.
    std::vector<std::string> hooks() {
        std::lock_guard<std::mutex> g(mutex_);
        return hooks_;
    }
    std::vector<Notify> notifies() {
        std::lock_guard<std::mutex> g(mutex_);
        return notifies_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        hooks_.clear();
        notifies_.clear();
    }
    int level() {
        std::lock_guard<std::mutex> g(mutex_);
        return level_;
    }
    // Called with every notify_connect (from whichever thread makes it).
    std::function<void(const Notify&)> on_notify;
    // The codec of a connection; 3 when unset.
    std::function<int32_t(int32_t, int32_t)> codec;

protected:
    void on_lock() override {
        std::lock_guard<std::mutex> g(mutex_);
        ++level_;
        if (recording_)
            hooks_.push_back("on_lock " + std::to_string(level_));
    }
    void need_switch() override {
        std::lock_guard<std::mutex> g(mutex_);
        if (recording_)
            hooks_.push_back("need_switch " + std::to_string(level_));
        --level_;
    }
    void notify_connect(int32_t dst, int32_t dst_id, int32_t src, int32_t src_line, int32_t old_src,
                        int32_t old_line) override {
        Notify n{dst, dst_id, src, src_line, old_src, old_line};
        if (on_notify)
            on_notify(n);
        std::lock_guard<std::mutex> g(mutex_);
        if (!recording_)
            return;
        hooks_.push_back("notify");
        notifies_.push_back(n);
    }
    int32_t GetConnectionCodec(int32_t src, int32_t dst) override { return codec ? codec(src, dst) : 3; }

public:
    // Off for runs that make too many changes to keep.
    bool recording_ = true;

private:
    std::mutex mutex_;
    int level_ = 0;
    std::vector<std::string> hooks_;
    std::vector<Notify> notifies_;
};

// The unit-test link as far as the audio manager sees it.
class UtLines : public QD::UnitTestLogSink {
public:
    UtLines() : previous_(QD::SetUnitTestLogSink(this)) {}
    ~UtLines() { QD::SetUnitTestLogSink(previous_); }
    bool IsConnected() override { return connected; }
    void Send(unsigned channel, const char* text) override {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.emplace_back(channel, text);
    }
    // The texts sent on a channel, in order; they are not kept any more.
    std::vector<std::string> take(unsigned channel) {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<std::string> out;
        std::vector<std::pair<unsigned, std::string>> rest;
        for (auto& l : lines_)
            if (l.first == channel)
                out.push_back(std::move(l.second));
            else
                rest.push_back(std::move(l));
        lines_.swap(rest);
        return out;
    }
    bool connected = true;

private:
    QD::UnitTestLogSink* previous_;
    std::mutex mutex_;
    std::vector<std::pair<unsigned, std::string>> lines_;
};

} // namespace audiotest
