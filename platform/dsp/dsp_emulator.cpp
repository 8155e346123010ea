#include "dsp_emulator.h"

#include "dsp_image.h"
#include "oak_ioctl.h"
#include "sim/sim_path.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <poll.h>
#include <time.h>

namespace qd {
namespace dsp {

uint64_t monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000U + static_cast<uint64_t>(ts.tv_nsec) / 1000000U;
}

const char* request_name(DspRequest request) {
    switch (request) {
    case DspRequest::Open: return "open";
    case DspRequest::Write: return "write";
    case DspRequest::Read: return "read";
    case DspRequest::Reset: return "reset";
    case DspRequest::Restart: return "restart";
    case DspRequest::Download: return "download";
    case DspRequest::Any: return "any";
    }
    return "?";
}

namespace {

const char kCommandNode[] = "/dev/oakcmd";

class CommandHandle : public dev::DeviceHandle {
public:
    explicit CommandHandle(std::shared_ptr<DspEmulator> emu) : emu_(std::move(emu)) {}
    int ioctl(unsigned long request, void* arg) override { return emu_->command_ioctl(request, arg); }
    int poll(short events, int timeout_ms) override { return emu_->command_poll(events, timeout_ms); }

private:
    std::shared_ptr<DspEmulator> emu_;
};

class CommandDevice : public dev::DeviceEmulator {
public:
    explicit CommandDevice(std::weak_ptr<DspEmulator> emu, std::function<bool(int*)> refuse)
        : emu_(std::move(emu)), refuse_(std::move(refuse)) {}
    std::unique_ptr<dev::DeviceHandle> open(int) override {
        std::shared_ptr<DspEmulator> emu = emu_.lock();
        int err = ENODEV;
        if (!emu || refuse_(&err)) {
            errno = err;
            return nullptr;
        }
        return std::unique_ptr<dev::DeviceHandle>(new CommandHandle(emu));
    }

private:
    std::weak_ptr<DspEmulator> emu_;
    std::function<bool(int*)> refuse_;
};

} // namespace

DspEmulator::DspEmulator()
    : state_(DspState::Reset), blocks_(BLOCKS), answer_delay_ms_(0), shorten_next_(-1), drop_next_(false),
      answer_pending_(false), answer_due_ms_(0), downloaded_(0), attached_(false) {}

DspEmulator::~DspEmulator() = default;

void DspEmulator::attach() {
    std::weak_ptr<DspEmulator> self = shared_from_this();
    auto refuse = [self](int* err) {
        std::shared_ptr<DspEmulator> emu = self.lock();
        if (!emu)
            return true;
        std::lock_guard<std::mutex> lock(emu->mutex_);
        bool refused = emu->take_fault(DspRequest::Open, err);
        emu->record(DspRequest::Open, 0, 0, refused ? *err : 0);
        return refused;
    };
    dev::register_emulator(kCommandNode, std::make_shared<CommandDevice>(self, refuse));
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = true;
}

void DspEmulator::detach() {
    dev::unregister_emulator(kCommandNode);
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = false;
}

DspState DspEmulator::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void DspEmulator::set_state(DspState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

uint16_t DspEmulator::data_word(int block, int i) const {
    if (block < 0 || block >= BLOCKS || i < 0)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<uint8_t>& image = blocks_[static_cast<size_t>(block)].image;
    size_t at = 4 + 4 * static_cast<size_t>(i / 2);
    if (at >= image.size())
        return 0;
    uint8_t word[4] = {0, 0, 0, 0};
    std::memcpy(word, image.data() + at, std::min<size_t>(4, image.size() - at));
    uint32_t w;
    std::memcpy(&w, word, 4);
    return static_cast<uint16_t>(i % 2 == 0 ? w >> 16 : w & 0xFFFFU);
}

std::vector<uint8_t> DspEmulator::block_image(int block) const {
    if (block < 0 || block >= BLOCKS)
        return {};
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_[static_cast<size_t>(block)].image;
}

size_t DspEmulator::writes_of(int block) const {
    if (block < 0 || block >= BLOCKS)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_[static_cast<size_t>(block)].writes;
}

std::vector<DspLogEntry> DspEmulator::log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void DspEmulator::clear_log() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

size_t DspEmulator::count(DspRequest request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [request](const DspLogEntry& e) {
        return request == DspRequest::Any || e.request == request;
    }));
}

