#include "profile.h"

#include "core/shell.h"
#include "esl/esl_singleton.h"
#include "sim/sim_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>
#include <sys/time.h>

namespace {

Profile_Clock g_monotonic_clock;
Profile_Clock* g_clock = &g_monotonic_clock;

// The state of the run, shared by the recorder: the running flag, the number of
// points recorded, the capacity, the array the points go to and the last tick.
// Points may come from several threads: a slot is claimed with a compare-and-swap
// so that no two points share one and none goes past the capacity.
struct Recorder {
    int32_t running;
    int32_t count;
    int32_t capacity;
    Profile_Point* points;
    uint32_t last_tick;
    Profile_Clock* clock;
};
Recorder g_run = {0, 0, 0, nullptr, 0, nullptr};

// Milliseconds with three decimals.
const char* format_ms(char* buf, size_t size, uint64_t us) {
    if (us < 1000)
        std::snprintf(buf, size, "0.%03ld", static_cast<long>(us));
    else
        std::snprintf(buf, size, "%ld.%03ld", static_cast<long>(us / 1000), static_cast<long>(us % 1000));
    return buf;
}

// A place: the file name after its last '/', and the line.
const char* format_place(char* buf, size_t size, const char* file, int32_t line) {
    const char* name = file ? file : "";
    const char* slash = std::strrchr(name, '/');
    if (slash)
        name = slash + 1;
    std::snprintf(buf, size, "%16.16s,%-5d", name, line);
    return buf;
}

// A decimal number filling the whole word.
bool parse_decimal(const char* text, int* value) {
    if (!*text)
        return false;
    errno = 0;
    char* end;
    long v = std::strtol(text, &end, 10);
    if (*end || errno || v < INT32_MIN || v > INT32_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// A pair of places; files compare by address, as compiled in.
struct PairKey {
    const char* from_file;
    int32_t from_line;
    const char* to_file;
    int32_t to_line;
    bool operator==(const PairKey& o) const {
        return from_file == o.from_file && from_line == o.from_line && to_file == o.to_file && to_line == o.to_line;
    }
};

struct PairHash {
    size_t operator()(const PairKey& k) const {
        size_t h = std::hash<const void*>()(k.from_file);
        h = h * 31 + std::hash<int32_t>()(k.from_line);
        h = h * 31 + std::hash<const void*>()(k.to_file);
        return h * 31 + std::hash<int32_t>()(k.to_line);
    }
};

} // namespace

uint32_t Profile_Clock::tick() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000000u + ts.tv_nsec / 1000);
}

void Profile_Clock::time_of_day(uint32_t* seconds, uint32_t* microseconds) {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    *seconds = static_cast<uint32_t>(tv.tv_sec);
    *microseconds = static_cast<uint32_t>(tv.tv_usec);
}

void Profile::set_clock(Profile_Clock* clock) { g_clock = clock ? clock : &g_monotonic_clock; }

Profile::Profile()
    : stat_count_(0), reserved_(0), point_count_(0), start_seconds_(0), start_microseconds_(0), min_level_(0),
      ticks_per_us_(0), clock_(g_clock) {
    ticks_per_us_ = clock_->ticks_per_us();
    if (ticks_per_us_ == 0)
        ticks_per_us_ = 1;
    std::printf("Ticks per mks = %ld\n", static_cast<long>(ticks_per_us_));
}

Profile::~Profile() {
    if (g_run.points == points_) {
        __atomic_store_n(&g_run.running, 0, __ATOMIC_RELEASE);
        g_run.points = nullptr;
    }
}

Profile* Profile::instance() { return ESL_Singleton<Profile>::instance(); }

void Profile::start(const char*, int) { instance()->do_start(); }
void Profile::stop() { instance()->do_stop(); }
void Profile::print() { instance()->write(stdout, true); }
void Profile::print_stats() { instance()->write(stdout, false); }
void Profile::set_min_level(int level) { instance()->min_level_ = level; }
void Profile::hist(int id) { instance()->do_hist(id); }

void Profile::save(const char* path) { instance()->write_file(path, true); }
void Profile::save_stats(const char* path) { instance()->write_file(path, false); }

void Profile::write_file(const char* path, bool points) {
    FILE* f = std::fopen(qd::sim::map_path(path).c_str(), "wt");
    if (!f) {
        std::printf("Profile: CAN NOT open file %s\n", path);
        return;
    }
    write(f, points);
    std::fclose(f);
}

