// Key sources and sinks for the record loaders and writers in tests: a section
// given as "KEY=value" lines, and the text a record writes.
#pragma once

#include "config/cfg_keys.h"
#include "config/section_readers.h"
#include "config/config_clock.h"

#include <initializer_list>
#include <map>
#include <string>
#include <strings.h>

namespace configtest {

// Keys compare without regard to letter case; the first of two equal keys counts.
class MapKeys : public CfgKeySource {
public:
    MapKeys() = default;
    MapKeys(std::initializer_list<std::pair<const char*, const char*>> keys) {
        for (const auto& kv : keys)
            Set(kv.first, kv.second);
    }
    void Set(const std::string& key, const std::string& value) { keys_.emplace(key, value); }

    bool FindValue(const char* key, QD::String& value) const override {
        auto it = keys_.find(key);
        if (it == keys_.end())
            return false;
        value = it->second.c_str();
        return true;
    }

private:
    struct no_case {
        bool operator()(const std::string& a, const std::string& b) const {
            return ::strcasecmp(a.c_str(), b.c_str()) < 0;
        }
    };
    std::map<std::string, std::string, no_case> keys_;
};

// Collects the written lines; Keys() reads them back as a key source (the
// section header line has no "=" and is skipped).
class TextSink : public CfgKeySink {
public:
    void Append(const QD::String& line) override { text += line.c_str(); }
    MapKeys Keys() const {
        MapKeys keys;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            size_t eq = line.find('=');
            if (eq != std::string::npos && eq > 0)
                keys.Set(line.substr(0, eq), line.substr(eq + 1));
            pos = end + 1;
        }
        return keys;
    }
    std::string text;
};

// A clock the test sets, installed for the life of the object.
class FixedClock : public QD::ConfigClockProvider {
public:
    explicit FixedClock(long seconds, long micros = 0) : seconds_(seconds), micros_(micros) {
        previous_ = QD::SetConfigClockProvider(this);
    }
    ~FixedClock() { QD::SetConfigClockProvider(previous_); }
    void GetTimeOfDay(struct timeval* now) override {
        now->tv_sec = seconds_;
        now->tv_usec = micros_;
    }

private:
    long seconds_, micros_;
    QD::ConfigClockProvider* previous_;
};

} // namespace configtest
