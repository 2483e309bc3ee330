// NUVARI for C++17: a header-only face over nuvari.h.
//
//     nuvari::Unit unit(0);              // opens the unit reporting ID 0
//     unit.cycle_set(0, 100);
//     unit.counter_start(0, 1);
//     nuvari::Values v = unit.counter_read(0);
//     nuvari::FifoBlock<512> block;
//     unit.fifo_read(0, block);
//     for (nuvari::Entry e : block) { ... }  // e.first, e.second
//                                        // closed when `unit` goes out of scope
//
// A Unit owns one open unit: it opens in its constructor and closes in its
// destructor, and it can be moved but not copied. Arguments are plain ints,
// checked against the ranges of nuvari.h before they are narrowed to the C
// types, so a value that would wrap around is refused, not sent. A status
// other than Ok is thrown as a subclass of nuvari::Error that carries the code;
// what() names the call, the unit and the arguments. Nothing here allocates.
//
// Threading is the library's: calls on different units may run at the same
// time, calls on one unit are serialised, and a transfer gives up after
// NUVARI_TRANSFER_TIMEOUT_MS.
#ifndef NUVARI_HPP
#define NUVARI_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "nuvari.h"
#include "nuvari_status.h"

#if defined(__GNUC__) || defined(__clang__)
#define NUVARI_HPP_COLD __attribute__((cold, noinline))
#elif defined(_MSC_VER)
#define NUVARI_HPP_COLD __declspec(noinline)
#else
#define NUVARI_HPP_COLD
#endif

namespace nuvari {

// ---- Errors ------------------------------------------------------------------

// One argument of a call, for messages: "channel 3".
struct Argument {
    const char *name;
    long value;
};

// A call as the caller made it: the C function, the device ID, the arguments.
struct Call {
    const char *function;
    int deviceId;
    std::initializer_list<Argument> arguments;
};

// A status other than Ok. code() is the ResultCode the library returned (or
// ParamOutOfRange for an argument refused here before the call); what() says
// "Nuvari_Counter_Start(unit 0, channel 3, mode 1): ParamOutOfRange (8): ..."
class Error : public std::exception {
public:
    // `detail`, if given, replaces the status's general text (it names the argument at fault).
    Error(ResultCode code, const Call &call, const char *detail = nullptr) noexcept
        : code_(code), function_(call.function), deviceId_(call.deviceId) {
        Text_Write(call, detail);
    }
    // A code with no call: the general text alone.
    explicit Error(ResultCode code) noexcept : Error(code, Call{"", -1, {}}) {}

    ResultCode code() const noexcept { return code_; }
    // The C function that failed, e.g. "Nuvari_Cycle_Set"; empty if none was named.
    const char *function() const noexcept { return function_; }
    // The device ID of the call; -1 for a closed or moved-from Unit.
    int device_id() const noexcept { return deviceId_; }
    const char *what() const noexcept override { return text_; }

private:
    NUVARI_HPP_COLD void Text_Write(const Call &call, const char *detail) noexcept {
        std::size_t used = 0;
        auto add = [this, &used](const char *text) {
            if (used < sizeof text_) {
                const int n = std::snprintf(text_ + used, sizeof text_ - used, "%s", text);
                used += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
        };
        char part[160];
        if (call.function[0] != '\0') {
            add(call.function);
            add("(");
            std::snprintf(part, sizeof part, "unit %d", call.deviceId);
            add(part);
            for (const Argument &argument : call.arguments) {
                std::snprintf(part, sizeof part, ", %s %ld", argument.name, argument.value);
                add(part);
            }
            add("): ");
        }
        const NuvariStatusText *text = Nuvari_StatusText_Get(code_);
        if (text == nullptr) {
            std::snprintf(part, sizeof part, "status %d, which this header does not know",
                          static_cast<int>(code_));
            add(part);
            return;
        }
        std::snprintf(part, sizeof part, "%s (%d): ", text->name, static_cast<int>(code_));
        add(part);
        if (detail != nullptr) {
            add(detail);
            return;
        }
        add(Nuvari_StatusText_Fill(part, sizeof part, text->meaning, call.deviceId));
        if (text->remedy[0] != '\0') {
            add("; ");
            add(text->remedy);
        }
    }

    ResultCode code_;
    const char *function_;
    int deviceId_;
    char text_[384];
};

// One class per status code, so that a program catches the ones it handles.
template <ResultCode Code>
class ErrorOf : public Error {
public:
    static constexpr ResultCode code_value = Code;
    explicit ErrorOf(const Call &call, const char *detail = nullptr) noexcept
        : Error(Code, call, detail) {}
};

// A failed transfer. After a failed FIFO read, delivered() entries (0 to the
// count asked for) are in the caller's arrays or block: those that arrived
// before the failure. 0 for every other call.
template <>
class ErrorOf<TransferFailed> : public Error {
public:
    static constexpr ResultCode code_value = TransferFailed;
    explicit ErrorOf(const Call &call, int delivered = 0) noexcept
        : Error(TransferFailed, call), delivered_(delivered) {}
    int delivered() const noexcept { return delivered_; }

private:
    int delivered_;
};

using IdOutOfRangeError = ErrorOf<IdOutOfRange>;
using AlreadyOpenError = ErrorOf<AlreadyOpen>;
using TooManyDevicesError = ErrorOf<TooManyDevices>;
using OpenFailedError = ErrorOf<OpenFailed>;
using DeviceNotFoundError = ErrorOf<DeviceNotFound>;
using NotOpenError = ErrorOf<NotOpen>;
using ParamOutOfRangeError = ErrorOf<ParamOutOfRange>;
using TransferFailedError = ErrorOf<TransferFailed>;

// Throws the class of `code` for `call` (plain Error for a code this header does not know).
[[noreturn]] NUVARI_HPP_COLD inline void Error_Throw(ResultCode code,
                                                     const Call &call = {"", -1, {}}) {
    switch (code) {
    case IdOutOfRange: throw IdOutOfRangeError(call);
    case AlreadyOpen: throw AlreadyOpenError(call);
    case TooManyDevices: throw TooManyDevicesError(call);
    case OpenFailed: throw OpenFailedError(call);
    case DeviceNotFound: throw DeviceNotFoundError(call);
    case NotOpen: throw NotOpenError(call);
    case ParamOutOfRange: throw ParamOutOfRangeError(call);
    case TransferFailed: throw TransferFailedError(call);
    default: throw Error(code, call);
    }
}

// `value` as the C type, or ParamOutOfRangeError naming it when it lies
// outside low..high ("channel 3 is out of range 0 to 2").
template <typename T>
T Argument_Narrow(const Call &call, const char *name, int value, int low, int high) {
    if (value < low || value > high) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "%s %d is out of range %d to %d", name, value, low,
                      high);
        throw ParamOutOfRangeError(call, detail);
    }
    return static_cast<T>(value);
}

