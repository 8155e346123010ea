// Storage of the two settings texts, the factory information, and the start and
// stop of the store.
//
// Area 0 (main settings) lives in the flash partition "cfg_1", area 1 (number
// lists) in "cfg_2", each as two alternating copies (config/cfg_flash_store.h).
// For development ("-nfs") they live in the files "<instance name>.cfg" and
// "<instance name>.cf2" of the working directory, each replaced as a whole: the
// new text goes to "<file>.tmp", is synced, and is renamed over the file. A
// file holds the plain text, without the NUL that ends it in a partition.
#include "config/board_info.h"
#include "config/cfg_flash_store.h"
#include "config/config_manager.h"
#include "core/crash_report_info.h"
#include "core/program_options.h"
#include "esl/esl_exception.h"
#include "sim/sim_path.h"
#include "system/mtd_partition.h"
#include "system/net_interface.h"
#include "system/sys_utils.h"
#include "system/version_block.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

const char* const kPartitions[2] = {"cfg_1", "cfg_2"};
const char* const kFileExtensions[2] = {".cfg", ".cf2"};

bool is_area(int area) { return area == 0 || area == 1; }

std::string file_name(int area) { return std::string(g_instance_name) + kFileExtensions[area]; }

// Writes all of data to fd; false with errno set on a failure.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Makes a rename or removal in the working directory durable.
bool sync_working_directory() {
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// "05JUN2007" -> "05 Jun 2007"; a shorter value stays as it is.
QD::String manufacture_date_of(const char* value) {
    if (std::strlen(value) < 9)
        return QD::String(value);
    char date[12] = {value[0],
                     value[1],
                     ' ',
                     static_cast<char>(std::toupper(static_cast<unsigned char>(value[2]))),
                     static_cast<char>(std::tolower(static_cast<unsigned char>(value[3]))),
                     static_cast<char>(std::tolower(static_cast<unsigned char>(value[4]))),
                     ' ',
                     value[5],
                     value[6],
                     value[7],
                     value[8],
                     0};
    return QD::String(date);
}

bool starts_with_nocase(const char* line, const char* prefix) {
    return ::strncasecmp(line, prefix, std::strlen(prefix)) == 0;
}

} // namespace

void QDConfigManager::Start() {
    ReadFactoryInfo();
    ParseAll();
    save_threads[0]->StartSaving();
    save_threads[1]->StartSaving();
}

void QDConfigManager::Stop() {
    save_threads[0]->StopSaving();
    save_threads[1]->StopSaving();
}

QD::String QDConfigManager::ProgramFirmwareVersion() {
    QD::String version(get_version());
    const char* build = get_build_number();
    bool digits = *build != 0;
    for (const char* c = build; *c; ++c)
        digits = digits && std::isdigit(static_cast<unsigned char>(*c));
    if (digits) {
        version += ".";
        version += build;
    }
    return version;
}

