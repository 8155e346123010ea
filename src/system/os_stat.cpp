#include "os_stat.h"

#include "core/signals.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"
#include "esl/esl_trace.h"
#include "sim/sim_path.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {

class OsStatDebugGroup : public ESL_Debug_Group {
public:
    OsStatDebugGroup() : ESL_Debug_Group("os_stat", true, 1, ESL_Debug_Group::DEFAULT_FORMAT) {}
};

void (*const trace)(int, const char*, ...) = esl_trace<OsStatDebugGroup>;

constexpr int kLineSize = 1024;
const char* const kProcStat = "/proc/stat";
// The program's threads; each has its own folder with a stat file.
const char* const kTaskDir = "/proc/self/task";

// Skips blanks, then reads a decimal number; its low 32 bits, as the kernel's
// 32-bit counters would hold it. False when no digit follows.
bool read_number(const char*& p, uint32_t* value) {
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    char* end;
    unsigned long long v = std::strtoull(p, &end, 10);
    *value = static_cast<uint32_t>(v);
    p = end;
    return true;
}

// The first four counters of the "cpu" line of /proc/stat: user, nice, system and
// idle jiffies of the whole machine.
bool read_cpu_counters(uint32_t counters[4]) {
    FILE* f = std::fopen(qd::sim::map_read_path(kProcStat).c_str(), "r");
    if (!f)
        return false;
    char line[kLineSize];
    bool ok = std::fgets(line, sizeof line, f) != nullptr && std::strncmp(line, "cpu", 3) == 0 &&
              (line[3] == ' ' || line[3] == '\t');
    const char* p = line + 3;
    for (int i = 0; ok && i < 4; ++i)
        ok = read_number(p, &counters[i]);
    std::fclose(f);
    return ok;
}

// A folder name made of decimal digits only.
bool is_number(const char* name) {
    size_t n = std::strlen(name);
    return n > 0 && n < 255 && std::strspn(name, "0123456789") == n;
}

} // namespace

// ---- thread lists -------------------------------------------------------------

int32_t OS_Stat::ThreadList::add_or_update(int32_t tid, uint32_t user, uint32_t kernel) {
    // Scans come in increasing order, so the entry touched last is a good start.
    int32_t prev = -1;
    int32_t cur = head_;
    if (hint_ >= 0 && at(hint_).tid < tid) {
        prev = hint_;
        cur = at(hint_).next;
    }
    while (cur >= 0 && at(cur).tid <= tid) {
        ThreadEntry& e = at(cur);
        if (e.tid == tid) {
            e.utime.set(user);
            e.stime.set(kernel);
            e.alive = 1;
            hint_ = cur;
            return cur;
        }
        prev = cur;
        cur = e.next;
    }

    ThreadEntry added;
    added.tid = tid;
    added.utime.set(user);
    added.stime.set(kernel);
    added.next = cur;
    entries_.push_back(added);
    int32_t idx = static_cast<int32_t>(entries_.size()) - 1;
    if (prev >= 0)
        at(prev).next = idx;
    else
        head_ = idx;
    hint_ = idx;
    return idx;
}

void OS_Stat::ThreadList::compact_copy_of(const ThreadList& other) {
    entries_.clear();
    head_ = -1;
    hint_ = -1;
    int32_t last = -1;
    for (int32_t i = other.head_; i >= 0; i = other.at(i).next) {
        const ThreadEntry& e = other.at(i);
        if (!e.alive)
            continue;
        ThreadEntry copy = e;
        copy.alive = 0;
        copy.next = -1;
        entries_.push_back(copy);
        int32_t idx = static_cast<int32_t>(entries_.size()) - 1;
        if (last >= 0)
            at(last).next = idx;
        last = idx;
    }
    if (last >= 0)
        head_ = 0;
}

// ---- samples ------------------------------------------------------------------

OS_Stat::OS_Stat()
    : name_length_(0), current_(&list_a_), previous_(&list_b_), user_load_(0), nice_load_(0), system_load_(0),
      idle_load_(0), busy_load_(0), process_load_(0) {
    path_.format("/proc/%d/stat", static_cast<int>(::getpid()));
    name_.format("(%s)", device_name());

    FILE* f = std::fopen(qd::sim::map_read_path(path_.c_str()).c_str(), "r");
    char line[kLineSize];
    if (f && std::fgets(line, sizeof line, f)) {
        // The command is in parentheses and may itself hold one: up to the last.
        const char* open = std::strchr(line, '(');
        const char* close = open ? std::strrchr(open, ')') : nullptr;
        if (close)
            name_.assign(open, static_cast<size_t>(close - open + 1));
    } else {
        trace(2, "Can't read file %s\n", path_.c_str());
    }
    if (f)
        std::fclose(f);
    trace(2, "The process name %s\n", name_.c_str());
    name_length_ = static_cast<int32_t>(name_.length());

    sample_machine();
    scan_threads();
}

