// NUVARI acquisition for C++17: a header-only face over nuvari_acquire.h.
//
//     nuvari::Acquisition acq;
//     acq.time_base(0.001).duration(std::chrono::seconds(5));
//     acq.add(0, 0, 1, 10);                       // unit 0 channel 0, mode 1, cycle 10
//     nuvari::Consumer consumer = acq.consumer(65536);
//     acq.start();
//     nuvari::RecordBlock<512> block;
//     while (consumer.pull(block, std::chrono::milliseconds(200))) {
//         for (const nuvari::Record &r : block) { ... }   // entries and events, in order
//     }
//                                                 // stopped and freed when `acq` goes
//
// An Acquisition owns its C handle: the destructor stops every channel it
// started and frees it, with its consumers. It can be moved, not copied. A
// Consumer is a handle into its acquisition, valid while the acquisition
// lives (close() lets it go earlier); copying it copies the handle.
//
// A status other than Ok is thrown: those of nuvari.h as the classes of
// nuvari.hpp (nuvari::DeviceNotFoundError, ...), the acquisition's own as
// nuvari::AcquireError; both derive from nuvari::Error. The destructor never
// throws; stop() returns the channels it could not stop.
#ifndef NUVARI_ACQUIRE_HPP
#define NUVARI_ACQUIRE_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "nuvari.hpp"
#include "nuvari_acquire.h"

namespace nuvari {

using Record = NuvariRecord;

enum class RecordKind : uint8_t {
    Entry = NuvariRecord_Entry,
    FifoFull = NuvariRecord_FifoFull,
    SamplesMissing = NuvariRecord_SamplesMissing,
    UnitFailed = NuvariRecord_UnitFailed,
    UnitUnplugged = NuvariRecord_UnitUnplugged,
    UnitBack = NuvariRecord_UnitBack,
    UnitLost = NuvariRecord_UnitLost,
    ChannelStarted = NuvariRecord_ChannelStarted,
    ChannelEnded = NuvariRecord_ChannelEnded,
    ChannelStopped = NuvariRecord_ChannelStopped,
    ChannelLeftRunning = NuvariRecord_ChannelLeftRunning,
    Dropped = NuvariRecord_Dropped,
    End = NuvariRecord_End
};

inline RecordKind kind_of(const Record &record) noexcept {
    return static_cast<RecordKind>(record.kind);
}
inline bool is_entry(const Record &record) noexcept {
    return record.kind == NuvariRecord_Entry;
}

// A status of the acquisition's own (AcquireRunning, AcquireEnded, ...):
// what() says "Nuvari_Acquisition_Start: AcquireEnded (21)".
class AcquireError : public Error {
public:
    AcquireError(ResultCode code, const char *function) noexcept
        : Error(code, Call{function, -1, {}}) {
        std::snprintf(text_, sizeof text_, "%s: %s (%d)", function, Nuvari_Status_Name(code),
                      static_cast<int>(code));
    }
    const char *what() const noexcept override { return text_; }

private:
    char text_[160];
};

// Throws the class of `code` for a call of the acquisition library.
[[noreturn]] inline void Acquire_Throw(ResultCode code, const char *function,
                                                       int deviceId = -1) {
    if (code >= AcquireRunning) {
        throw AcquireError(code, function);
    }
    Error_Throw(code, Call{function, deviceId, {}});
}

inline void Acquire_Check(ResultCode code, const char *function, int deviceId = -1) {
    if (code != Ok) {
        Acquire_Throw(code, function, deviceId);
    }
}

// Up to N records, filled by Consumer::pull and iterated in order.
template <std::size_t N = 512>
class RecordBlock {
public:
    static_assert(N > 0 && N <= UINT32_MAX, "a block holds 1 to 2^32-1 records");
    const Record *begin() const noexcept { return records_; }
    const Record *end() const noexcept { return records_ + count_; }
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    const Record &operator[](std::size_t i) const noexcept { return records_[i]; }

private:
    friend class Consumer;
    Record records_[N];
    uint32_t count_ = 0;
};

struct ConsumerTotals {
    uint64_t delivered; // entries pulled
    uint64_t dropped;   // entries that did not fit
};

class Consumer {
public:
    Consumer() noexcept = default;

    // Fills the block with the records waiting, waiting up to `wait` for the
    // first. False once the End record has been delivered and nothing is left.
    template <std::size_t N>
    bool pull(RecordBlock<N> &block, std::chrono::milliseconds wait) {
        const auto ms = wait.count() < 0 ? 0 : wait.count() > UINT32_MAX ? UINT32_MAX : wait.count();
        const ResultCode r = Nuvari_Consumer_Pull(handle_, block.records_, static_cast<uint32_t>(N),
                                                  &block.count_, static_cast<uint32_t>(ms));
        if (r == AcquireEnded) {
            return false;
        }
        Acquire_Check(r, "Nuvari_Consumer_Pull");
        return true;
    }

