// NUVARI for C++17: a header-only face over nuvari.h.
//
//     nuvari::Unit unit(0);              // opens the unit reporting ID 0
//     unit.cycle_set(0, 100);
//     unit.counter_start(0, 1);
//     nuvari::Values v = unit.counter_read(0);
//     nuvari::FifoBlock<512> block = unit.fifo_read<512>(0);
//                                        // closed when `unit` goes out of scope
//
// A Unit owns one open unit: it opens in its constructor and closes in its
// destructor, and it can be moved but not copied. Every call is the C call
// plus a test of its status; a status other than Ok is thrown as a subclass
// of nuvari::Error that carries the code. Nothing here allocates.
//
// Threading is the library's: calls on different units may run at the same
// time, calls on one unit are serialised, and a transfer gives up after 1000 ms.
#ifndef NUVARI_HPP
#define NUVARI_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "nuvari.h"

#if defined(__GNUC__) || defined(__clang__)
#define NUVARI_HPP_COLD __attribute__((cold, noinline))
#elif defined(_MSC_VER)
#define NUVARI_HPP_COLD __declspec(noinline)
#else
#define NUVARI_HPP_COLD
#endif

namespace nuvari {

// ---- Errors ------------------------------------------------------------------

// A status other than Ok. code() is the ResultCode the library returned.
class Error : public std::exception {
public:
    explicit Error(ResultCode code) noexcept : code_(code) {}
    ResultCode code() const noexcept { return code_; }
    const char *what() const noexcept override { return Message(code_); }

    // What a code means and what to do about it; a fixed text for every value.
    static const char *Message(ResultCode code) noexcept {
        switch (code) {
        case Ok: return "NUVARI Ok (0): done";
        case IdOutOfRange: return "NUVARI IdOutOfRange (1): the device ID is not 0 to 3";
        case AlreadyOpen:
            return "NUVARI AlreadyOpen (3): the unit with this ID is open already; use that handle "
                   "or close it first";
        case TooManyDevices:
            return "NUVARI TooManyDevices (4): more than four units are connected; unplug the extra "
                   "ones";
        case OpenFailed:
            return "NUVARI OpenFailed (5): the unit answered but could not be opened; another "
                   "program may hold it, or its driver is not WinUSB";
        case DeviceNotFound:
            return "NUVARI DeviceNotFound (6): no connected unit that is not open already reports "
                   "this ID";
        case NotOpen: return "NUVARI NotOpen (7): the unit is not open";
        case ParamOutOfRange:
            return "NUVARI ParamOutOfRange (8): channel (0-2), mode (0-2), cycle (1-65536) or FIFO "
                   "count (1-512) is out of range";
        case TransferFailed:
            return "NUVARI TransferFailed (9): a transfer to or from the unit failed or timed out "
                   "after 1000 ms; the unit stays open, check its cable and retry";
        default: return "NUVARI: a status code this header does not know";
        }
    }

private:
    ResultCode code_;
};

// One class per status code, so that a program catches the ones it handles.
template <ResultCode Code>
class ErrorOf : public Error {
public:
    static constexpr ResultCode code_value = Code;
    ErrorOf() noexcept : Error(Code) {}
};

using IdOutOfRangeError = ErrorOf<IdOutOfRange>;
using AlreadyOpenError = ErrorOf<AlreadyOpen>;
using TooManyDevicesError = ErrorOf<TooManyDevices>;
using OpenFailedError = ErrorOf<OpenFailed>;
using DeviceNotFoundError = ErrorOf<DeviceNotFound>;
using NotOpenError = ErrorOf<NotOpen>;
using ParamOutOfRangeError = ErrorOf<ParamOutOfRange>;
using TransferFailedError = ErrorOf<TransferFailed>;

// Throws the class of `code` (plain Error for a code this header does not know).
[[noreturn]] NUVARI_HPP_COLD inline void Error_Throw(ResultCode code) {
    switch (code) {
    case IdOutOfRange: throw IdOutOfRangeError();
    case AlreadyOpen: throw AlreadyOpenError();
    case TooManyDevices: throw TooManyDevicesError();
    case OpenFailed: throw OpenFailedError();
    case DeviceNotFound: throw DeviceNotFoundError();
    case NotOpen: throw NotOpenError();
    case ParamOutOfRange: throw ParamOutOfRangeError();
    case TransferFailed: throw TransferFailedError();
    default: throw Error(code);
    }
}

// ---- Results -----------------------------------------------------------------

// A channel's two current values, each 0 to 65535.
struct Values {
    int32_t first;
    int32_t second;
};

// Room for up to Capacity FIFO entries: entry i is first[i], second[i] for
// i below count. The arrays are left uninitialised past count.
template <std::size_t Capacity = 512>
struct FifoBlock {
    static_assert(Capacity >= 1 && Capacity <= 512, "a FIFO read asks for 1 to 512 entries");
    std::array<int32_t, Capacity> first;
    std::array<int32_t, Capacity> second;
    std::size_t count = 0;

