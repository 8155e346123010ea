// Named logs: QD::IDLog objects obtain a QD::Log by name from the process-wide
// QD::LogFactory. The default factory makes QD::DefLog objects whose level masks
// come from the environment ("QD_Log_DefaultLevel", "QD_Log_DebugGroups",
// "QD_Log_<name>") and which write whole lines to a log file the process installs;
// while none is installed they write nothing.
#pragma once

#include "core/qd_log.h"
#include "core/qd_monitor.h"
#include "core/qd_string.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace QD {

// A named log with a level mask (bit 0 error .. bit 4 debug; a mask names a level
// and every more severe one: 1 error, 3 warning, 7 info, 15 diag, 31 debug).
class Log {
public:
    Log() : mask_(31) {}

    virtual void error(const char* fmt, va_list ap) = 0;
    virtual void warning(const char* fmt, va_list ap) = 0;
    virtual void info(const char* fmt, va_list ap) = 0;
    virtual void diag(const char* fmt, va_list ap) = 0;
    virtual void debug(const char* fmt, va_list ap) = 0;

    virtual bool isErrorEnabled() = 0;
    virtual bool isWarningEnabled() = 0;
    virtual bool isInfoEnabled() = 0;
    virtual bool isDiagEnabled() = 0;
    virtual bool isDebugEnabled() = 0;

protected:
    ~Log() = default;  // logs are never destroyed through this interface

    uint32_t mask_;
};

class DefLog : public Log, public Monitor {
public:
    explicit DefLog(const char* name);
    ~DefLog() override;

    void error(const char* fmt, va_list ap) override;
    void warning(const char* fmt, va_list ap) override;
    void info(const char* fmt, va_list ap) override;
    void diag(const char* fmt, va_list ap) override;
    void debug(const char* fmt, va_list ap) override;

    bool isErrorEnabled() override;
    bool isWarningEnabled() override;
    bool isInfoEnabled() override;
    bool isDiagEnabled() override;
    bool isDebugEnabled() override;

    void setMask(unsigned mask);
    String getName() const;

    // One line "TAG |MM.DD|hh:mm:ss.mmm|name|text\n" to the log file.
    virtual void write(const char* tag, const char* fmt, va_list ap);

    // Installs the file unless one is installed; returns the file in force.
    static FILE* setLogFile(FILE* file);
    // Removes the installed file and returns it (null when none); the caller closes it.
    static FILE* releaseLogFile();

    // The head of a line: tag, month, day, time with milliseconds, the name padded
    // to four characters.
    static String formatHead(const char* tag, const struct tm& local, int ms, const char* name);

private:
    String name_;
};

class LogFactory {
public:
    virtual ~LogFactory();
    virtual Log* getLog(const char* name) = 0;

    // The named log of the process-wide factory; a QD::DefLogFactory is made and
    // installed on first use.
    static Log* lookup(const char* name);
    // Replaces the process-wide factory and returns the previous one; the caller
    // owns both.
    static LogFactory* setFactory(LogFactory* factory);
};

class DefLogFactory : public LogFactory, public Monitor {
public:
    class LogTable : public Monitor, public std::map<std::string, Log*> {
    public:
        ~LogTable() override;
    };
    class MaskTable : public Monitor, public std::map<std::string, uint32_t> {
    public:
        ~MaskTable() override;
    };

    DefLogFactory();
    ~DefLogFactory() override;

    Log* getLog(const char* name) override;

    // Reads the environment again and sets the masks of all logs made so far.
    void configure();

private:
    uint32_t maskFor(const std::string& name) const;

    uint32_t defaultLevel_;
    uint8_t allGroups_;
    std::vector<DefLog*> logs_;
    MaskTable* maskTable_;
    LogTable* logTable_;
};

class IDLog : public ILog {
public:
    explicit IDLog(const char* name);

    void error(const char* fmt, ...) override;
    void warning(const char* fmt, ...) override;
    void info(const char* fmt, ...) override;
    void diag(const char* fmt, ...) override;
    void debug(const char* fmt, ...) override;

private:
    Log* log_;
};

} // namespace QD
