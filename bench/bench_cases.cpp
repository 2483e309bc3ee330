/*
 * Builds the table of benchmark cases. Each case pairs a function that goes through the library
 * with one that sends matching requests straight over WinUSB, and carries the number of platform
 * calls the design needs for one call. The library functions address the target by its ID, while
 * the bare ones use the handle pairs in the BenchBus: bus.bare for commands, bus.extra for opens
 * and closes. The runner must start the bus with the holder that Bench_Holder_Get gives, and run a
 * side's prepare, where there is one, before each call.
 */
#include "bench_cases.h"

#include "nuvari.h"

namespace {

constexpr int16_t Id = 0;
constexpr int32_t Cycle = 1000; // travels as cycle - 1, high byte first
constexpr uint8_t Mode = 1;

// Every exchange is two platform calls; an open adds discovery around them.
constexpr uint32_t CallsPerExchange = 2;
// The count: the set, its destruction, and the enumeration call that fails.
constexpr uint32_t CountCallsFixed = 3;
// A path lookup: set, enumeration, size query, last error, block, detail, destroy, free.
constexpr uint32_t PathLookupCalls = 8;
// An ID query past its lookup: file, WinUSB, the exchange, WinUSB free, file close.
constexpr uint32_t QueryCallsBeyondLookup = 6;
// The open of the match past its lookup: file, WinUSB.
constexpr uint32_t OpenCallsBeyondLookup = 2;
// The time-out on both pipes, per WinUSB handle.
constexpr uint32_t PolicyCallsPerHandle = 2;

// Copies the request to the start of bus.buffer and sends it; the reply then lands over it. The
// length is not checked, so a request must fit in the buffer.
bool Exchange_Run(BenchBus &bus, std::initializer_list<uint8_t> request, ULONG replyLength) {
    size_t n = 0;
    for (uint8_t byte : request) {
        bus.buffer[n++] = byte;
    }
    return Bare_Exchange(bus.bare.usb, bus.buffer, static_cast<ULONG>(n), replyLength);
}

// Rounds up: 1 entry needs one chunk, FifoChunkEntries still one, and one entry more than that
// needs two.
uint32_t Chunks_Of(uint32_t entries) {
    return static_cast<uint32_t>((entries + FifoChunkEntries - 1) / FifoChunkEntries);
}

// ---- Library side ----

bool Lib_Cycle_Set(BenchBus &) { return Nuvari_Cycle_Set(Id, BenchChannel, Cycle) == Ok; }
bool Lib_Counter_Start(BenchBus &) { return Nuvari_Counter_Start(Id, BenchChannel, Mode) == Ok; }
bool Lib_Counter_Stop(BenchBus &) { return Nuvari_Counter_Stop(Id, BenchChannel) == Ok; }
bool Lib_Status_Read(BenchBus &) {
    uint8_t status = 0;
    return Nuvari_Status_Read(Id, BenchChannel, &status) == Ok;
}
bool Lib_Counter_Read(BenchBus &) {
    int32_t first = 0;
    int32_t second = 0;
    return Nuvari_Counter_Read(Id, BenchChannel, &first, &second) == Ok;
}
bool Lib_Fifo_Cnt(BenchBus &) {
    int16_t count = 0;
    return Nuvari_Fifo_Cnt(Id, BenchChannel, &count) == Ok;
}
// The count goes in as the number wanted and comes back as the number read, so a short read counts
// as a failure.
bool Lib_Fifo_Read(BenchBus &bus) {
    auto count = static_cast<int16_t>(bus.entries);
    return Nuvari_Fifo_Read(Id, BenchChannel, &count, bus.firstValues, bus.secondValues) == Ok &&
           count == static_cast<int16_t>(bus.entries);
}
// Start and every measured open leave the slot open, so it has to be emptied before the next open
// can be measured.
void Lib_Slot_Close(BenchBus &) { Nuvari_Device_Close(Id); }
bool Lib_Device_Open(BenchBus &) { return Nuvari_Device_Open(Id) == Ok; }
// From the second call on this really opens, because the measured close has just emptied the slot.
void Lib_Slot_Reopen(BenchBus &) { Nuvari_Device_Open(Id); } // AlreadyOpen the first time
bool Lib_Device_Close(BenchBus &) {
    Nuvari_Device_Close(Id);
    return true;
}

// ---- Bare side: the same requests, the same reply lengths ----

bool Bare_Cycle_Set(BenchBus &bus) {
    // Cycle - 1 is 999, or 0x03E7, so the bytes sent are 0x03 and then 0xE7.
    return Exchange_Run(bus,
                        {Op_CycleSet, BenchChannelByte, static_cast<uint8_t>((Cycle - 1) >> 8),
                         static_cast<uint8_t>((Cycle - 1) & 0xFF)},
                        1);
}
// Two exchanges, the mode before the start, which is why the case is listed with 2. If the mode
// exchange fails, the start is not sent.
bool Bare_Counter_Start(BenchBus &bus) {
    return Exchange_Run(bus, {Op_ModeSet, BenchChannelByte, Mode}, 1) &&
           Exchange_Run(bus, {Op_Start, BenchChannelByte}, 1);
}
bool Bare_Counter_Stop(BenchBus &bus) { return Exchange_Run(bus, {Op_Stop, BenchChannelByte}, 1); }
bool Bare_Status_Read(BenchBus &bus) {
    return Exchange_Run(bus, {Op_StatusRead, BenchChannelByte}, StatusReplyLength);
}
bool Bare_Counter_Read(BenchBus &bus) {
    return Exchange_Run(bus, {Op_CounterRead, BenchChannelByte}, CounterReplyLength);
}
bool Bare_Fifo_Cnt(BenchBus &bus) {
    return Exchange_Run(bus, {Op_FifoCount, BenchChannelByte}, FifoCountReplyLength);
}
// Asks for the count first, then reads bus.entries in chunks, the last one taking what is left.
// The count reply is not used; the exchange is there to match the library's calls, and is the 1 in
// Fifo_Read_Case's 1 + Chunks_Of(entries).
bool Bare_Fifo_Read(BenchBus &bus) {
    if (!Exchange_Run(bus, {Op_FifoCount, BenchChannelByte}, FifoCountReplyLength)) {
        return false;
    }
    for (uint32_t done = 0; done < bus.entries;) {
        // The chunk size travels as a single byte, so FifoChunkEntries must not exceed 255.
        const auto n = static_cast<uint8_t>(
            bus.entries - done < FifoChunkEntries ? bus.entries - done : FifoChunkEntries);
        if (!Exchange_Run(bus, {Op_FifoRead, BenchChannelByte, n},
                          FifoReplyHeader + FifoEntrySize * ULONG{n})) {
            return false;
        }
        done += n;
    }
    return true;
}
// Does nothing before the first open, since Bench_Bus_Start leaves the pair null.
void Bare_Extra_Close(BenchBus &bus) { Bare_Handles_Close(&bus.extra); }
bool Bare_Device_Open(BenchBus &bus) { return Bare_Open(bus, &bus.extra); }
void Bare_Extra_Open(BenchBus &bus) { Bare_Handles_Open(bus.paths[bus.target], &bus.extra); }
bool Bare_Device_Close(BenchBus &bus) {
    Bare_Handles_Close(&bus.extra);
    return true;
}

// A case on one unit with no delay and no FIFO entries, where the name also serves as the key.
// Counter_Start, with two exchanges, comes to 2 * 2 = 4 designed calls.
BenchCase Command_Case(const char *name, uint32_t exchanges, BenchSide library, BenchSide bare) {
    return BenchCase{name, name, CaseKind::Command, 1, 0, 0, CallsPerExchange * exchanges, 0,
                     library, bare};
}

// The delay decides both the kind and the key: 512 entries give "Fifo_Read/512" without one and
// "Fifo_Read/512/delay" with one. The display name is the same for both, so only the key tells
// them apart. Both sides refill the FIFO before each call, because a read takes the entries out.
BenchCase Fifo_Read_Case(uint32_t entries, uint32_t delayUs) {
    const std::string size = std::to_string(entries);
    return BenchCase{"Fifo_Read " + size,
                     "Fifo_Read/" + size + (delayUs != 0 ? "/delay" : ""),
                     delayUs != 0 ? CaseKind::Latency : CaseKind::Command,
                     1,
                     entries,
                     delayUs,
                     CallsPerExchange * (1 + Chunks_Of(entries)),
                     0,
                     {Bench_Fifo_Fill, Lib_Fifo_Read},
                     {Bench_Fifo_Fill, Bare_Fifo_Read}};
}

// Asks every unit (ID 0 stands last), then opens the last one again.
BenchCase Open_Case(uint32_t units) {
    const std::string n = std::to_string(units);
    // For one unit this is (1 + 3) + 1 * (8 + 6) + 8 + 2 = 28 calls, for four units 7 + 56 + 10 =
    // 73. The policy calls are kept apart from it: each unit's ID query opens one WinUSB handle
    // and the final open one more, so four units make 2 * 5 = 10.
    const uint32_t designed = (units + CountCallsFixed) +
                              units * (PathLookupCalls + QueryCallsBeyondLookup) +
                              PathLookupCalls + OpenCallsBeyondLookup;
    return BenchCase{"Device_Open, " + n + (units == 1 ? " unit" : " units"),
                     "Device_Open/" + n,
                     CaseKind::OpenClose,
                     units,
                     0,
                     0,
                     designed,
                     PolicyCallsPerHandle * (units + 1),
                     {Lib_Slot_Close, Lib_Device_Open},
                     {Bare_Extra_Close, Bare_Device_Open}};
}

} // namespace