void Profile::command(int argc, char** argv, const Shell_Cmnd_Context* ctx) {
    int id;
    if (argc == 2 && std::strcmp(argv[1], "start") == 0)
        start(__FILE__, __LINE__);
    else if (argc == 2 && std::strcmp(argv[1], "stop") == 0)
        stop();
    else if (argc == 2 && std::strcmp(argv[1], "print") == 0)
        print_stats();
    else if (argc == 3 && std::strcmp(argv[1], "print") == 0 && std::strcmp(argv[2], "all") == 0)
        print();
    else if (argc == 3 && std::strcmp(argv[1], "save") == 0)
        save_stats(argv[2]);
    else if (argc == 4 && std::strcmp(argv[1], "save") == 0 && std::strcmp(argv[3], "all") == 0)
        save(argv[2]);
    else if (argc == 3 && std::strcmp(argv[1], "hist") == 0 && parse_decimal(argv[2], &id))
        hist(id);
    else if (ctx)
        Shell_Cmnd::print_help(ctx);
}

void Profile::do_start() {
    if (__atomic_load_n(&g_run.running, __ATOMIC_ACQUIRE)) {
        std::printf("Profile Already running\n");
        return;
    }
    clock_->time_of_day(&start_seconds_, &start_microseconds_);
    g_run.clock = clock_;
    g_run.points = points_;
    g_run.capacity = MAX_POINTS;
    __atomic_store_n(&g_run.count, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_run.last_tick, clock_->tick(), __ATOMIC_RELAXED);
    __atomic_store_n(&g_run.running, 1, __ATOMIC_RELEASE);
}

void Profile::do_stop() {
    if (!__atomic_load_n(&g_run.running, __ATOMIC_ACQUIRE)) {
        std::printf("Profile not running\n");
        return;
    }
    __atomic_store_n(&g_run.running, 0, __ATOMIC_RELEASE);
    point_count_ = __atomic_load_n(&g_run.count, __ATOMIC_ACQUIRE);
}

void Profile::point(const char* file, int line) {
    if (!__atomic_load_n(&g_run.running, __ATOMIC_ACQUIRE))
        return;
    int32_t n = __atomic_load_n(&g_run.count, __ATOMIC_RELAXED);
    do {
        if (n >= g_run.capacity)
            return;
    } while (!__atomic_compare_exchange_n(&g_run.count, &n, n + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));

    Profile_Point* p = g_run.points + n;
    p->name = nullptr;
    p->file = file;
    p->line = line;
    p->tick = g_run.clock->tick();
    p->prev_tick = __atomic_load_n(&g_run.last_tick, __ATOMIC_RELAXED);
    p->level = 0;
    // Taken after the point is stored, so recording is not charged to the next interval.
    __atomic_store_n(&g_run.last_tick, g_run.clock->tick(), __ATOMIC_RELAXED);
}

uint32_t Profile::duration_of(uint64_t ticks) const {
    if (ticks_per_us_ == 0)
        return 0;
    return static_cast<uint32_t>((ticks + ticks_per_us_ / 2) / ticks_per_us_);
}

// The run's length: the own intervals of every point after the first.
uint64_t Profile::total_us() const {
    uint64_t ticks = 0;
    for (int32_t i = 1; i < point_count_; ++i)
        ticks += static_cast<uint32_t>(points_[i].tick - points_[i].prev_tick);
    return ticks_per_us_ ? (ticks + ticks_per_us_ / 2) / ticks_per_us_ : 0;
}

