// Debug output devices: where every trace line of every debug group ends up.
//
// Exactly one device is current at a time; the debug manager creates it by name
// and owns it. A line (or a whole hex dump) is one output unit: lock(level), the
// prefix, the text, unlock(). The manager writes nothing while is_enabled() is
// false.
#pragma once

#include <cstdarg>
#include <cstdio>

class ESL_Debug_Device {
public:
    virtual ~ESL_Debug_Device();

    // Takes the device for one output unit written at that level.
    virtual void lock(int level) = 0;
    // Ends the unit; buffered output goes out.
    virtual void unlock() = 0;
    // Writes formatted text (the library's formatter with its letter extensions).
    virtual void vprintf(const char* fmt, va_list args) = 0;
    virtual bool is_enabled() const = 0;
    virtual void set_enabled(bool on) = 0;
    // Called once when the object manager stops, before any singleton is destroyed.
    virtual void shutdown() = 0;

    // Passes its arguments to vprintf.
    void printf(const char* fmt, ...);
};

// lock(level) for the lifetime of the guard, unlock() at its end.
class ESL_Debug_Device_Guard {
public:
    ESL_Debug_Device_Guard(ESL_Debug_Device* device, int level) : device_(device) { device_->lock(level); }
    ~ESL_Debug_Device_Guard() { device_->unlock(); }

    ESL_Debug_Device_Guard(const ESL_Debug_Device_Guard&) = delete;
    ESL_Debug_Device_Guard& operator=(const ESL_Debug_Device_Guard&) = delete;

private:
    ESL_Debug_Device* device_;
};

// A device writing to a file it opens by name, or to an already open standard
// stream. A file that cannot be opened gives a device that reports itself
// disabled and never writes, whatever set_enabled says.
class ESL_File_Debug_Device : public ESL_Debug_Device {
public:
    // Opens the file for writing. The first open of a path in this process
    // truncates the file; opening the same path again (a new device after a
    // reload, say) appends, so earlier trace output is never lost.
    explicit ESL_File_Debug_Device(const char* path);
    // Writes to an open standard stream, which stays open when the device goes.
    explicit ESL_File_Debug_Device(FILE* stream);
    ~ESL_File_Debug_Device() override;

    void lock(int level) override;
    void unlock() override;
    void vprintf(const char* fmt, va_list args) override;
    bool is_enabled() const override;
    void set_enabled(bool on) override;
    void shutdown() override;

    ESL_File_Debug_Device(const ESL_File_Debug_Device&) = delete;
    ESL_File_Debug_Device& operator=(const ESL_File_Debug_Device&) = delete;

protected:
    FILE* stream_;     // null when opening the file failed
    bool owns_stream_; // opened here, closed on destruction
    bool enabled_;
};

// The device named "os_debug": a file device on standard error.
class ESL_OS_Debug_Device : public ESL_File_Debug_Device {
public:
    ESL_OS_Debug_Device();
};
