// Logging by category: a class derives from QD::KLog and hands it the debug group
// of its category; the group's enabled flag and maximum level decide what is
// written. QD::GlobalLog is the log of code without a category of its own.
#pragma once

class ESL_Debug_Group;

namespace QD {

class ILog {
public:
    virtual ~ILog();
    virtual void error(const char* fmt, ...) = 0;
    virtual void warning(const char* fmt, ...) = 0;
    virtual void info(const char* fmt, ...) = 0;
    virtual void diag(const char* fmt, ...) = 0;
    virtual void debug(const char* fmt, ...) = 0;
};

class KLog : public ILog {
public:
    // The group is not owned and may be null (then nothing is written).
    explicit KLog(ESL_Debug_Group* group);
    ~KLog() override;

    // One line "[ERR] " .. "[DEBG] " + text + "\n" when the group lets the level through.
    void error(const char* fmt, ...) override;
    void warning(const char* fmt, ...) override;
    void info(const char* fmt, ...) override;
    void diag(const char* fmt, ...) override;
    void debug(const char* fmt, ...) override;

    // A title line "[DUMP] " + text and a hexadecimal dump of the bytes, at level 5.
    virtual void dump(const void* data, unsigned size, const char* fmt, ...);

protected:
    ESL_Debug_Group* group_;
};

// The process-wide log of the debug group "QD7" (enabled, maximum level 2,
// format 35); use it as ESL_Singleton<QD::GlobalLog>.
class GlobalLog : public KLog {
public:
    GlobalLog();
    ~GlobalLog() override;
};

} // namespace QD

// Writes the text as it is (not as a format) through QD::GlobalLog's error.
void global_log_error(const char* text);