// ---- Results -----------------------------------------------------------------

// A channel's two current values, each 0 to 65535.
struct Values {
    int32_t first;
    int32_t second;
};

// One FIFO entry: its two values, each 0 to 65535.
struct Entry {
    int32_t first;
    int32_t second;
};

// Room for up to Capacity FIFO entries: entry i is first[i], second[i] for
// i below size(); a range-for visits those entries as Entry values. The
// arrays are left uninitialised past size().
template <std::size_t Capacity = NUVARI_FIFO_READ_MAX>
struct FifoBlock {
    static_assert(Capacity >= 1 && Capacity <= NUVARI_FIFO_READ_MAX,
                  "a FIFO read asks for 1 to NUVARI_FIFO_READ_MAX entries");
    std::array<int32_t, Capacity> first;
    std::array<int32_t, Capacity> second;
    std::size_t count = 0;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Entry;

        const_iterator() noexcept = default;
        const_iterator(const FifoBlock *block, std::size_t index) noexcept
            : block_(block), index_(index) {}
        Entry operator*() const noexcept { return {block_->first[index_], block_->second[index_]}; }
        const_iterator &operator++() noexcept {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator &other) const noexcept {
            return block_ == other.block_ && index_ == other.index_;
        }
        bool operator!=(const const_iterator &other) const noexcept { return !(*this == other); }

    private:
        const FifoBlock *block_ = nullptr;
        std::size_t index_ = 0;
    };

    std::size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }
    Entry operator[](std::size_t i) const noexcept { return {first[i], second[i]}; }
    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, count); }
};

// ---- Unit --------------------------------------------------------------------

