#include "rtp/media_allocator.h"

#include "esl/esl_exception.h"
#include "rtp/rtp_random.h"

namespace {

QD::RtpRandomSource g_check_source;

} // namespace

void Media_Allocator::SetCheckSource(std::function<uint32_t()> source) { g_check_source.Set(std::move(source)); }

Media_Allocator::Media_Allocator(int count) {
    for (int i = 0; i < count; ++i) {
        Media_Entry e;
        e.rtp_port = uint16_t(kFirstRtpPort + 2 * i);
        e.rtcp_port = uint16_t(e.rtp_port + 1);
        e.aux_port = uint16_t(kFirstAuxPort + i);
        entries_.push_back(e);
        free_.push_back(i);
    }
}

void Media_Allocator::SetBasePort(uint16_t base) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        entries_[i].rtp_port = uint16_t(base + 2 * i);
        entries_[i].rtcp_port = uint16_t(entries_[i].rtp_port + 1);
    }
}

Media_Handle Media_Allocator::Allocate() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (free_.empty())
        throw ESL_Exception("not enough media");
    uint32_t value = g_check_source.Next();
    int32_t index = free_.front();
    free_.pop_front();
    Media_Entry& e = entries_[size_t(index)];
    e.check = value;
    e.in_use = true;
    ++allocated_;
    return Media_Handle{index, value};
}

void Media_Allocator::check(const Media_Handle& h, bool releasing) {
    if (h.index < 0 || size_t(h.index) >= entries_.size())
        throw ESL_Exception("out of bound media %d (total %d)", int(h.index), int(entries_.size()));
    const Media_Entry& e = entries_[size_t(h.index)];
    if (!e.in_use) {
        if (releasing)
            throw ESL_Exception("media %d already released", int(h.index));
        throw ESL_Exception("media %d does not allocated", int(h.index));
    }
    if (e.check != h.check)
        throw ESL_Exception("media %d not valid [hash 0x%x, expected 0x%x]", int(h.index), unsigned(h.check),
                            unsigned(e.check));
}

void Media_Allocator::Release(const Media_Handle& h) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    check(h, true);
    entries_[size_t(h.index)].in_use = false;
    free_.push_back(h.index);
    --allocated_;
}

void Media_Allocator::Validate(const Media_Handle& h) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    check(h, false);
}

Media_Entry Media_Allocator::Entry(const Media_Handle& h) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Validate(h);
    return entries_[size_t(h.index)];
}

uint16_t Media_Allocator::GetRtpPort(const Media_Handle& h) { return Entry(h).rtp_port; }
uint16_t Media_Allocator::GetRtcpPort(const Media_Handle& h) { return Entry(h).rtcp_port; }
uint16_t Media_Allocator::GetAuxPort(const Media_Handle& h) { return Entry(h).aux_port; }

int Media_Allocator::Allocated() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return allocated_;
}

std::vector<int32_t> Media_Allocator::FreeIndices() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return std::vector<int32_t>(free_.begin(), free_.end());
}

bool Media_Allocator::InUse(int32_t index) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return index >= 0 && size_t(index) < entries_.size() && entries_[size_t(index)].in_use;
}
