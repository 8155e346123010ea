// Section access guards: the only way to read or change a section of the settings.
//
// <member>_RA holds the section's lock shared for its life; <member>_WA holds it
// exclusively and announces a writer of the section's save area around it. The
// write guard copies the record into a snapshot when it begins; when it ends, a
// record that differs from the snapshot marks its save area as modified and, when
// a restart-relevant field changed, raises the section's reboot flag. The end of
// the last writer of an area wakes the area's saver.
//
// Both hand out the stored record itself (operator->, operator*), valid while the
// guard lives. Guards of different sections may nest; a guard of any kind on a
// section for which the same thread holds a write guard never returns (the lock
// is not re-entrant): debug builds stop at an assertion instead.
#pragma once

#include "config/config_manager.h"
#include "esl/esl_assert.h"
#include "esl/esl_singleton.h"

namespace config_detail {

// Called with the member name right before the stored record is copied into a
// write guard's snapshot. Null in the program; tests install one that throws to
// stand for an allocation failure during the copy.
extern void (*before_snapshot_copy)(const char* member);

inline void check_not_write_held(const _config_section& section) {
#ifndef NDEBUG
    // The calling thread already holds this section for writing: waiting for the
    // lock would never return.
    ESL_ASSERT(!section.write_locked_by_caller());
#else
    (void)section;
#endif
}

} // namespace config_detail

template <class Section>
class config_read_guard {
public:
    using record = typename Section::record;

    config_read_guard() : record_(&Section::get(*ESL_Singleton<QDConfigManager>::instance())) {
        config_detail::check_not_write_held(*record_);
        record_->read_lock();
    }
    ~config_read_guard() { record_->unlock(); }
    config_read_guard(const config_read_guard&) = delete;
    config_read_guard& operator=(const config_read_guard&) = delete;

    record* operator->() const { return record_; }
    record& operator*() const { return *record_; }

private:
    record* record_;
};

template <class Section>
class config_write_guard {
public:
    using record = typename Section::record;

    config_write_guard() {
        QDConfigManager* manager = ESL_Singleton<QDConfigManager>::instance();
        record_ = &Section::get(*manager);
        manager->diag("***WA constructor:%s", Section::name);
        area = record_->save_area();
        config_detail::check_not_write_held(*record_);
        manager->BeginWrite(area);
        record_->write_lock();
        try {
            if (config_detail::before_snapshot_copy)
                config_detail::before_snapshot_copy(Section::name);
            snapshot = *record_;
        } catch (...) {
            // Leave nothing held: the section unlocked and the writer ended.
            record_->unlock();
            manager->EndWrite(area);
            throw;
        }
    }

    ~config_write_guard() {
        QDConfigManager* manager = ESL_Singleton<QDConfigManager>::instance();
        record_->normalize_after_write();
        if (!(*record_ == snapshot)) {
            manager->SetModified(true, area);
            if (record_->NeedsReboot(snapshot))
                record_->set_reboot_flag();
        }
        record_->unlock();
        manager->EndWrite(area);
        manager->diag("***WA de-structor:%s", Section::name);
    }

    config_write_guard(const config_write_guard&) = delete;
    config_write_guard& operator=(const config_write_guard&) = delete;

    record* operator->() const { return record_; }
    record& operator*() const { return *record_; }

private:
    int32_t area = -1;
    record snapshot;
    record* record_ = nullptr;
};

#define QD_CONFIG_SECTION(member, type)                                     \
    struct member##_section {                                               \
        using record = type;                                                \
        static constexpr const char* name = #member;                        \
        static record& get(QDConfigInfo& info) { return info.member; }      \
    };                                                                      \
    using member##_RA = config_read_guard<member##_section>;                \
    using member##_WA = config_write_guard<member##_section>;

QD_CONFIG_SECTION(hw_config, hw_cfg)
QD_CONFIG_SECTION(vlan_config, vlan_cfg)
QD_CONFIG_SECTION(dsp_config, dsp_cfg)
QD_CONFIG_SECTION(net_config, net_cfg)
QD_CONFIG_SECTION(sip_config, sip_cfg)
QD_CONFIG_SECTION(audio_info, audio_cfg)
QD_CONFIG_SECTION(general_info, general_cfg)
QD_CONFIG_SECTION(country_info, country_cfg)
QD_CONFIG_SECTION(address_book, address_book_cfg)
QD_CONFIG_SECTION(locations, locations_cfg)
QD_CONFIG_SECTION(dialed_numbers, number_list_cfg)
QD_CONFIG_SECTION(recved_numbers, number_list_cfg)
QD_CONFIG_SECTION(misc_config, misc_cfg)

#undef QD_CONFIG_SECTION

// A read guard of the audio settings that lives for one expression:
// audio_infoReadAccessor()->codec.
inline audio_info_RA audio_infoReadAccessor() { return audio_info_RA(); }
