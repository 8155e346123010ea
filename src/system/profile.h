// Profiling points: a light-weight recorder for timing code paths.
//
// While a run is active, every PROFILE_POINT() records its source place and a
// tick into a fixed array of 100000 points. After the run the recorded sequence is
// analysed into statistics per pair of consecutive places (how often the path
// from place A to place B was taken and how long it took) and printed to standard
// output or to a file. Ticks come from the monotonic clock; the time spent
// recording a point is not charged to the next interval.
//
// The profiler is a named singleton (ESL_Singleton<Profile>); creating it prints
// the tick rate of its clock. The operations are static and act on that singleton.
#pragma once

#include <cstdint>
#include <cstdio>

struct Shell_Cmnd_Context;

// One recorded point, eight words.
struct Profile_Point {
    const char* name;   // may be null
    const char* file;   // source file as compiled in
    int32_t line;
    uint32_t tick;      // when the point was reached
    uint32_t prev_tick; // just after the previous point was recorded
    int32_t level;
    int32_t stat_id;    // filled by the analysis (-1: not counted)
    uint32_t duration;  // microseconds, filled by the analysis
};

// Statistics of one pair of places, fourteen words.
struct Profile_Stat {
    const char* from_file;
    int32_t from_line;
    const char* to_file;
    int32_t to_line;
    uint32_t count;
    uint32_t min;
    uint32_t max;
    uint32_t avg;
    int32_t spare0; // -1
    uint32_t spare1;
    uint32_t spare2;
    uint32_t sum;
    uint32_t spare4;
    uint32_t sum_sq;
};

// Where the profiler takes its ticks and the time of day. The default counts
// microseconds of CLOCK_MONOTONIC (cut to 32 bits, so an interval may not exceed
// about 71 minutes). The rate is the clock's own, never measured: a measuring
// sleep that overran on a busy machine would scale every duration.
class Profile_Clock {
public:
    virtual ~Profile_Clock() = default;
    virtual uint32_t tick();
    virtual void time_of_day(uint32_t* seconds, uint32_t* microseconds);
    // Ticks per microsecond (at least 1).
    virtual uint32_t ticks_per_us() { return 1; }
};

class Profile {
public:
    static constexpr int32_t MAX_POINTS = 100000;
    static constexpr int32_t MAX_STATS = 1000; // the last one collects the overflow

    // Starts a run; "Profile Already running" when one is active.
    static void start(const char* file, int line);
    // Ends the run; "Profile not running" when none is active.
    static void stop();
    // Analyses the last run and writes points and statistics to standard output.
    static void print();
    // Analyses the last run and writes the statistics only.
    static void print_stats();
    // print() and print_stats() into the file at path.
    static void save(const char* path);
    static void save_stats(const char* path);
    // Points whose level is below level are left out of analysis and printing.
    static void set_min_level(int level);
    // Histogram of the durations of one statistic of the last analysis.
    static void hist(int id);
    // Shell command: "start", "stop", "print [all]", "save <file> [all]",
    // "hist <id>"; anything else prints the command's help.
    static void command(int argc, char** argv, const Shell_Cmnd_Context* ctx);

    // Records a point at file:line while a run is active and has room.
    static void point(const char* file, int line);

    // Replaces the tick source; only before the profiler's first use (tests).
    // Null restores the monotonic clock.
    static void set_clock(Profile_Clock* clock);

    // Created by the singleton (prints the tick rate).
    Profile();
    // Ends a run that records into this profiler.
    ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

private:
    static Profile* instance();

    void do_start();
    void do_stop();
    void analyse();
    void write(FILE* out, bool points);
    void write_file(const char* path, bool points);
    void write_points(FILE* out);
    void write_stats(FILE* out);
    void do_hist(int id);
    uint32_t duration_of(uint64_t ticks) const;
    uint64_t total_us() const;

    Profile_Point points_[MAX_POINTS];
    Profile_Stat stats_[MAX_STATS];
    int32_t stat_count_;
    int32_t reserved_;
    int32_t point_count_;
    uint32_t start_seconds_;
    uint32_t start_microseconds_;
    int32_t min_level_;
    uint32_t ticks_per_us_;
    Profile_Clock* clock_;
};

#define PROFILE_POINT() Profile::point(__FILE__, __LINE__)
