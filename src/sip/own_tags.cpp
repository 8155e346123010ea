#include "sip/own_tags.h"

#include "core/process_utils.h"
#include "platform/sim/sim_path.h"
#include "sip/ended_dialogs.h"
#include "sip/sip_log.h"
#include "system/system_clock.h"

#include <fcntl.h>
#include <mhash.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

namespace {

constexpr size_t kKeyBytes = 32;
// The file holds the key in hexadecimal digits and a line end.
constexpr size_t kKeyFileLength = 2 * kKeyBytes + 1;

const char kDigits[] = "0123456789abcdef";

struct Key {
    bool loaded = false;
    unsigned char bytes[kKeyBytes] = {};
};

std::mutex g_lock;
Key g_key;

void wipe(void* data, size_t size) {
    volatile auto* p = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        p[i] = 0;
}

int digit_value(char c) {
    const char* at = c ? std::strchr(kDigits, c) : nullptr;
    return at ? int(at - kDigits) : -1;
}

std::string hex_text(const unsigned char* bytes, size_t n) {
    std::string text(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return text;
}

void random_bytes(unsigned char* out, size_t n) {
    if (read_urandom(out, int(n)))
        return;
    SipLog().error("Cannot read /dev/urandom for the own tags: using the random device instead.");
    std::random_device device;
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(device());
}

// Reads the key file into key; false (with the reason) when there is none or it
// does not hold a key the phone may use. Only a regular file of the phone's own
// user that no one else may read or write is taken; it is opened without
// blocking (a FIFO or a device at the path would hold the SIP thread, and so the
// shut-down, until someone opened its other end).
bool read_key_file(const std::string& path, unsigned char* key, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ENOENT ? "" : std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        *why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *why = "not a regular file";
    if (!why->empty()) {
        ::close(fd);
        return false;
    }
    char text[kKeyFileLength + 1];
    size_t got = 0;
    while (got < sizeof text) {
        const ssize_t n = ::read(fd, text + got, sizeof text - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                *why = std::strerror(errno);
            break;
        }
        got += size_t(n);
    }
    ::close(fd);
    bool good = why->empty() && got == kKeyFileLength && text[kKeyFileLength - 1] == '\n';
    for (size_t i = 0; good && i < kKeyBytes; ++i) {
        const int high = digit_value(text[2 * i]);
        const int low = digit_value(text[2 * i + 1]);
        good = high >= 0 && low >= 0;
        if (good)
            key[i] = static_cast<unsigned char>(high << 4 | low);
    }
    wipe(text, sizeof text);
    if (!good && why->empty())
        *why = "not a key";
    if (good && (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
        // A key that others may have read checks nothing.
        good = false;
        wipe(key, kKeyBytes);
        *why = "others may read or change it";
    }
    return good;
}

// Writes the key file (readable by the phone's own user only), replacing what
// was there once the new one is complete; false with the reason on failure.
bool write_key_file(const std::string& path, const unsigned char* key, std::string* why) {
    // The phone's own folder is made private; the ones above it are the system's.
    const struct {
        const char* path;
        mode_t mode;
    } folders[] = {{"/var", 0755}, {"/var/lib", 0755}, {"/var/lib/qd7", 0700}};
    for (const auto& folder : folders) {
        const std::string mapped = qd::sim::map_path(folder.path);
        if (::mkdir(mapped.c_str(), folder.mode) != 0 && errno != EEXIST) {
            *why = mapped + ": " + std::strerror(errno);
            return false;
        }
    }
    const std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = temporary + ": " + std::strerror(errno);
        return false;
    }
    std::string text = hex_text(key, kKeyBytes) + "\n";
    bool good = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    wipe(&text[0], text.size());
    int failure = errno;
    if (::close(fd) != 0 && good) {
        good = false;
        failure = errno;
    }
    if (good && ::rename(temporary.c_str(), path.c_str()) != 0) {
        good = false;
        failure = errno;
    }
    if (!good) {
        ::unlink(temporary.c_str());
        *why = path + ": " + std::strerror(failure);
    }
    return good;
}

// The key, read from its file or made (and kept) at the first use. The caller
// holds the lock.
const unsigned char* key() {
    if (g_key.loaded)
        return g_key.bytes;
    const std::string path = qd::sim::map_path(kOwnTagKeyFile);
    std::string why;
    if (read_key_file(path, g_key.bytes, &why)) {
        g_key.loaded = true;
        return g_key.bytes;
    }
    if (!why.empty())
        SipLog().warning("The key of the own tags in %s cannot be used (%s): a new key replaces it.", path.c_str(),
                         why.c_str());
    random_bytes(g_key.bytes, kKeyBytes);
    g_key.loaded = true;
    std::string failure;
    if (write_key_file(path, g_key.bytes, &failure))
        SipLog().info("A new key of the own tags is kept in %s.", path.c_str());
    else
        SipLog().error("The key of the own tags cannot be kept (%s): calls placed before a restart will not be "
                       "known after it.",
                       failure.c_str());
    return g_key.bytes;
}

// The check digits of the tag's leading digits (its random part and time) and the
// Call-ID.
std::string check_digits(const std::string& head, const char* callId) {
    unsigned char digest[64] = {};
    {
        std::lock_guard<std::mutex> guard(g_lock);
        MHASH td = mhash_hmac_init(MHASH_SHA1, const_cast<unsigned char*>(key()), int(kKeyBytes),
                                   mhash_get_hash_pblock(MHASH_SHA1));
        if (td == MHASH_FAILED) {
            SipLog().error("HMAC-SHA-1 is not available for the own tags.");
            return std::string();
        }
        mhash(td, head.data(), mutils_word32(head.size()));
        mhash(td, "\n", 1);
        mhash(td, callId, mutils_word32(std::strlen(callId)));
        mhash_hmac_deinit(td, digest);
    }
    return hex_text(digest, kOwnTagCheckDigits / 2);
}

// The times a tag's digits can name repeat after this many seconds.
constexpr int64_t kTimeSpan = int64_t(1) << 32;

} // namespace

int64_t OwnTagClockNow() {
    struct timeval tv {};
    if (QD::SystemClock::instance()->gettimeofday(&tv) != 0)
        return 0;
    return int64_t(tv.tv_sec);
}

std::string MakeOwnTagAt(const char* callId, int64_t madeAt) {
    if (!callId || !*callId)
        return std::string();
    unsigned char bytes[kOwnTagRandomDigits / 2];
    random_bytes(bytes, sizeof bytes);
    const uint32_t time = static_cast<uint32_t>(madeAt & (kTimeSpan - 1));
    const unsigned char timeBytes[kOwnTagTimeDigits / 2] = {
        static_cast<unsigned char>(time >> 24), static_cast<unsigned char>(time >> 16),
        static_cast<unsigned char>(time >> 8), static_cast<unsigned char>(time)};
    const std::string head = hex_text(bytes, sizeof bytes) + hex_text(timeBytes, sizeof timeBytes);
    const std::string check = check_digits(head, callId);
    return check.empty() ? std::string() : head + check;
}

std::string MakeOwnTag(const char* callId) { return MakeOwnTagAt(callId, OwnTagClockNow()); }

bool IsOwnTag(const char* callId, const char* tag, int64_t* madeAt) {
    if (!callId || !*callId || !tag || std::strlen(tag) != kOwnTagLength)
        return false;
    for (size_t i = 0; i < kOwnTagLength; ++i)
        if (digit_value(tag[i]) < 0)
            return false;
    const size_t headDigits = kOwnTagRandomDigits + kOwnTagTimeDigits;
    const std::string check = check_digits(std::string(tag, headDigits), callId);
    if (check.size() != kOwnTagCheckDigits)
        return false;
    // Every digit is compared, whichever differs first.
    unsigned char differs = 0;
    for (size_t i = 0; i < kOwnTagCheckDigits; ++i)
        differs |= static_cast<unsigned char>(check[i] ^ tag[headDigits + i]);
    if (differs != 0)
        return false;
    if (madeAt) {
        int64_t time = 0;
        for (size_t i = kOwnTagRandomDigits; i < headDigits; ++i)
            time = time << 4 | digit_value(tag[i]);
        // The time nearest to now that the digits name.
        const int64_t now = OwnTagClockNow();
        time += now - (now & (kTimeSpan - 1));
        if (time - now > kTimeSpan / 2)
            time -= kTimeSpan;
        else if (now - time > kTimeSpan / 2)
            time += kTimeSpan;
        *madeAt = time;
    }
    return true;
}

char* GenerateOwnTag(SdfInitData*, const char* callId) {
    const std::string tag = MakeOwnTag(callId);
    if (tag.empty())
        return nullptr;
    NoteOwnRequest(callId, tag.c_str());
    return sdf_fn_uaStrdup(tag.c_str(), nullptr);
}

void ForgetOwnTagKey() {
    std::lock_guard<std::mutex> guard(g_lock);
    wipe(g_key.bytes, sizeof g_key.bytes);
    g_key.loaded = false;
}
