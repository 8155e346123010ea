// The common part of every settings section record, and the free-form section.
//
// _config_section is the base of the thirteen section records: it carries the
// save area (0 main settings, 1 number lists, -1 never saved), the section's
// reader/writer lock and its reboot flag. A record's assignment copies its own
// fields only, never this base: area, lock and reboot flag stay those of the
// destination.
//
// config_section is a named map of key/value texts. Keys are compared without
// regard to letter case and ordered from the greatest to the smallest; the first
// spelling of a key is the one kept.
#pragma once

#include "core/qd_string.h"
#include "esl/esl_sync.h"
#include "esl/esl_vector.h"

#include <cstdint>
#include <map>
#include <pthread.h>

class _config_section {
public:
    explicit _config_section(int32_t area);
    ~_config_section();
    _config_section(const _config_section&) = delete;
    _config_section& operator=(const _config_section&) = delete;

    int32_t save_area() const { return area_; }

    // The section's reader/writer lock. write_lock() records the holding thread so
    // that a guard nested on the same section in that thread is caught (debug
    // builds) instead of never returning.
    void read_lock();
    void write_lock();
    void unlock();
    // True while the calling thread holds the write lock.
    bool write_locked_by_caller() const;

    void set_reboot_flag() { __atomic_store_n(&reboot_flag_, uint8_t(1), __ATOMIC_RELAXED); }
    void clear_reboot_flag() { __atomic_store_n(&reboot_flag_, uint8_t(0), __ATOMIC_RELAXED); }
    bool reboot_flag() const { return __atomic_load_n(&reboot_flag_, __ATOMIC_RELAXED) != 0; }

    // Brings fields a writer left out of range back into it; run by the write
    // guard's end before the comparison. Records with such rules hide it.
    void normalize_after_write() {}

private:
    int32_t area_;
    ESL_RW_Lock lock_;
    uint8_t reboot_flag_;
    // The thread that holds the write lock; only meaningful while write_held_.
    pthread_t writer_;
    bool write_held_;
};

// Orders keys from the greatest to the smallest, letters compared without case.
struct config_key_order {
    bool operator()(const QD::String& a, const QD::String& b) const;
};

class config_section : public _config_section {
public:
    using item_map = std::map<QD::String, QD::String, config_key_order>;

    config_section(const char* name, int32_t area);
    virtual ~config_section();

    // Copies the items only (not the name, not the base).
    config_section& operator=(const config_section& other);

    QD::String GetName() const { return name_; }

    // The key's value without leading and trailing white space; "" when absent.
    QD::String GetValue(const char* key) const;
    // The value's leading decimal number (as atoi), or def when it is absent or empty.
    int GetInt(const char* key, int def) const;
    // The value, or def when it is empty.
    QD::String GetString(const char* key, const char* def) const;
    // Stores the value unchanged; an existing key (in any letter case) keeps its spelling.
    void SetString(const char* key, const char* value);

    // Each line with exactly one "=" stores its trimmed value under the key piece
    // as it stands; other lines are ignored. No key is ever removed.
    void Parse(const ESL_Pointer_Vector<ESL_String>& lines);

    virtual bool equals(const config_section& other) const;
    // "\n[name]\n" and one "key=value\n" per item in map order.
    virtual QD::String to_text() const;

    const item_map& items() const { return items_; }

    bool operator==(const config_section& other) const { return equals(other); }
    bool NeedsReboot(const config_section&) const { return false; }

private:
    item_map items_;
    QD::String name_;
};
