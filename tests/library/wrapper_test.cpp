// The C++ face (nuvari.hpp): a Unit closes exactly once however it is moved,
// each status arrives as its own exception class, and FIFO reads fill the
// storage they are given and no more.
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "nuvari.hpp"
#include "support/simulated_fixture.h"

namespace {

// Exercises the C++ layer over the C functions: constructing a nuvari::Unit opens a simulated
// unit, its methods run commands, and a status other than Ok comes back as an exception. Thrown
// turns such an exception back into its code while checking its class, so tests can compare plain
// codes. Closing is judged from the simulator's call log and its ledger of live handles. Simulated
// units have to be added before a Unit is constructed, and the log is cleared after construction
// wherever calls are counted, since opening makes calls of its own. The FIFO tests start from a
// shared preloaded sequence.
class Wrapper : public SimTest {};

// The pointer form of dynamic_cast yields null on a mismatch, so a wrong class gives false instead
// of throwing std::bad_cast. Each instantiation is a plain function that can be stored in a case
// table.
template <typename E>
bool Is(const nuvari::Error &e) {
    return dynamic_cast<const E *>(&e) != nullptr;
}

// The status `action` threw, checked to arrive as its own class; Ok if nothing was thrown.
ResultCode Thrown(const std::function<void()> &action, bool (*isClass)(const nuvari::Error &)) {
    // Exceptions that do not derive from nuvari::Error pass through and fail the calling test.
    try {
        action();
    } catch (const nuvari::Error &e) {
        EXPECT_TRUE(isClass(e)) << e.what();
        return e.code();
    }
    return Ok;
}

TEST_F(Wrapper, MovesCloseTheUnitExactlyOnce) {
    AddUnit(0);
    AddUnit(1);
    {
        nuvari::Unit a(0);
        nuvari::Unit b(std::move(a));
        EXPECT_FALSE(a.is_open());
        EXPECT_EQ(a.id(), -1);
        a.close(); // a moved-from Unit holds nothing to close

        nuvari::Unit c(1);
        // Opening c also freed the handle used to ask the unit its ID; clearing here leaves the
        // assignment's own calls to be counted.
        Sim_Log_Clear();
        c = std::move(b); // c's own unit 1 is closed here, unit 0 moves on
        EXPECT_EQ(CallCount(SimCall_WinUsb_Free), 1u);
        EXPECT_EQ(c.id(), 0);
        // The second name makes source and target the same object. An assignment that closed its
        // target before taking over the source would lose unit 0 here.
        nuvari::Unit &same = c;
        c = std::move(same); // a self-move keeps the unit
        EXPECT_TRUE(c.is_open());
        EXPECT_EQ(c.status_read(0), 0);
        EXPECT_EQ(Thrown([&] { b.counter_stop(0); }, Is<nuvari::NotOpenError>), NotOpen)
            << "a moved-from Unit sends nothing";
        // Has to be the last statement of the scope, so that the log then holds just what the
        // destructors do.
        Sim_Log_Clear();
    }
    EXPECT_EQ(CallCount(SimCall_WinUsb_Free), 1u) << "only c closes at the end of the scope";
    // The log does not show CloseHandle in every setup, so it is counted only where Observed says
    // it can be seen.
    if (Observed(SimCall_CloseHandle)) {
        EXPECT_EQ(CallCount(SimCall_CloseHandle), 1u);
    }
    EXPECT_EQ(Sim_Ledger_Live(SimResource_UsbHandle), 0u);
    // Both IDs are free again.
    nuvari::Unit again0(0);
    nuvari::Unit again1(1);
}

TEST_F(Wrapper, CloseIsEarlyAndFinal) {
    AddUnit(2);
    nuvari::Unit unit(2);
    unit.close();
    // The second call finds nothing open and must return quietly; an exception from it would end
    // the test.
    unit.close();
    EXPECT_EQ(Sim_Ledger_Live(SimResource_UsbHandle), 0u);
    EXPECT_EQ(Thrown([&] { unit.counter_read(0); }, Is<nuvari::NotOpenError>), NotOpen);
    nuvari::Unit reopened(2); // the ID is free: the destructor of `unit` will not close it
}

struct StatusCase {
    const char *what;
    // Runs after the simulator reset of its own case. Units added or faults armed while the table
    // is being built would be wiped by that reset.
    std::function<void()> setup;
    std::function<void()> action;
    ResultCode code;
    // May be null where nothing is thrown, because Thrown calls it only from its catch block.
    bool (*isClass)(const nuvari::Error &);
};

TEST_F(Wrapper, EachStatusIsThrownAsItsOwnClass) {
    const StatusCase cases[] = {
        {"ID 4", [] { AddUnit(0); }, [] { nuvari::Unit u(4); }, IdOutOfRange,
         Is<nuvari::IdOutOfRangeError>},
        {"opened twice", [] { AddUnit(0); }, [] { nuvari::Unit u(0), v(0); }, AlreadyOpen,
         Is<nuvari::AlreadyOpenError>},
        {"five units", [] { for (uint8_t i = 0; i < 5; ++i) AddUnit(i); },
         [] { nuvari::Unit u(0); }, TooManyDevices, Is<nuvari::TooManyDevicesError>},
        {"second WinUSB initialisation fails", [] {
             AddUnit(0);
             // The first initialization belongs to the ID query and the second to the handle meant
             // to stay open. Failing the second hits a unit that has already matched, hence
             // OpenFailed.
             Sim_Fault_Fail(SimCall_WinUsb_Initialize, 2, ERROR_GEN_FAILURE);
         },
         [] { nuvari::Unit u(0); }, OpenFailed, Is<nuvari::OpenFailedError>},
        {"no unit", [] {}, [] { nuvari::Unit u(0); }, DeviceNotFound,
         Is<nuvari::DeviceNotFoundError>},
        {"channel 3", [] { AddUnit(0); }, [] { nuvari::Unit(0).counter_stop(3); },
         ParamOutOfRange, Is<nuvari::ParamOutOfRangeError>},
        {"cycle 0", [] { AddUnit(0); }, [] { nuvari::Unit(0).cycle_set(0, 0); },
         ParamOutOfRange, Is<nuvari::ParamOutOfRangeError>},
        {"unit falls silent", [] { AddUnit(0); },
         [] {
             nuvari::Unit u(0);
             // Silenced only once the Unit exists: a unit silent from the start would not answer
             // the ID query, and the constructor would throw instead of fifo_count.
             Sim_Unit_Silent_Set(0, 1);
             u.fifo_count(1);
         },
         TransferFailed, Is<nuvari::TransferFailedError>},
        {"all well", [] { AddUnit(3); }, [] { nuvari::Unit(3).counter_start(2, 2); }, Ok,
         nullptr},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sim_Reset();
        c.setup();
        EXPECT_EQ(Thrown(c.action, c.isClass), c.code);
        // By now the action has returned or been unwound, so its Units are destroyed. In the case
        // opened twice, u is closed when the constructor of v throws.
        EXPECT_EQ(Sim_Ledger_Live(SimResource_FileHandle), 0u) << "every Unit closed";
    }
}

TEST_F(Wrapper, ErrorsCarryTheirCodeAndAMessage) {
    const ResultCode codes[] = {IdOutOfRange, AlreadyOpen, TooManyDevices, OpenFailed,
                                DeviceNotFound, NotOpen, ParamOutOfRange, TransferFailed};
    for (ResultCode code : codes) {
        try {
            // Called directly with a made-up context of function name, device ID and named
            // arguments, so no unit is needed to produce each code.
            nuvari::Error_Throw(code, {"Nuvari_Counter_Stop", 2, {{"channel", 1}}});
        } catch (const nuvari::Error &e) {
            EXPECT_EQ(e.code(), code);
            EXPECT_STREQ(e.function(), "Nuvari_Counter_Stop");
            EXPECT_EQ(e.device_id(), 2);
            const std::string what = e.what();
            // For NotOpen the head starts "Nuvari_Counter_Stop(unit 2, channel 1): NotOpen (".
            // Only this head is compared, which leaves the explanation after it free to be
            // reworded.
            const std::string head = std::string("Nuvari_Counter_Stop(unit 2, channel 1): ") +
                                     Nuvari_StatusText_Get(code)->name + " (" +
                                     std::to_string(code) + "): ";
            EXPECT_EQ(what.substr(0, head.size()), head);
            EXPECT_EQ(what.find("{id}"), std::string::npos) << what;
        }
    }
    // Constructed directly from a code without a known status; the message must then stand on the
    // number alone.
    const nuvari::Error unknown(42);
    EXPECT_EQ(unknown.code(), 42);
    EXPECT_STREQ(unknown.what(), "status 42, which this header does not know");
}

// The shared table's texts get the ID wherever "{id}" stands, and are cut
// short, always terminated, in a buffer too small.
TEST(StatusText, FillPutsInTheIdAndStaysInItsBuffer) {
    struct Case {
        const char *text;
        int id;
        // The size told to Fill, terminator included, which may be less than the real array. With
        // 9, "unit 12345" is cut to the eight characters "unit 123" plus the terminator; with 1
        // there is room for the terminator alone.
        size_t size;
        const char *filled;
    } cases[] = {
        {"unit {id} is not open", 3, 64, "unit 3 is not open"},
        {"{id}/{id}", -2147483647 - 1, 64, "-2147483648/-2147483648"},
        {"unit {id}", 0, 64, "unit 0"},
        {"unit {id}", 12345, 9, "unit 123"},
        {"{i}d {id", 5, 64, "{i}d {id"},
        {"abc", 1, 1, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        // Gives the bytes past the stated size a known value, so that a write beyond it shows up.
        std::memset(out, 'x', sizeof out);
        EXPECT_STREQ(Nuvari_StatusText_Fill(out, c.size, c.text, c.id), c.filled) << c.text;
        // For size 9 this looks at out[9], the first byte past the buffer. A size of 64 leaves no
        // such byte inside the array, so out[0] is compared with itself and the check has no
        // effect.
        EXPECT_EQ(out[c.size < sizeof out ? c.size : 0], c.size < sizeof out ? 'x' : out[0])
            << "nothing written past the buffer";
    }
    EXPECT_EQ(Nuvari_StatusText_Get(2), nullptr) << "there is no status 2";
    EXPECT_STREQ(Nuvari_StatusText_Get(TransferFailed)->name, "TransferFailed");
}

// Plain ints are checked before they are narrowed to the C types: a value that
// would wrap around to a valid one is refused, names itself, and sends nothing.
TEST_F(Wrapper, ArgumentsOutOfRangeAreRefusedBeforeNarrowing) {
    AddUnit(0);
    nuvari::Unit unit(0);
    // Four entries match the narrowed count used below: 65540 is 65536 + 4 and would become 4 in
    // 16 bits.
    int32_t first[4];
    int32_t second[4];
    struct Case {
        std::function<void()> call;
        const char *what;
    };
    // 256 and 257 would turn into 0 and 1 in eight bits, both in range. The messages have to quote
    // the number as the caller passed it, list the arguments in order and name the one that is out
    // of range.
    const Case cases[] = {
        {[&] { unit.counter_stop(256); },
         "Nuvari_Counter_Stop(unit 0, channel 256): ParamOutOfRange (8): channel 256 is out of "
         "range 0 to 2"},
        {[&] { unit.counter_start(0, 257); },
         "Nuvari_Counter_Start(unit 0, channel 0, mode 257): ParamOutOfRange (8): mode 257 is out "
         "of range 0 to 2"},
        {[&] { unit.counter_start(-1, 1); },
         "Nuvari_Counter_Start(unit 0, channel -1, mode 1): ParamOutOfRange (8): channel -1 is out "
         "of range 0 to 2"},
        {[&] { unit.cycle_set(1, 65537); },
         "Nuvari_Cycle_Set(unit 0, channel 1, cycle 65537): ParamOutOfRange (8): cycle 65537 is "
         "out of range 1 to 65536"},
        {[&] { unit.status_read(3); },
         "Nuvari_Status_Read(unit 0, channel 3): ParamOutOfRange (8): channel 3 is out of range 0 "
         "to 2"},
        {[&] { unit.fifo_read(0, 65536 + 4, first, second); },
         "Nuvari_Fifo_Read(unit 0, channel 0, count 65540): ParamOutOfRange (8): count 65540 is "
         "out of range 1 to 512"},
    };
    // Removes the traffic of opening the unit, so the log size below counts the refused calls
    // alone.
    Sim_Log_Clear();
    for (const Case &c : cases) {
        try {
            c.call();
            // Reached only when the call returned normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.what;
        } catch (const nuvari::ParamOutOfRangeError &e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
    EXPECT_EQ(Log().size(), 0u) << "nothing sent";
    try {
        nuvari::Unit other(65536); // would be ID 0 as an int16_t
        ADD_FAILURE() << "opened";
    } catch (const nuvari::IdOutOfRangeError &e) {
        EXPECT_STREQ(e.what(), "Nuvari_Device_Open(unit 65536): IdOutOfRange (1): device ID 65536 "
                               "is out of range: units have IDs 0 to 3; pass the ID the unit "
                               "reports");
    }
}

TEST_F(Wrapper, StatusIsABoolThatPrintsAsADigit) {
    AddUnit(0);
    nuvari::Unit unit(0);
    unit.counter_start(1, 0);
    const auto status = unit.status_read(1);
    // `status` is declared const, so the deduced type is const bool.
    static_assert(std::is_same<decltype(status), const bool>::value, "status is a bool");
    std::ostringstream printed;
    // Channel 1 was started and channel 0 was not, which gives "1" then "0". A uint8_t would go
    // into the stream as a character, not as a digit.
    printed << unit.status_read(1) << unit.status_read(0);
    EXPECT_EQ(printed.str(), "10");
}

TEST_F(Wrapper, OperationsReachTheirChannel) {
    // The simulator functions take this unit index, while the Unit is opened by the device ID 1;
    // the two numbers are not interchangeable.
    const int32_t sim = AddUnit(1);
    nuvari::Unit unit(1);
    unit.cycle_set(2, 65536);
    unit.counter_start(2, 2);
    SimChannelState state{};
    // Fatal on failure, since the state would otherwise be compared without having been filled.
    ASSERT_TRUE(Sim_Channel_Get(sim, 2, &state));
    // The largest cycle travels as 0xFFFF and has to be 65536 again on the unit's side.
    EXPECT_EQ(state.cycle, 65536u);
    EXPECT_EQ(state.mode, 2);
    EXPECT_EQ(unit.status_read(2), 1);
    unit.counter_stop(2);
    EXPECT_EQ(unit.status_read(2), 0);
    Sim_Channel_Values_Set(sim, 1, 65535, 7);
    const nuvari::Values values = unit.counter_read(1);
    EXPECT_EQ(values.first, 65535);
    EXPECT_EQ(values.second, 7);
    Sim_Fifo_Push(sim, 0, 1, 2);
    EXPECT_EQ(unit.fifo_count(0), 1);
}

// Fixture with 600 entries waiting on channel 1, more than the 512 that one read may ask for, so a
// full read leaves 88 behind.
class WrapperFifo : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        sim_ = AddUnit(0);
        // Entry i is the pair (i, 65535 - i). Each value tells its position and the two halves
        // differ, so lost, repeated or swapped entries are noticed.
        for (uint16_t i = 0; i < 600; ++i) {
            Sim_Fifo_Push(sim_, 1, i, static_cast<uint16_t>(65535 - i));
        }
    }

    // Entries first..first+n-1 of the pushed sequence are in the arrays.
    template <size_t N>
    static void ExpectEntries(const nuvari::FifoBlock<N> &block, size_t n, uint16_t first) {
        // Stops before the loop if the size is wrong, so the loop does not compare entries the
        // read did not deliver. The fatal failure leaves this helper only; the calling test goes
        // on.
        ASSERT_EQ(block.size(), n);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(block.first[i], first + static_cast<int32_t>(i)) << i;
            ASSERT_EQ(block.second[i], 65535 - first - static_cast<int32_t>(i)) << i;
        }
    }

    int32_t sim_ = -1;
};

TEST_F(WrapperFifo, ReadsAsManyAsAskedAndAvailable) {
    nuvari::Unit unit(0);
    // Reads take entries off the FIFO, so each expected start follows from the reads before it: 0
    // to 511 here, then 512 to 514, then 515 to 522, which leaves 523 to 599.
    const nuvari::FifoBlock<512> all = unit.fifo_read<512>(1);
    ExpectEntries(all, 512, 0);

    nuvari::FifoBlock<8> small;
    unit.fifo_read(1, small, 3);
    ExpectEntries(small, 3, 512);
    // Without a count the block's full capacity is asked for. The reused block is filled from its
    // start again, and its size goes from 3 to 8.
    unit.fifo_read(1, small);
    ExpectEntries(small, 8, 515);

    int32_t first[512];
    int32_t second[512];
    // 77 entries are left, and the return value is the only sign of how much of the arrays was
    // filled.
    EXPECT_EQ(unit.fifo_read(1, 512, first, second), 600 - 523) << "the rest, fewer than asked";
    EXPECT_EQ(first[0], 523);
    EXPECT_EQ(unit.fifo_read(1, 512, first, second), 0) << "empty";
}

TEST_F(WrapperFifo, ACountBeyondTheBlockIsRefusedBeforeAnythingIsSent) {
    nuvari::Unit unit(0);
    nuvari::FifoBlock<4> block;
    // An impossible count for a block of 4, there to show that a refused read leaves the block
    // untouched.
    block.count = 99;
    Sim_Log_Clear();
    // 5 would be a valid count for the device but exceeds this block's four entries, so the
    // block's own size has to be checked as well.
    for (int count : {0, 5, -1}) {
        EXPECT_EQ(Thrown([&] { unit.fifo_read(1, block, count); },
                         Is<nuvari::ParamOutOfRangeError>),
                  ParamOutOfRange)
            << count;
    }
    EXPECT_EQ(block.count, 99u);
    EXPECT_EQ(Log().size(), 0u);
    int32_t first[1];
    int32_t second[1];
    // One above the device limit of 512. The refusal comes before the arrays are used, so one
    // element each is enough.
    EXPECT_EQ(Thrown([&] { unit.fifo_read(1, 513, first, second); },
                     Is<nuvari::ParamOutOfRangeError>),
              ParamOutOfRange);
}

TEST_F(WrapperFifo, ABlockIsARangeOfEntries) {
    nuvari::Unit unit(0);
    nuvari::FifoBlock<4> block;
    unit.fifo_read(1, block, 3);
    std::vector<std::pair<int32_t, int32_t>> seen;
    // Iteration ends after the three delivered entries, not at the capacity of four.
    for (nuvari::Entry entry : block) {
        seen.emplace_back(entry.first, entry.second);
    }
    const std::vector<std::pair<int32_t, int32_t>> pushed = {{0, 65535}, {1, 65534}, {2, 65533}};
    EXPECT_EQ(seen, pushed);
    EXPECT_EQ(std::distance(block.begin(), block.end()), 3);
    EXPECT_EQ(block[2].second, 65533);
}

// A read that fails after entries arrived hands them over: the block holds
// them and the error says how many.
TEST_F(WrapperFifo, AFailedReadKeepsTheEntriesThatArrived) {
    nuvari::Unit unit(0);
    nuvari::FifoBlock<512> block;
    // A stale size that the failing read has to replace with the number of entries it delivered.
    block.count = 7;
    // Counted from here, read 1 is the reply to the count query and read 2 the first chunk of 250
    // entries. The Unit is already open, so its ID queries do not shift the numbering.
    Sim_Fault_Fail(SimCall_WinUsb_ReadPipe, 3, ERROR_GEN_FAILURE); // the second chunk's reply
    try {
        unit.fifo_read(1, block);
        ADD_FAILURE() << "no failure";
    } catch (const nuvari::TransferFailedError &e) {
        EXPECT_EQ(e.delivered(), 250);
    }
    // The block is usable after the exception, and its size agrees with delivered().
    ExpectEntries(block, 250, 0);

    // The count query's reply: the read before it drains what the failure left.
    Sim_Fault_Fail(SimCall_WinUsb_ReadPipe, 2, ERROR_GEN_FAILURE);
    int32_t first[8];
    int32_t second[8];
    try {
        unit.fifo_read(1, 8, first, second);
        ADD_FAILURE() << "no failure";
    } catch (const nuvari::TransferFailedError &e) {
        // The failure came before any chunk was requested, so none of the 250 entries from the
        // earlier read may be reported again.
        EXPECT_EQ(e.delivered(), 0) << "nothing arrived";
    }
}

} // namespace