// The library side starts with its slot open even in the open cases, whose prepare closes it
// first. The bare open and close need the target free, because they open bus.extra on it
// themselves.
BenchHolder Bench_Holder_Get(const BenchCase &c, bool library) {
    if (library) {
        return BenchHolder::Library;
    }
    return c.kind == CaseKind::OpenClose ? BenchHolder::None : BenchHolder::Bare;
}

namespace {

std::vector<BenchCase> Cases_Make() {
    std::vector<BenchCase> cases = {
        Command_Case("Cycle_Set", 1, {nullptr, Lib_Cycle_Set}, {nullptr, Bare_Cycle_Set}),
        Command_Case("Counter_Start", 2, {nullptr, Lib_Counter_Start},
                     {nullptr, Bare_Counter_Start}),
        Command_Case("Counter_Stop", 1, {nullptr, Lib_Counter_Stop}, {nullptr, Bare_Counter_Stop}),
        Command_Case("Status_Read", 1, {nullptr, Lib_Status_Read}, {nullptr, Bare_Status_Read}),
        Command_Case("Counter_Read", 1, {nullptr, Lib_Counter_Read},
                     {nullptr, Bare_Counter_Read}),
        Command_Case("Fifo_Cnt", 1, {nullptr, Lib_Fifo_Cnt}, {nullptr, Bare_Fifo_Cnt}),
    };
    // No size may exceed FifoEntriesMax, the length of the value arrays in BenchBus that the
    // library reads into.
    for (uint32_t entries : {1u, 250u, 251u, 512u}) {
        cases.push_back(Fifo_Read_Case(entries, 0));
    }
    for (uint32_t units = 1; units <= BenchUnitsMax; ++units) {
        cases.push_back(Open_Case(units));
    }
    // The two designed calls are the WinUSB free and the file close. Each prepare opens the target
    // again outside the measured time.
    cases.push_back(BenchCase{"Device_Close", "Device_Close", CaseKind::OpenClose, 1, 0, 0, 2, 0,
                              {Lib_Slot_Reopen, Lib_Device_Close},
                              {Bare_Extra_Open, Bare_Device_Close}});
    cases.push_back(Fifo_Read_Case(512, LatencyDelayUs));
    // The same command on units every process shares: the state file's lock
    // and the mirror's check join every platform call.
    BenchCase shared = Command_Case("Counter_Read", 1, {nullptr, Lib_Counter_Read},
                                    {nullptr, Bare_Counter_Read});
    shared.name = "Counter_Read, shared units";
    // Must differ from the plain Counter_Read key, because the timed results are stored and looked
    // up by key and side.
    shared.key = "Counter_Read/shared";
    shared.shared = true;
    cases.push_back(shared);
    return cases;
}

} // namespace

const std::vector<BenchCase> &Bench_Cases() {
    // Built on the first call and kept until the program ends, so references to its elements stay
    // valid; the registered benchmarks hold such references.
    static const std::vector<BenchCase> cases = Cases_Make();
    return cases;
}