    ConsumerTotals totals() const {
        ConsumerTotals t{0, 0};
        Acquire_Check(Nuvari_Consumer_Totals_Get(handle_, &t.delivered, &t.dropped),
                      "Nuvari_Consumer_Totals_Get");
        return t;
    }

    // Detaches and frees the consumer now (every copy of this handle with it).
    void close() noexcept {
        Nuvari_Consumer_Destroy(handle_);
        handle_ = nullptr;
    }

    NuvariConsumer *handle() const noexcept { return handle_; }

private:
    friend class Acquisition;
    explicit Consumer(NuvariConsumer *handle) noexcept : handle_(handle) {}
    NuvariConsumer *handle_ = nullptr;
};

class Acquisition {
public:
    Acquisition() { Acquire_Check(Nuvari_Acquisition_Create(&handle_), "Nuvari_Acquisition_Create"); }
    ~Acquisition() { Nuvari_Acquisition_Destroy(handle_); }
    Acquisition(Acquisition &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Acquisition &operator=(Acquisition &&other) noexcept {
        if (this != &other) {
            Nuvari_Acquisition_Destroy(handle_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Acquisition(const Acquisition &) = delete;
    Acquisition &operator=(const Acquisition &) = delete;

    // The settings, before start().
    Acquisition &time_base(double secondsPerCycle) {
        Acquire_Check(Nuvari_Acquisition_TimeBase_Set(handle_, secondsPerCycle),
                      "Nuvari_Acquisition_TimeBase_Set");
        return *this;
    }
    Acquisition &poll(std::chrono::milliseconds interval) {
        Acquire_Check(Nuvari_Acquisition_Poll_Set(handle_, Ms_Of(interval)),
                      "Nuvari_Acquisition_Poll_Set");
        return *this;
    }
    Acquisition &retry(std::chrono::milliseconds interval,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
        Acquire_Check(Nuvari_Acquisition_Retry_Set(handle_, Ms_Of(interval), Ms_Of(limit)),
                      "Nuvari_Acquisition_Retry_Set");
        return *this;
    }
    Acquisition &duration(std::chrono::milliseconds length) {
        Acquire_Check(Nuvari_Acquisition_Duration_Set(handle_, Ms_Of(length)),
                      "Nuvari_Acquisition_Duration_Set");
        return *this;
    }

    // A channel, before or while it runs; arguments checked before they are narrowed.
    Acquisition &add(int deviceId, int channel, int mode, int cycle = NUVARI_CYCLE_MIN) {
        const Call call{"Nuvari_Acquisition_Channel_Add", deviceId, {}};
        const auto c = Argument_Narrow<uint8_t>(call, "channel", channel, 0, 255);
        const auto m = Argument_Narrow<uint8_t>(call, "mode", mode, 0, 255);
        Acquire_Check(Nuvari_Acquisition_Channel_Add(handle_, Id_Of(call, deviceId), c, m, cycle),
                      call.function, deviceId);
        return *this;
    }
    Acquisition &remove(int deviceId, int channel) {
        const Call call{"Nuvari_Acquisition_Channel_Remove", deviceId, {}};
        const auto c = Argument_Narrow<uint8_t>(call, "channel", channel, 0, 255);
        Acquire_Check(Nuvari_Acquisition_Channel_Remove(handle_, Id_Of(call, deviceId), c),
                      call.function, deviceId);
        return *this;
    }

    void start() { Acquire_Check(Nuvari_Acquisition_Start(handle_), "Nuvari_Acquisition_Start"); }

    // Ends it now; the channels it could not stop (0 when all stopped).
    int stop() {
        int32_t left = 0;
        Acquire_Check(Nuvari_Acquisition_Stop(handle_, &left), "Nuvari_Acquisition_Stop");
        return left;
    }

    Consumer consumer(uint32_t capacity) {
        NuvariConsumer *c = nullptr;
        Acquire_Check(Nuvari_Consumer_Create(handle_, capacity, &c), "Nuvari_Consumer_Create");
        return Consumer(c);
    }

    NuvariAcquisition *handle() const noexcept { return handle_; }

private:
    static uint32_t Ms_Of(std::chrono::milliseconds ms) {
        if (ms.count() < 0 || ms.count() > UINT32_MAX) {
            throw ParamOutOfRangeError(Call{"", -1, {}}, "a time out of range 0 to 2^32-1 ms");
        }
        return static_cast<uint32_t>(ms.count());
    }
    static int16_t Id_Of(const Call &call, int deviceId) {
        return Argument_Narrow<int16_t>(call, "device ID", deviceId, INT16_MIN, INT16_MAX);
    }

    NuvariAcquisition *handle_ = nullptr;
};

} // namespace nuvari

#endif
