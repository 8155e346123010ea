#include "core/qd_named_log.h"

#include "esl/esl_time_zone.h"

#include <atomic>
#include <mutex>
#include <strings.h>
#include <sys/time.h>

namespace QD {

namespace {

// The installed log file. The mutex is held while a line is written, so a file
// that releaseLogFile hands back is no longer in use.
std::mutex g_file_mutex;
FILE* g_log_file = nullptr;

std::mutex g_factory_mutex;
std::atomic<LogFactory*> g_factory{nullptr};

enum {
    LOG_MASK_ERROR = 1,
    LOG_MASK_WARNING = 3,
    LOG_MASK_INFO = 7,
    LOG_MASK_DIAG = 15,
    LOG_MASK_DEBUG = 31,
};

const char kEnvPrefix[] = "QD_Log_";

// The mask named by the variable "QD_Log_" + name, or `def`.
uint32_t levelOf(const char* name, uint32_t def) {
    const String value = get_env((String(kEnvPrefix) + name).c_str(), "");
    static const struct {
        const char* name;
        uint32_t mask;
    } kLevels[] = {
        {"ERROR", LOG_MASK_ERROR}, {"WARNING", LOG_MASK_WARNING}, {"INFO", LOG_MASK_INFO},
        {"DIAG", LOG_MASK_DIAG},   {"DEBUG", LOG_MASK_DEBUG},
    };
    for (const auto& level : kLevels)
        if (strcasecmp(value.c_str(), level.name) == 0)
            return level.mask;
    return def;
}

} // namespace

// ---- DefLog

DefLog::DefLog(const char* name) : name_(name) {}

DefLog::~DefLog() = default;

#define QD_DEFLOG_LEVEL(printer, test, bit, tag)          \
    void DefLog::printer(const char* fmt, va_list ap) {   \
        if (mask_ & (bit))                                \
            write(tag, fmt, ap);                          \
    }                                                     \
    bool DefLog::test() { return (mask_ & (bit)) != 0; }

QD_DEFLOG_LEVEL(error, isErrorEnabled, 0x01, "ERR ")
QD_DEFLOG_LEVEL(warning, isWarningEnabled, 0x02, "WARN")
QD_DEFLOG_LEVEL(info, isInfoEnabled, 0x04, "INFO")
QD_DEFLOG_LEVEL(diag, isDiagEnabled, 0x08, "DIAG")
QD_DEFLOG_LEVEL(debug, isDebugEnabled, 0x10, "DEBG")

#undef QD_DEFLOG_LEVEL

void DefLog::setMask(unsigned mask) {
    mask_ = mask;
}

String DefLog::getName() const {
    return name_;
}

String DefLog::formatHead(const char* tag, const struct tm& local, int ms, const char* name) {
    String head;
    head.format("%s|%2.2d.%2.2d|%2.2d:%2.2d:%2.2d.%3.3d|%-4s|", tag, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, ms, name);
    return head;
}

void DefLog::write(const char* tag, const char* fmt, va_list ap) {
    {
        std::lock_guard<std::mutex> guard(g_file_mutex);
        if (!g_log_file)
            return;
    }
    timeval now;
    ::gettimeofday(&now, nullptr);
    struct tm local;
    const time_t seconds = now.tv_sec;
    if (!qd::tz::local_time(seconds, &local))
        local = tm();

    String line = formatHead(tag, local, static_cast<int>(now.tv_usec / 1000), name_.c_str());
    String text;
    text.vformat(fmt, ap);
    line += text;
    line += "\n";

    MonitorLock lock(this);
    std::lock_guard<std::mutex> guard(g_file_mutex);
    if (!g_log_file)
        return;
    ::flockfile(g_log_file);
    ::fwrite_unlocked(line.c_str(), 1, line.length(), g_log_file);
    ::fflush_unlocked(g_log_file);
    ::funlockfile(g_log_file);
}

FILE* DefLog::setLogFile(FILE* file) {
    std::lock_guard<std::mutex> guard(g_file_mutex);
    if (!g_log_file)
        g_log_file = file;
    return g_log_file;
}

FILE* DefLog::releaseLogFile() {
    std::lock_guard<std::mutex> guard(g_file_mutex);
    FILE* file = g_log_file;
    g_log_file = nullptr;
    return file;
}

// ---- LogFactory

LogFactory::~LogFactory() = default;

Log* LogFactory::lookup(const char* name) {
    LogFactory* factory = g_factory.load(std::memory_order_acquire);
    if (!factory) {
        std::lock_guard<std::mutex> guard(g_factory_mutex);
        factory = g_factory.load(std::memory_order_relaxed);
        if (!factory) {
            factory = new DefLogFactory;
            g_factory.store(factory, std::memory_order_release);
        }
    }
    return factory->getLog(name);
}

LogFactory* LogFactory::setFactory(LogFactory* factory) {
    std::lock_guard<std::mutex> guard(g_factory_mutex);
    return g_factory.exchange(factory, std::memory_order_acq_rel);
}

// ---- DefLogFactory

DefLogFactory::LogTable::~LogTable() = default;
DefLogFactory::MaskTable::~MaskTable() = default;

DefLogFactory::DefLogFactory()
    : defaultLevel_(0), allGroups_(0), maskTable_(new MaskTable), logTable_(new LogTable) {
    configure();
}

// The logs stay: callers keep pointers to them.
DefLogFactory::~DefLogFactory() {
    delete maskTable_;
    delete logTable_;
}

uint32_t DefLogFactory::maskFor(const std::string& name) const {
    if (allGroups_)
        return LOG_MASK_DEBUG;
    const auto it = maskTable_->find(name);
    return it != maskTable_->end() ? it->second : defaultLevel_;
}

void DefLogFactory::configure() {
    MonitorLock lock(this);
    defaultLevel_ = levelOf("DefaultLevel", LOG_MASK_INFO);
    maskTable_->clear();

    std::vector<String> names;
    split_string(get_env("QD_Log_DebugGroups", "").c_str(), names, ",", 0);
    for (const String& name : names) {
        if (strcasecmp(name.c_str(), "All") == 0)
            allGroups_ = 1;
        else
            maskTable_->insert(std::make_pair(std::string(name.c_str()), levelOf(name.c_str(), LOG_MASK_DEBUG)));
    }
    for (DefLog* log : logs_)
        log->setMask(maskFor(log->getName().c_str()));
}

Log* DefLogFactory::getLog(const char* name) {
    MonitorLock tableLock(logTable_);
    const auto it = logTable_->find(name);
    if (it != logTable_->end())
        return it->second;

    DefLog* log = new DefLog(name);
    (*logTable_)[name] = log;
    MonitorLock lock(this);
    log->setMask(maskFor(name));
    logs_.push_back(log);
    return log;
}

// ---- IDLog

IDLog::IDLog(const char* name) : log_(LogFactory::lookup(name)) {}

#define QD_IDLOG_PRINTER(printer, test)         \
    void IDLog::printer(const char* fmt, ...) { \
        if (!log_->test())                      \
            return;                             \
        va_list ap;                             \
        va_start(ap, fmt);                      \
        log_->printer(fmt, ap);                 \
        va_end(ap);                             \
    }

QD_IDLOG_PRINTER(error, isErrorEnabled)
QD_IDLOG_PRINTER(warning, isWarningEnabled)
QD_IDLOG_PRINTER(info, isInfoEnabled)
QD_IDLOG_PRINTER(diag, isDiagEnabled)
QD_IDLOG_PRINTER(debug, isDebugEnabled)

#undef QD_IDLOG_PRINTER

} // namespace QD