bool QDConfigManager::ReadFactoryInfo() {
    // A board that names no firmware runs this program's version.
    firmware_version = ProgramFirmwareVersion();
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    get_mac_address("eth0", mac);
    serial_no.format("%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);

    FILE* cpuinfo = std::fopen(qd::sim::map_path("/proc/cpuinfo").c_str(), "r");
    if (!cpuinfo) {
        QD::CrashReportInfo::setFirmwareVersion(firmware_version.c_str());
        return false;
    }
    char line[80];
    while (std::fgets(line, sizeof line, cpuinfo)) {
        size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = 0;
        const char* colon = std::strchr(line, ':');
        if (!colon || static_cast<size_t>(colon - line) + 2 >= length)
            continue;
        const char* value = colon + 2;
        if (starts_with_nocase(line, "boot build host"))
            continue;
        if (starts_with_nocase(line, "boot version")) {
            boot_version = value;
        } else if (starts_with_nocase(line, "boot build")) {
            boot_version += ".";
            boot_version += value;
        } else if (starts_with_nocase(line, "hw revision")) {
            hw_revision = value;
        } else if (starts_with_nocase(line, "manufactured")) {
            manufacture_date = manufacture_date_of(value);
        } else if (starts_with_nocase(line, "sw revision")) {
            firmware_version = std::isdigit(static_cast<unsigned char>(value[0])) ? value : "X.X.X";
        }
    }
    std::fclose(cpuinfo);
    model_name = config_model_name();
    QD::CrashReportInfo::setFirmwareVersion(firmware_version.c_str());
    info("*** Meet %s %s ***", model_name.c_str(), serial_no.c_str());
    return true;
}

int QDConfigManager::LoadConfig(char* buffer, int size, int area) {
    // Never beside a save of the same text (the lock is the writer's).
    ESL_Guard<ESL_Mutex> guard(mutex);
    nothing_stored = false;
    if (!buffer || size <= 0 || !is_area(area)) {
        error("LoadConfig[%d]: no buffer or no such area", area);
        return 0;
    }
    if (use_flash) {
        int length;
        try {
            length = cfgstore::load_text(kPartitions[area], buffer, size);
        } catch (const ESL_Exception& e) {
            buffer[0] = 0;
            error("LoadConfig[%d]: %s", area, e.message());
            return 0;
        }
        info("LoadConfig[%d]: %d bytes read", area, length);
        // An erased partition reads as an empty text.
        nothing_stored = length == 0;
        if (length == size)
            warning("LoadConfig[%d]: buffer is possibly incomplete", area);
        return length;
    }

    const std::string name = file_name(area);
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        nothing_stored = errno == ENOENT;
        if (nothing_stored)
            info("LoadConfig: %s not stored yet", name.c_str());
        else
            error("LoadConfig: can't open %s: %s", name.c_str(), error_text(errno));
        buffer[0] = 0;
        return 0;
    }
    int count = 0;
    while (count < size) {
        ssize_t n = ::read(fd, buffer + count, static_cast<size_t>(size - count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error("LoadConfig: can't read %s: %s", name.c_str(), error_text(errno));
            ::close(fd);
            buffer[0] = 0;
            return 0;
        }
        if (n == 0)
            break;
        count += static_cast<int>(n);
    }
    ::close(fd);
    if (count < size)
        buffer[count] = 0;
    info("LoadConfig: %d bytes read from %s", count, name.c_str());
    return count;
}

int QDConfigManager::SaveConfig(const char* buffer, int size, int area) {
    ESL_Guard<ESL_Mutex> guard(mutex);
    if (!buffer || size <= 0 || !is_area(area)) {
        error("SaveConfig[%d]: no text or no such area", area);
        return 0;
    }
    if (use_flash) {
        try {
            cfgstore::save_text(kPartitions[area], buffer, size);
        } catch (const ESL_Exception& e) {
            error("SaveConfig[%d]: %s", area, e.message());
            return 0;
        }
        info("SaveConfig[%d]: %d bytes written", area, size);
        return size;
    }

    // The file holds the text alone: the NUL that ends it in a partition is not
    // written, so the file stays plain text (an older file that has it still loads).
    const size_t length = ::strnlen(buffer, static_cast<size_t>(size));
    // The file is replaced only once the new text is complete on the disk.
    const std::string name = file_name(area);
    const std::string temporary = name + ".tmp";
    // Settings hold passwords: readable by the phone's own user only.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error("SaveConfig: can't open %s", temporary.c_str());
        return 0;
    }
    bool ok = write_all(fd, buffer, length) && ::fsync(fd) == 0;
    int failure = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && ::rename(temporary.c_str(), name.c_str()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        error("SaveConfig: can't write %s: %s", name.c_str(), error_text(failure));
        return 0;
    }
    if (!sync_working_directory())
        warning("SaveConfig: can't sync the folder of %s: %s", name.c_str(), error_text(errno));
    info("SaveConfig: %d bytes written to %s", static_cast<int>(length), name.c_str());
    return size;
}

void QDConfigManager::CleanFlashCfg() {
    ESL_Guard<ESL_Mutex> guard(mutex);
    for (const char* partition : kPartitions) {
        try {
            MTD_Partition(partition, true).erase();
        } catch (const ESL_Exception& e) {
            error("CleanFlashCfg failed for %s: %s", partition, e.message());
        }
    }
    if (use_flash)
        return;
    // Settings kept in files: both files go, and any text a save left behind.
    for (int area = 0; area < 2; ++area) {
        for (const std::string& name : {file_name(area), file_name(area) + ".tmp"}) {
            if (::unlink(name.c_str()) != 0 && errno != ENOENT)
                error("CleanFlashCfg failed for %s: %s", name.c_str(), error_text(errno));
        }
    }
    sync_working_directory();
}
