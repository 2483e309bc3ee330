// The one state of the simulated bus: units, ledger, log, faults and clock,
// all behind one mutex. Every function of the simulated platform takes Bus_Lock() first.
#ifndef NUVARI_SIMULATED_BUS_STATE_H
#define NUVARI_SIMULATED_BUS_STATE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nuvari_simulated/simulated_bus.h"
#include "nuvari_win32/win32.h"
#include "unit_model.h"

constexpr uint32_t ScriptCapacity = 2048; // room for a FIFO chunk claiming 255 entries

struct ReplyScript {
    uint8_t op; // 0: any command
    uint32_t length;
    uint8_t bytes[ScriptCapacity];
};

// What every process that sees a unit shares: in the state file for the
// shared units, in the process for private ones. Plain data, no pointers.
struct UnitFacts {
    uint8_t present;
    uint8_t silent;
    uint32_t generation; // moves on at each unplug: handles of an older one are dead
    uint32_t delayUs;
    uint32_t opens; // WinUSB handles ever taken on it, by every process
    UnitModel model;
};

struct SimUnit {
    std::string path;
    std::u16string interfacePath; // what the SetupAPI side hands out (kernel_link.h)
    UnitFacts *facts;             // in the shared table, or `own`
    std::unique_ptr<UnitFacts> own;
    uint32_t seenGeneration;      // the generation the reply below belongs to
    std::deque<ReplyScript> scripts;
    // The reply waiting in the IN pipe, and the WinUSB handle whose request it answers.
    bool replyPending;
    uint64_t replyOwner;
    uint32_t replyLength;
    uint8_t reply[ScriptCapacity]; // a scripted reply may be longer than any the model gives
    // A late reply (Sim_Unit_Reply_Late): armed for the next request, then
    // ahead of any later reply in the IN pipe until a read takes it.
    bool lateArmed;
    uint64_t lateByUs;
    bool latePending;
    uint64_t lateReadyUs; // on the bus clock
    uint32_t lateLength;
    uint8_t late[ScriptCapacity];
    // The SetupAPI side hands the path out with no terminator (Sim_Unit_Path_Unterminated_Set).
    bool pathUnterminated;
};
static_assert(ScriptCapacity >= UnitReplyCapacity, "the reply must hold the model's too");

struct DeviceInfoSetEntry {
    std::vector<int32_t> members; // the units present when the set was made, in order
};

struct FileEntry {
    int32_t unit;
    uint32_t generation;
    uint64_t usbId; // the live WinUSB handle on this file, 0 for none
};

constexpr int PipeSlotOut = 0;
constexpr int PipeSlotIn = 1;

struct UsbEntry {
    uint64_t fileId;
    int32_t unit;
    uint32_t generation;
    uint32_t timeoutMs[2]; // per pipe; 0 waits forever
};

struct MemoryBlockEntry {
    uint64_t id;
    size_t bytes;
};

enum class FaultKind { None, Fail, Succeed, Unplug, Plug, IdReply };

struct ArmedFault {
    SimCall call;
    uint32_t remaining; // calls of `call` until it is reached
    FaultKind kind;
    uint32_t lastError;
    int32_t unit;       // Unplug, Plug: the unit moved
    uint32_t position;  // Plug: where it goes; IdReply: the unit's new answer
};

constexpr uint32_t ViolationTextsKept = 64;
constexpr uint32_t LogRecordsKept = SIM_LOG_CAPACITY;

constexpr uint32_t UnitsSharedMax = 32;

// The shared units as every process maps them (shared_units.h). Plain data.
struct UnitTable {
    uint64_t changes; // moves on whenever the set of units or their order changes
    uint32_t count;   // units ever added since the last reset
    uint32_t presentCount;
    int32_t enumeration[UnitsSharedMax]; // present units in enumeration order
    int32_t holderPid[UnitsSharedMax];   // the process that last took the unit
    UnitFacts units[UnitsSharedMax];
};

struct BusState {
    bool loaded = false; // false until a reset or the defaults fill the bus