void DspEmulator::fail_next(DspRequest request, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.emplace_back(request, error);
}

void DspEmulator::delay_answers(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_delay_ms_ = ms < 0 ? 0 : ms;
}

void DspEmulator::shorten_next_answer(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    shorten_next_ = bytes;
}

void DspEmulator::drop_next_answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_next_ = true;
}

size_t DspEmulator::downloaded_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return downloaded_;
}

bool DspEmulator::take_fault(DspRequest request, int* error) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->first == request || (it->first == DspRequest::Any && request != DspRequest::Open)) {
            *error = it->second;
            faults_.erase(it);
            return true;
        }
    }
    return false;
}

void DspEmulator::record(DspRequest request, uint32_t length, uint32_t delivered, int error, const uint8_t* bytes,
                         size_t nbytes) {
    DspLogEntry e;
    e.request = request;
    e.time_ms = monotonic_ms();
    e.length = length;
    e.delivered = delivered;
    e.error = error;
    if (bytes && nbytes)
        e.bytes.assign(bytes, bytes + nbytes);
    log_.push_back(std::move(e));
}

int DspEmulator::refuse(DspRequest request, int error, uint32_t length, const uint8_t* bytes, size_t n) {
    record(request, length, 0, error, bytes, n);
    errno = error;
    return -1;
}

