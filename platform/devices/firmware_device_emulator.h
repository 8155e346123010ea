// Simulated firmware device "/dev/fwu".
//
// The program writes a whole firmware package to the device, in order, then
// commits it with fsync and closes it. The device stages what is written and
// checks the package on the commit before it "flashes" it:
//
//   offset 0        4 bytes   magic "TVB2"
//   offset 4        4 bytes   payload length L, big-endian
//   offset 8        L bytes   payload (the image)
//   offset 8 + L   32 bytes   SHA-256 digest of every byte before it
//
// A write beyond the capacity fails with ENOSPC; a commit of anything else than
// such a package (short, long, a wrong digest) fails with EBADMSG. An accepted
// image is written to the image file (in simulation "/var/lib/qd7/firmware.img"
// below the root). Closing without a commit drops what was staged.
#pragma once

#include "sim/device_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qd {
namespace devices {

// The package of a payload: magic, length, payload, digest.
std::vector<uint8_t> make_firmware_package(const std::vector<uint8_t>& payload);
// Whether the bytes are one whole package with a right digest; the payload then.
bool check_firmware_package(const std::vector<uint8_t>& package, std::vector<uint8_t>* payload);

class FirmwareDeviceEmulator : public dev::DeviceEmulator,
                               public std::enable_shared_from_this<FirmwareDeviceEmulator> {
public:
    static constexpr size_t kDefaultCapacity = 16 * 1024 * 1024;

    explicit FirmwareDeviceEmulator(std::string image_path, size_t capacity = kDefaultCapacity);

    // One open at a time (EBUSY otherwise); a read-only open is refused (EACCES).
    std::unique_ptr<dev::DeviceHandle> open(int flags) override;

    size_t capacity() const { return capacity_; }
    const std::string& image_path() const { return image_path_; }

    // The next open fails with error (0: no fault).
    void fail_open_with(int error);

    // What the device saw: opens, whether it is open now, the bytes staged by the
    // current or last open, the commits asked for and those that flashed an image.
    int opens() const;
    bool is_open() const;
    std::vector<uint8_t> received() const;
    int commits() const;
    int images_flashed() const;

private:
    class Handle;
    friend class Handle;

    ssize_t stage(const void* data, size_t length);
    int commit();
    void closed();

    const std::string image_path_;
    const size_t capacity_;
    mutable std::mutex mutex_;
    int open_error_ = 0;
    int opens_ = 0;
    bool open_ = false;
    std::vector<uint8_t> staged_;
    int commits_ = 0;
    int flashed_ = 0;
};

// Registers an emulator for "/dev/fwu" whose image goes to the simulation root's
// "/var/lib/qd7/firmware.img". Without a simulation root it does nothing (null).
std::shared_ptr<FirmwareDeviceEmulator> install_firmware_device_emulator();

} // namespace devices
} // namespace qd