class Unit {
public:
    // Opens the connected unit that reports `deviceId` (0 to NUVARI_DEVICE_ID_MAX);
    // throws on failure.
    explicit Unit(int deviceId) : id_(Released) {
        const Call call{"Nuvari_Device_Open", deviceId, {}};
        if (deviceId < 0 || deviceId > NUVARI_DEVICE_ID_MAX) {
            throw IdOutOfRangeError(call);
        }
        const int16_t id = static_cast<int16_t>(deviceId);
        const ResultCode result = Nuvari_Device_Open(id);
        if (result != Ok) {
            Error_Throw(result, call);
        }
        id_ = id;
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

    // Sets the cycle, NUVARI_CYCLE_MIN to NUVARI_CYCLE_MAX.
    void cycle_set(int channel, int cycle) const {
        const Call call{"Nuvari_Cycle_Set", id_, {{"channel", channel}, {"cycle", cycle}}};
        const uint8_t c = Channel_Narrow(call, channel);
        Check(call, Nuvari_Cycle_Set(id_, c,
                                     Argument_Narrow<int32_t>(call, "cycle", cycle,
                                                              NUVARI_CYCLE_MIN, NUVARI_CYCLE_MAX)));
    }
    // Sends the mode (0 to NUVARI_MODE_MAX), then starts the channel.
    void counter_start(int channel, int mode) const {
        const Call call{"Nuvari_Counter_Start", id_, {{"channel", channel}, {"mode", mode}}};
        const uint8_t c = Channel_Narrow(call, channel);
        Check(call, Nuvari_Counter_Start(
                        id_, c, Argument_Narrow<uint8_t>(call, "mode", mode, 0, NUVARI_MODE_MAX)));
    }
    void counter_stop(int channel) const {
        const Call call{"Nuvari_Counter_Stop", id_, {{"channel", channel}}};
        Check(call, Nuvari_Counter_Stop(id_, Channel_Narrow(call, channel)));
    }
    // The status bit.
    bool status_read(int channel) const {
        const Call call{"Nuvari_Status_Read", id_, {{"channel", channel}}};
        uint8_t status = 0;
        Check(call, Nuvari_Status_Read(id_, Channel_Narrow(call, channel), &status));
        return status != 0;
    }
    Values counter_read(int channel) const {
        const Call call{"Nuvari_Counter_Read", id_, {{"channel", channel}}};
        Values values{0, 0};
        Check(call, Nuvari_Counter_Read(id_, Channel_Narrow(call, channel), &values.first,
                                        &values.second));
        return values;
    }
    // Entries the FIFO holds, 0 to NUVARI_FIFO_READ_MAX.
    int fifo_count(int channel) const {
        const Call call{"Nuvari_Fifo_Cnt", id_, {{"channel", channel}}};
        int16_t count = 0;
        Check(call, Nuvari_Fifo_Cnt(id_, Channel_Narrow(call, channel), &count));
        return count;
    }

    // Reads up to `count` (1 to NUVARI_FIFO_READ_MAX) entries into the
    // caller's arrays, which have room for `count` each; returns the entries
    // delivered. A TransferFailedError's delivered() says how many entries
    // arrived before the failure; they are in the arrays.
    int fifo_read(int channel, int count, int32_t *firstValues, int32_t *secondValues) const {
        const Call call{"Nuvari_Fifo_Read", id_, {{"channel", channel}, {"count", count}}};
        const uint8_t c = Channel_Narrow(call, channel);
        const int16_t asked =
            Argument_Narrow<int16_t>(call, "count", count, 1, NUVARI_FIFO_READ_MAX);
        int16_t delivered = asked;
        const ResultCode result = Nuvari_Fifo_Read(id_, c, &delivered, firstValues, secondValues);
        if (result == TransferFailed) {
            // A failed count query leaves the count as asked with nothing stored;
            // a failed chunk stores fewer than asked and says how many.
            throw TransferFailedError(call, delivered < asked ? delivered : 0);
        }
        Check(call, result);
        return delivered;
    }

    // Reads up to `count` entries (Capacity by default) into `block`. After a
    // TransferFailedError the block holds the entries that arrived.
    template <std::size_t Capacity>
    void fifo_read(int channel, FifoBlock<Capacity> &block,
                   int count = static_cast<int>(Capacity)) const {
        // A count beyond the block's room would overrun it: refused like any bad count.
        const Call call{"Nuvari_Fifo_Read", id_, {{"channel", channel}, {"count", count}}};
        Channel_Narrow(call, channel);
        Argument_Narrow<int16_t>(call, "count", count, 1, static_cast<int>(Capacity));
        try {
            block.count = static_cast<std::size_t>(
                fifo_read(channel, count, block.first.data(), block.second.data()));
        } catch (const TransferFailedError &e) {
            block.count = static_cast<std::size_t>(e.delivered());
            throw;
        }
    }

    // Reads up to Capacity entries into a block of its own.
    template <std::size_t Capacity>
    FifoBlock<Capacity> fifo_read(int channel) const {
        FifoBlock<Capacity> block;
        fifo_read(channel, block);
        return block;
    }

private:
    static constexpr int16_t Released = -1;

    // A closed Unit has no ID to pass on: NotOpen before any argument is looked at,
    // as the library's own order (ID, arguments, open) has it for the released ID.
    uint8_t Channel_Narrow(const Call &call, int channel) const {
        if (id_ == Released) {
            throw NotOpenError(call, "this Unit is closed or was moved from");
        }
        return Argument_Narrow<uint8_t>(call, "channel", channel, 0, NUVARI_CHANNEL_MAX);
    }

    static void Check(const Call &call, ResultCode result) {
        if (result != Ok) {
            Error_Throw(result, call);
        }
    }

    int16_t id_;
};

} // namespace nuvari

#undef NUVARI_HPP_COLD

#endif // NUVARI_HPP