int DspEmulator::command_ioctl(unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    int err = 0;
    switch (request) {
    case oak::OAK_IOC_RESET:
        if (take_fault(DspRequest::Reset, &err))
            return refuse(DspRequest::Reset, err, 0);
        state_ = DspState::Reset;
        for (Block& b : blocks_)
            b.image.clear();
        answer_pending_ = false;
        record(DspRequest::Reset, 0, 0, 0);
        return 0;
    case oak::OAK_IOC_RESTART:
        if (take_fault(DspRequest::Restart, &err))
            return refuse(DspRequest::Restart, err, 0);
        state_ = DspState::Boot;
        record(DspRequest::Restart, 0, 0, 0);
        return 0;
    case oak::OAK_IOC_DOWNLOAD: {
        if (!arg)
            return refuse(DspRequest::Download, EFAULT, 0);
        oak::Download d;
        std::memcpy(&d, arg, sizeof d);
        if (take_fault(DspRequest::Download, &err))
            return refuse(DspRequest::Download, err, d.length);
        return do_download(reinterpret_cast<const uint8_t*>(d.image), d.length);
    }
    case oak::OAK_IOC_WRITE: {
        if (!arg)
            return refuse(DspRequest::Write, EFAULT, 0);
        oak::Transfer t;
        std::memcpy(&t, arg, sizeof t);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(t.wr_buf);
        size_t shown = bytes ? std::min<uint32_t>(t.wr_len, oak::MAX_COMMAND_BYTES) : 0;
        if (take_fault(DspRequest::Write, &err))
            return refuse(DspRequest::Write, err, t.wr_len, bytes, shown);
        if (!bytes || t.rd_flag != 0)
            return refuse(DspRequest::Write, EINVAL, t.wr_len, bytes, shown);
        return do_write(bytes, t.wr_len);
    }
    case oak::OAK_IOC_READ: {
        if (!arg)
            return refuse(DspRequest::Read, EFAULT, 0);
        oak::Transfer t;
        std::memcpy(&t, arg, sizeof t);
        if (take_fault(DspRequest::Read, &err))
            return refuse(DspRequest::Read, err, t.rd_len);
        if (!t.rd_buf || t.rd_flag != 1)
            return refuse(DspRequest::Read, EINVAL, t.rd_len);
        int n = do_read(reinterpret_cast<uint8_t*>(t.rd_buf), &t.rd_len);
        std::memcpy(arg, &t, sizeof t);
        return n;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

int DspEmulator::do_write(const uint8_t* bytes, uint32_t len) {
    size_t shown = std::min<uint32_t>(len, oak::MAX_COMMAND_BYTES);
    if (len < 4 || len > oak::MAX_COMMAND_BYTES)
        return refuse(DspRequest::Write, EINVAL, len, bytes, shown);
    uint32_t cmd;
    std::memcpy(&cmd, bytes, 4);
    bool read_request = (cmd >> 24) == 0x86U && len == 4;
    bool write_command = (cmd >> 24) == 0x06U && len == oak::cmd_bytes(cmd);
    if (!read_request && !write_command)
        return refuse(DspRequest::Write, EINVAL, len, bytes, shown);
    if (state_ != DspState::Running)
        return refuse(DspRequest::Write, EIO, len, bytes, shown);
    record(DspRequest::Write, len, 0, 0, bytes, shown);
    // The mailbox holds one answer: a new command discards one never fetched.
    answer_pending_ = false;
    Block& block = blocks_[oak::cmd_block(cmd)];
    if (write_command) {
        block.image.assign(bytes, bytes + len);
        ++block.writes;
        return 0;
    }
    if (drop_next_) {
        drop_next_ = false;
        return 0;
    }
    answer_.assign(oak::cmd_bytes(cmd), 0);
    std::memcpy(answer_.data(), &cmd, 4);
    if (block.image.size() > 4)
        std::memcpy(answer_.data() + 4, block.image.data() + 4, std::min(answer_.size(), block.image.size()) - 4);
    answer_pending_ = true;
    answer_due_ms_ = monotonic_ms() + static_cast<uint64_t>(answer_delay_ms_);
    answer_cv_.notify_all();
    return 0;
}

int DspEmulator::do_read(uint8_t* buf, uint32_t* len) {
    uint32_t delivered = 0;
    if (answer_pending_ && monotonic_ms() >= answer_due_ms_) {
        delivered = std::min<uint32_t>(*len, static_cast<uint32_t>(answer_.size()));
        if (shorten_next_ >= 0) {
            delivered = std::min<uint32_t>(delivered, static_cast<uint32_t>(shorten_next_));
            shorten_next_ = -1;
        }
        std::memcpy(buf, answer_.data(), delivered);
        answer_pending_ = false;
    }
    record(DspRequest::Read, *len, delivered, 0);
    *len = delivered;
    return static_cast<int>(delivered);
}

int DspEmulator::do_download(const uint8_t* image, uint32_t len) {
    std::string why;
    if (state_ != DspState::Boot)
        return refuse(DspRequest::Download, EBUSY, len);
    if (!image || !check_image(image, len, &why))
        return refuse(DspRequest::Download, EINVAL, len);
    state_ = DspState::Running;
    downloaded_ = len;
    record(DspRequest::Download, len, 0, 0);
    return 0;
}

int DspEmulator::command_poll(short events, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    short ready_out = events & (POLLOUT | POLLWRNORM);
    if (ready_out)
        return ready_out;
    auto readable = [this] { return answer_pending_ && monotonic_ms() >= answer_due_ms_; };
    const uint64_t deadline = timeout_ms < 0 ? UINT64_MAX : monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        if (readable())
            return events & (POLLIN | POLLRDNORM);
        uint64_t now = monotonic_ms();
        if (now >= deadline)
            return 0;
        uint64_t until = deadline;
        if (answer_pending_)
            until = std::min(until, answer_due_ms_);
        if (until == UINT64_MAX)
            answer_cv_.wait(lock);
        else
            answer_cv_.wait_for(lock, std::chrono::milliseconds(until - now));
    }
}

std::shared_ptr<DspEmulator> install_dsp_emulator() {
    if (!sim::active())
        return nullptr;
    auto emu = std::make_shared<DspEmulator>();
    emu->attach();
    return emu;
}

} // namespace dsp
} // namespace qd