    std::size_t size() const noexcept { return count; }
};

// ---- Unit --------------------------------------------------------------------

class Unit {
public:
    // Opens the connected unit that reports `deviceId`; throws on failure.
    explicit Unit(int16_t deviceId) : id_(deviceId) {
        const ResultCode result = Nuvari_Device_Open(deviceId);
        if (result != Ok) {
            Error_Throw(result);
        }
    }

    ~Unit() { close(); }

    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    // The moved-from Unit holds nothing: it closes nothing and its calls throw NotOpenError.
    Unit(Unit &&other) noexcept : id_(std::exchange(other.id_, Released)) {}
    Unit &operator=(Unit &&other) noexcept {
        if (this != &other) {
            close();
            id_ = std::exchange(other.id_, Released);
        }
        return *this;
    }

    // Closes the unit now; the destructor then does nothing. Safe to repeat.
    void close() noexcept {
        if (id_ != Released) {
            Nuvari_Device_Close(std::exchange(id_, Released));
        }
    }

    bool is_open() const noexcept { return id_ != Released; }
    // The device ID; -1 once closed or moved from.
    int16_t id() const noexcept { return id_; }

    void cycle_set(uint8_t channel, int32_t cycle) const {
        Check(Nuvari_Cycle_Set(id_, channel, cycle));
    }
    // Sends the mode (0 to 2), then starts the channel.
    void counter_start(uint8_t channel, uint8_t mode) const {
        Check(Nuvari_Counter_Start(id_, channel, mode));
    }
    void counter_stop(uint8_t channel) const { Check(Nuvari_Counter_Stop(id_, channel)); }
    // The status bit, 0 or 1.
    uint8_t status_read(uint8_t channel) const {
        uint8_t status = 0;
        Check(Nuvari_Status_Read(id_, channel, &status));
        return status;
    }
    Values counter_read(uint8_t channel) const {
        Values values{0, 0};
        Check(Nuvari_Counter_Read(id_, channel, &values.first, &values.second));
        return values;
    }
    // Entries the FIFO holds, 0 to 512.
    int16_t fifo_count(uint8_t channel) const {
        int16_t count = 0;
        Check(Nuvari_Fifo_Cnt(id_, channel, &count));
        return count;
    }

    // Reads up to `count` (1 to 512) entries into the caller's arrays, which
    // have room for `count` each; returns the entries delivered. After a
    // TransferFailedError the arrays hold the entries of the chunks completed
    // before the failure, of unknown number.
    int16_t fifo_read(uint8_t channel, int16_t count, int32_t *firstValues,
                      int32_t *secondValues) const {
        Check(Nuvari_Fifo_Read(id_, channel, &count, firstValues, secondValues));
        return count;
    }

    // Reads up to `count` entries (Capacity by default) into `block`.
    template <std::size_t Capacity>
    void fifo_read(uint8_t channel, FifoBlock<Capacity> &block,
                   int16_t count = static_cast<int16_t>(Capacity)) const {
        // A count beyond the block's room would overrun it: refused like any bad count.
        if (count < 1 || static_cast<std::size_t>(count) > Capacity) {
            Error_Throw(ParamOutOfRange);
        }
        block.count = 0;
        block.count = static_cast<std::size_t>(
            fifo_read(channel, count, block.first.data(), block.second.data()));
    }

    // Reads up to Capacity entries into a block of its own.
    template <std::size_t Capacity>
    FifoBlock<Capacity> fifo_read(uint8_t channel) const {
        FifoBlock<Capacity> block;
        fifo_read(channel, block);
        return block;
    }

private:
    static constexpr int16_t Released = -1;

    // The library answers IdOutOfRange for the released ID; a closed Unit says NotOpen.
    void Check(ResultCode result) const {
        if (result != Ok) {
            Error_Throw(id_ == Released && result == IdOutOfRange ? ResultCode{NotOpen}
                                                                  : result);
        }
    }

    int16_t id_;
};

} // namespace nuvari

#undef NUVARI_HPP_COLD

#endif // NUVARI_HPP
