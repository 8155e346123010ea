#include "config/config_section.h"

#include <cstdlib>
#include <strings.h>

_config_section::_config_section(int32_t area) : area_(area), reboot_flag_(0), writer_(), write_held_(false) {}

_config_section::~_config_section() = default;

void _config_section::read_lock() { lock_.acquire_read(); }

void _config_section::write_lock() {
    lock_.acquire_write();
    __atomic_store_n(&writer_, pthread_self(), __ATOMIC_RELAXED);
    __atomic_store_n(&write_held_, true, __ATOMIC_RELEASE);
}

void _config_section::unlock() {
    // Only the writer itself clears the mark; a reader leaving changes nothing.
    if (write_locked_by_caller())
        __atomic_store_n(&write_held_, false, __ATOMIC_RELEASE);
    lock_.release();
}

bool _config_section::write_locked_by_caller() const {
    // Read by other threads too (their own check); both fields are atomic.
    return __atomic_load_n(&write_held_, __ATOMIC_ACQUIRE) &&
           pthread_equal(__atomic_load_n(&writer_, __ATOMIC_RELAXED), pthread_self());
}

bool config_key_order::operator()(const QD::String& a, const QD::String& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) > 0;
}

config_section::config_section(const char* name, int32_t area) : _config_section(area), name_(name) {}

config_section::~config_section() = default;

config_section& config_section::operator=(const config_section& other) {
    if (this != &other)
        items_ = other.items_;
    return *this;
}

QD::String config_section::GetValue(const char* key) const {
    auto it = items_.find(QD::String(key));
    if (it == items_.end())
        return QD::String();
    return trim(it->second.c_str(), nullptr);
}

int config_section::GetInt(const char* key, int def) const {
    QD::String value = GetValue(key);
    if (value.empty())
        return def;
    return std::atoi(value.c_str());
}

QD::String config_section::GetString(const char* key, const char* def) const {
    QD::String value = GetValue(key);
    if (value.empty())
        return QD::String(def ? def : "");
    return value;
}

void config_section::SetString(const char* key, const char* value) {
    // operator[] keeps the spelling of a key already present.
    items_[QD::String(key)] = value ? value : "";
}

void config_section::Parse(const ESL_Pointer_Vector<ESL_String>& lines) {
    for (ESL_UINT32 i = 0; i < lines.size(); ++i) {
        std::vector<QD::String> pieces;
        if (split_string(lines[i].c_str(), pieces, "=", -1) != 2)
            continue;
        items_[pieces[0]] = trim(pieces[1].c_str(), nullptr);
    }
}

bool config_section::equals(const config_section& other) const {
    if (items_.size() != other.items_.size())
        return false;
    for (auto a = items_.begin(), b = other.items_.begin(); a != items_.end(); ++a, ++b) {
        // Same key means equal but for letter case under the map's order.
        if (::strcasecmp(a->first.c_str(), b->first.c_str()) != 0 || !(a->second == b->second))
            return false;
    }
    return true;
}

QD::String config_section::to_text() const {
    QD::String text("\n[");
    text += name_;
    text += "]\n";
    for (const auto& item : items_) {
        text += item.first;
        text += "=";
        text += item.second;
        text += "\n";
    }
    return text;
}