void Profile::analyse() {
    stat_count_ = 0;
    Profile_Stat& overflow = stats_[MAX_STATS - 1];
    overflow = Profile_Stat{nullptr, 0, nullptr, 0, 0, UINT32_MAX, 0, 0, -1, 0, 0, 0, 0, 0};

    if (point_count_ > 0)
        points_[0].stat_id = -1;
    const Profile_Point* prev = point_count_ > 0 ? &points_[0] : nullptr;
    std::unordered_map<PairKey, int32_t, PairHash> ids;
    for (int32_t i = 1; i < point_count_; ++i) {
        Profile_Point& p = points_[i];
        p.stat_id = -1;
        if (p.level < min_level_)
            continue;
        PairKey key{prev->file, prev->line, p.file, p.line};
        auto found = ids.find(key);
        int32_t id;
        if (found != ids.end()) {
            id = found->second;
        } else if (stat_count_ < MAX_STATS - 1) {
            id = stat_count_++;
            stats_[id] = Profile_Stat{prev->file, prev->line, p.file, p.line, 0, UINT32_MAX, 0, 0, -1, 0, 0, 0, 0, 0};
            ids.emplace(key, id);
        } else {
            id = MAX_STATS - 1;
        }
        p.stat_id = id;
        p.duration = duration_of(static_cast<uint32_t>(p.tick - p.prev_tick));
        prev = &p;
    }

    for (int32_t i = 1; i < point_count_; ++i) {
        const Profile_Point& p = points_[i];
        if (p.stat_id < 0)
            continue;
        Profile_Stat& s = stats_[p.stat_id];
        ++s.count;
        if (p.duration < s.min)
            s.min = p.duration;
        if (p.duration > s.max)
            s.max = p.duration;
        s.sum += p.duration;
        s.sum_sq += p.duration * p.duration;
    }
    for (int32_t id = 0; id < stat_count_; ++id)
        stats_[id].avg = stats_[id].count ? stats_[id].sum / stats_[id].count : 0;
}

void Profile::write(FILE* out, bool points) {
    analyse();
    if (points)
        write_points(out);
    write_stats(out);
}

void Profile::write_points(FILE* out) {
    std::fprintf(out, "======== Profile Print Start at %ld:%ld,  %d points =========\n", static_cast<long>(start_seconds_),
                 static_cast<long>(start_microseconds_ / 1000), point_count_);
    if (point_count_ == 0)
        return;

    // Durations across several points add up the own intervals of the points in
    // between, so the time spent recording stays out of them as it does for each.
    uint64_t since_first = 0, since_listed = 0;
    char first[32], previous[32], place[64];
    for (int32_t i = 1; i < point_count_; ++i) {
        const Profile_Point& p = points_[i];
        uint32_t ticks = p.tick - p.prev_tick;
        since_first += ticks;
        since_listed += ticks;
        if (p.level < min_level_)
            continue;
        std::fprintf(out, "%-5d %2d", i, p.level);
        std::fprintf(out, "%10s ", format_ms(first, sizeof first, duration_of(since_first)));
        std::fprintf(out, "%10s ", format_ms(previous, sizeof previous, duration_of(since_listed)));
        std::fprintf(out, "%s ", format_place(place, sizeof place, p.file, p.line));
        if (p.name)
            std::fprintf(out, "%-16.16s", p.name);
        std::fprintf(out, "\n");
        since_listed = 0;
    }
    char total[32];
    std::fprintf(out, "======== Profile Print End; Total = %s, %d points =========\n",
                 format_ms(total, sizeof total, total_us()), point_count_);
}

void Profile::write_stats(FILE* out) {
    char sum[32], from[64], to[64];
    for (int32_t id = 0; id < stat_count_; ++id) {
        const Profile_Stat& s = stats_[id];
        std::fprintf(out, "%-3d %-5ld %8s ", id, static_cast<long>(s.count), format_ms(sum, sizeof sum, s.sum));
        std::fprintf(out, "%s %s ", format_place(from, sizeof from, s.from_file, s.from_line),
                     format_place(to, sizeof to, s.to_file, s.to_line));
        std::fprintf(out, "%6ld %6ld %6ld", static_cast<long>(s.min), static_cast<long>(s.max),
                     static_cast<long>(s.avg));
        std::fprintf(out, "\n");
    }
    char total[32];
    std::fprintf(out, "======== Statistics, Total = %s =========\n", format_ms(total, sizeof total, total_us()));
}

void Profile::do_hist(int id) {
    if (id < 0 || id >= stat_count_) {
        std::printf("Invalid statistics Id %d, Total is %d\n", id, stat_count_);
        return;
    }
    const Profile_Stat& s = stats_[id];
    // Counted by value in a map: the counts need no room per microsecond up to max.
    std::map<uint32_t, long> counts;
    for (int32_t i = 1; i < point_count_; ++i) {
        const Profile_Point& p = points_[i];
        if (p.stat_id != id)
            continue;
        if (p.duration > s.max) {
            std::printf("Point %d out of range (%ld >%ld)\n", i, static_cast<long>(p.duration),
                        static_cast<long>(s.max));
            continue;
        }
        ++counts[p.duration];
    }
    for (const auto& c : counts)
        std::printf("%5d %8ld\n", static_cast<int>(c.first), c.second);
}