    // The shared units this process mirrors, or null: its units are its own.
    UnitTable *shared = nullptr;
    int sharedFd = -1;      // the state file, open while mapped
    std::string sharedPath;
    uint64_t sharedSeen = 0; // the table's changes the mirror below reflects
    // For this call: 0 when the shared units can be reached; else why not,
    // as the error a call that needs them fails with (their lock kept by
    // another process, or their table changed into one that cannot be).
    // Bus_Unit_Find then finds no unit.
    DWORD unitsError = 0;

    std::vector<SimUnit> units;      // indexed by unit number
    std::vector<int32_t> enumeration; // present units in enumeration order

    // Ledger: ids come from one counter that never goes back, not even at reset.
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, DeviceInfoSetEntry> sets;
    std::unordered_map<uint64_t, FileEntry> files;
    std::unordered_map<uint64_t, UsbEntry> usbs;
    std::unordered_map<const void *, MemoryBlockEntry> blocks;
    uint32_t violationCount = 0;
    std::vector<std::string> violations;

    bool logEnabled = true;
    std::vector<SimCallRecord> log;

    std::vector<ArmedFault> faults;

    bool clockRealTime = false;
    uint64_t clockBaseUs = 0; // manual: the time; real time: the time at realStart
    std::chrono::steady_clock::time_point clockRealStart;
};

BusState &Bus_State();

// How long a call that needs the shared units waits for their lock: a
// holder keeps it for a moment only, so one kept this long is stopped.
constexpr uint32_t TableWaitMs = 1000;

// The bus's lock: the process's mutex and, for shared units, the state
// file's lock after it; the mirror of the shared units is brought up to date.
// A lock not had in time leaves the units out of reach (unitsError), never
// used unlocked; a file found deleted, replaced or shrunk takes them away.
class BusLock {
public:
    // The mutex and the units' lock, waited for at most waitMs (0: only if free now).
    BusLock(std::mutex &mutex, uint32_t waitMs);
    // The mutex alone; Table_Lock takes the units' lock after it.
    explicit BusLock(std::mutex &mutex);
    ~BusLock();
    BusLock(const BusLock &) = delete;
    BusLock &operator=(const BusLock &) = delete;
    void Table_Lock(uint32_t waitMs);

private:
    std::unique_lock<std::mutex> local_;
    bool shared_;
};
// Locks the bus, filling it with the default units first if nothing has yet.
BusLock Bus_Lock();
// The process's mutex alone, for a call that takes the units' lock itself.
BusLock Bus_Lock_Local();

// The unit behind a number, or null.
SimUnit *Bus_Unit_Find(BusState &state, int32_t unit);
// Whether a live WinUSB handle holds the unit: one made since its last plug.
// WinUSB lets one handle hold a device; a second open is refused.
bool Bus_Unit_Held(BusState &state, int32_t unit);
// Sim_Unit_Unplug and Sim_Unit_Plug for a caller that holds the bus lock.
void Bus_Unit_Unplug(BusState &state, int32_t unit);
void Bus_Unit_Plug(BusState &state, int32_t unit, uint32_t position);
// Adds a present unit at the end of the enumeration; returns its number, or
// -1 where the units are shared (their set changes only by a reset).
int32_t Bus_Unit_Put(BusState &state, const char *path, uint8_t idReply);
// The unit is taken by a new WinUSB handle, or let go in the plug generation
// of a handle being freed once no other handle of ours holds it there: for
// shared units the other processes see it. False when another process holds it.
bool Bus_Unit_Take(BusState &state, int32_t unit);
void Bus_Unit_Let_Go(BusState &state, int32_t unit, uint32_t generation);

// After a plug or unplug: other processes see the new enumeration.
void Bus_Enumeration_Publish(BusState &state);

// Unit IDs a fresh set starts with: NUVARI_SIM_UNITS or 2, 0, 3, 1. False,
// with a message on stderr, when the variable is malformed.
bool Unit_Ids_From_Env(uint8_t ids[UnitsSharedMax], uint32_t *count);
// Fresh present units answering with `ids`, in this order, in a table; every
// handle on the units it held before is dead.
void Unit_Table_Fill(UnitTable &table, const uint8_t *ids, uint32_t count);
// Whether a table read from a state file can be used as it is.
bool Unit_Table_Sound(const UnitTable &table);
// Whether an enumeration of presentCount units out of count can be followed.
bool Unit_Order_Sound(const int32_t *enumeration, uint32_t presentCount, uint32_t count);

#endif