OS_Stat::~OS_Stat() = default;

void OS_Stat::sample_machine() {
    uint32_t c[4];
    if (!read_cpu_counters(c)) {
        trace(2, "Can't read file %s\n", kProcStat);
        return;
    }
    total_.set(c[0] + c[1] + c[2] + c[3]);
    user_.set(c[0]);
    nice_.set(c[1]);
    system_.set(c[2]);
}

void OS_Stat::update() {
    uint64_t old_total = total_.value(), old_user = user_.value(), old_nice = nice_.value(),
             old_system = system_.value();
    sample_machine();
    uint64_t total = total_.value(), user = user_.value(), nice = nice_.value(), system = system_.value();
    if (total <= old_total || user < old_user || nice < old_nice || system < old_system)
        return;
    uint64_t d = total - old_total;
    user_load_ = static_cast<uint32_t>(((user - old_user) * 1000) / d);
    nice_load_ = static_cast<uint32_t>(((nice - old_nice) * 1000) / d);
    system_load_ = static_cast<uint32_t>(((system - old_system) * 1000) / d);
    busy_load_ = user_load_ + nice_load_ + system_load_;
    idle_load_ = 1000 - busy_load_;
}

void OS_Stat::scan_threads() {
    DIR* dir = ::opendir(qd::sim::map_read_path(kTaskDir).c_str());
    if (!dir) {
        trace(2, "Can not open file %s\n", kTaskDir);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (!is_number(entry->d_name))
            continue;
        int32_t tid = static_cast<int32_t>(std::strtol(entry->d_name, nullptr, 10));
        path_.format("%s/%d/stat", kTaskDir, static_cast<int>(tid));
        FILE* f = std::fopen(qd::sim::map_read_path(path_.c_str()).c_str(), "r");
        if (!f) {
            trace(2, "Can not open file %s\n", path_.c_str());
            continue;
        }
        char line[kLineSize];
        if (!std::fgets(line, sizeof line, f)) {
            trace(2, "Can't read file %s\n", path_.c_str());
            std::fclose(f);
            continue;
        }
        std::fclose(f);

        // The command field follows the first blank; it must be the program's own.
        const char* command = std::strchr(line, ' ');
        if (!command || name_length_ == 0 || std::strncmp(command + 1, name_.c_str(), name_length_) != 0)
            continue;
        trace(3, "Found file %s for app %s\n", path_.c_str(), device_name());

        // User and kernel jiffies are the 12th and 13th fields after the command.
        const char* p = command + 1 + name_length_;
        for (int blanks = 0; *p && blanks < 12; ++p)
            blanks += *p == ' ';
        uint32_t user, kernel;
        if (!read_number(p, &user) || !read_number(p, &kernel)) {
            trace(2, "Can't read file %s\n", path_.c_str());
            continue;
        }
        int32_t idx = current_->add_or_update(tid, user, kernel);
        uint32_t c[4];
        if (read_cpu_counters(c))
            current_->at(idx).total.set(c[0] + c[1] + c[2] + c[3]);
    }
    ::closedir(dir);
}

void OS_Stat::update_process() {
    // The compact copy of the last scan becomes the list to fill; the last scan
    // is what it is compared against.
    previous_->compact_copy_of(*current_);
    ThreadList* filled = previous_;
    previous_ = current_;
    current_ = filled;

    scan_threads();

    // Both lists are in tid order: one forward pass matches them.
    uint64_t sum = 0;
    int32_t old_idx = previous_->head();
    for (int32_t idx = current_->head(); idx >= 0; idx = current_->at(idx).next) {
        const ThreadEntry& now = current_->at(idx);
        while (old_idx >= 0 && previous_->at(old_idx).tid < now.tid)
            old_idx = previous_->at(old_idx).next;
        if (old_idx < 0)
            break;
        const ThreadEntry& before = previous_->at(old_idx);
        if (before.tid != now.tid || !before.alive)
            continue;
        trace(3,
              "pid = %d; Jiffies: Old: user=%u, system=%u, total=%u; New: user=%u, system=%u, total=%u\n",
              static_cast<int>(now.tid), before.utime.last(), before.stime.last(), before.total.last(),
              now.utime.last(), now.stime.last(), now.total.last());
        uint64_t d = now.total.value() - before.total.value();
        if (now.total.value() > before.total.value()) {
            uint64_t used = (now.utime.value() - before.utime.value()) + (now.stime.value() - before.stime.value());
            sum += (used * 1000000) / d;
        }
    }
    process_load_ = static_cast<uint32_t>(sum / 1000);
}
