// The bus as a whole: its state and lock, reset, and the default units,
// either the process's own or the user's shared ones (shared_units.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus_state.h"
#include "clock.h"
#include "kernel_link.h"
#include "ledger.h"
#include "nuvari_unit.h"
#include "shared_units.h"

namespace {

std::mutex busMutex;
BusState busState;

const uint8_t DefaultIds[] = {2, 0, 3, 1};

// The interface class as interface paths spell it, from its one definition.
std::string Guid_Text() {
    const GUID g = NUVARI_UNIT_INTERFACE_GUID;
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The path of the default unit number n, private or shared.
std::string Default_Path(uint32_t n) {
    return "\\\\?\\usb#vid_1d50&pid_60c5#sim" + std::to_string(n) + "#" + Guid_Text();
}

// Empties the bus: live memory blocks are freed, every other handle forgotten,
// and shared units are let go.
void Bus_Clear(BusState &s) {
    Shared_Detach(s);
    Kernel_Bus_Clear(s);
    s.units.clear();
    s.enumeration.clear();
    s.sets.clear();
    s.files.clear();
    s.usbs.clear();
    Ledger_Blocks_Free(s);
    s.violationCount = 0;
    s.violations.clear();
    s.logEnabled = true;
    s.log.clear();
    s.faults.clear();
    s.clockRealTime = false;
    s.clockBaseUs = 0;
    s.loaded = true;
}

// Parses "2,0,3,1": false (ids untouched) unless every item is 0 to 255 and
// there are at most UnitsSharedMax. An empty text is an empty list.
bool Id_List_Parse(const char *text, uint8_t *ids, uint32_t *count) {
    uint32_t n = 0;
    uint8_t parsed[UnitsSharedMax];
    const char *p = text;
    if (*p == '\0') {
        *count = 0;
        return true;
    }
    for (;;) {
        if (*p < '0' || *p > '9' || n == UnitsSharedMax) {
            return false;
        }
        uint32_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            if (value > 255) {
                return false;
            }
            ++p;
        }
        parsed[n++] = static_cast<uint8_t>(value);
        if (*p == '\0') {
            break;
        }
        if (*p != ',') {
            return false;
        }
        ++p;
    }
    std::memcpy(ids, parsed, n);
    *count = n;
    return true;
}

SimUnit &Mirror_Put(BusState &s, const std::string &path, UnitFacts *facts) {
    s.units.emplace_back();
    SimUnit &u = s.units.back();
    u.path = path;
    u.facts = facts;
    u.seenGeneration = facts->generation;
    u.replyPending = false;
    u.replyOwner = 0;
    u.replyLength = 0;
    u.lateArmed = false;
    u.lateByUs = 0;
    u.latePending = false;
    u.lateReadyUs = 0;
    u.lateLength = 0;
    u.pathUnterminated = false;
    return u;
}

void Unit_Put(BusState &s, const char *path, uint8_t idReply) {
    auto facts = std::make_unique<UnitFacts>();
    std::memset(facts.get(), 0, sizeof *facts);
    facts->present = 1;
    Unit_Model_Reset(facts->model, idReply);
    SimUnit &u = Mirror_Put(s, path, facts.get());
    u.own = std::move(facts);
    s.enumeration.push_back(static_cast<int32_t>(s.units.size() - 1));
    Unit_Path_Make(s, static_cast<int32_t>(s.units.size() - 1));
}

// Brings this process's view of the shared units up to the table's; false
// (the units out of reach, said once) when the table's count or order has
// been changed into one no program of ours makes: its indices are not followed.
bool Mirror_Sync(BusState &s) {
    static bool unsoundSaid = false;
    const UnitTable &t = *s.shared;
    if (t.changes == s.sharedSeen && s.units.size() == t.count) {
        return true;
    }
    // Read once: what is followed below is what was checked.
    const uint32_t count = t.count;
    const uint32_t presentCount = t.presentCount;
    int32_t enumeration[UnitsSharedMax];
    std::memcpy(enumeration, t.enumeration, sizeof enumeration);
    if (!Unit_Order_Sound(enumeration, presentCount, count)) {
        if (!unsoundSaid) {
            unsoundSaid = true;
            std::fprintf(stderr, "simulated units: the state file %s was changed by something "
                                 "else than a program driving its units: they cannot be "
                                 "reached (the next program to start replaces the file)\n",
                         s.sharedPath.c_str());
        }
        return false;
    }
    if (s.units.size() > count) {
        s.units.resize(count);
    }
    while (s.units.size() < count) {
        const uint32_t n = static_cast<uint32_t>(s.units.size());
        Mirror_Put(s, Default_Path(n), &s.shared->units[n]);
        Unit_Path_Make(s, static_cast<int32_t>(n));
    }
    s.enumeration.assign(enumeration, enumeration + presentCount);
    for (SimUnit &u : s.units) {
        if (u.seenGeneration != u.facts->generation) {
            u.replyPending = false; // unplugged or reset elsewhere: the reply is gone
            u.latePending = false;
            u.seenGeneration = u.facts->generation;
        }
    }
    s.sharedSeen = t.changes;
    return true;
}

// The state file went away under the process: so do its units (handles on
// them find them not connected), and no other units come in their place.
void Units_Lose(BusState &s) {
    Shared_Detach(s);
    s.units.clear();
    s.enumeration.clear();
}

// The shared units count on the system's monotonic clock, the same in every process.
void Shared_Clock_Put(BusState &s) {
    s.clockRealTime = true;
    s.clockBaseUs = 0;
    s.clockRealStart = std::chrono::steady_clock::time_point{};
}

void Private_Units_Put(BusState &s, const uint8_t *ids, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        Unit_Put(s, Default_Path(i).c_str(), ids[i]);
    }
    Clock_RealTime_Put(s, true);
}

// The shared units; where the system has none to share, units of the
// process's own; none at all where a state file cannot be used (said why)
// or NUVARI_SIM_UNITS is malformed.
void Bus_Load(BusState &s, bool privateFallback) {
    Bus_Clear(s);
    uint8_t ids[UnitsSharedMax];
    uint32_t count = 0;
    if (!Unit_Ids_From_Env(ids, &count)) {
        return;
    }
    switch (Shared_Attach(s, ids, count)) {
    case SharedAttach::Attached: Shared_Clock_Put(s); break;
    case SharedAttach::Unsupported:
        if (privateFallback) {
            Private_Units_Put(s, ids, count);
        }
        break;
    case SharedAttach::Failed: break;
    }
}

} // namespace

BusState &Bus_State() { return busState; }

BusLock::BusLock(std::mutex &mutex) : local_(mutex), shared_(false) {
    if (!busState.loaded) {
        Bus_Load(busState, true);
    }
    busState.unitsError = 0;
}

BusLock::BusLock(std::mutex &mutex, uint32_t waitMs) : BusLock(mutex) { Table_Lock(waitMs); }

void BusLock::Table_Lock(uint32_t waitMs) {
    if (busState.shared == nullptr || shared_) {
        return;
    }
    switch (Shared_Lock(busState, waitMs)) {
    case SharedLock::Taken:
        shared_ = true;
        if (!Mirror_Sync(busState)) {
            busState.unitsError = ERROR_DEVICE_NOT_CONNECTED;
        }
        break;
    case SharedLock::Busy: busState.unitsError = ERROR_SEM_TIMEOUT; break;
    case SharedLock::Gone: Units_Lose(busState); break;
    }
}

BusLock::~BusLock() {
    if (shared_ && busState.shared != nullptr) {
        Shared_Unlock(busState);
    }
    busState.unitsError = 0;
}

BusLock Bus_Lock() { return BusLock(busMutex, TableWaitMs); }

BusLock Bus_Lock_Local() { return BusLock(busMutex); }

SimUnit *Bus_Unit_Find(BusState &state, int32_t unit) {
    if (state.unitsError != 0 || unit < 0 || static_cast<size_t>(unit) >= state.units.size()) {
        return nullptr;
    }
    return &state.units[static_cast<size_t>(unit)];
}

int32_t Bus_Unit_Put(BusState &state, const char *path, uint8_t idReply) {
    if (state.shared != nullptr) {
        return -1;
    }
    Unit_Put(state, path, idReply);
    return static_cast<int32_t>(state.units.size() - 1);
}

bool Unit_Ids_From_Env(uint8_t ids[UnitsSharedMax], uint32_t *count) {
    const char *env = std::getenv("NUVARI_SIM_UNITS");
    if (env == nullptr) {
        std::memcpy(ids, DefaultIds, sizeof DefaultIds);
        *count = sizeof DefaultIds;
        return true;
    }
    if (Id_List_Parse(env, ids, count)) {
        return true;
    }
    std::fprintf(stderr,
                 "simulated units: NUVARI_SIM_UNITS=\"%s\" is not a list of unit IDs (0 to "
                 "255, comma-separated, at most %u, e.g. 2,0,3,1); no units are plugged in\n",
                 env, UnitsSharedMax);
    *count = 0;
    return false;
}

void Unit_Table_Fill(UnitTable &t, const uint8_t *ids, uint32_t count) {
    for (uint32_t i = 0; i < UnitsSharedMax; ++i) {
        UnitFacts &u = t.units[i];
        const uint32_t generation = u.generation + 1; // handles on the old unit die
        std::memset(&u, 0, sizeof u);
        u.generation = generation;
        if (i < count) {
            u.present = 1;
            Unit_Model_Reset(u.model, ids[i]);
            t.enumeration[i] = static_cast<int32_t>(i);
        }
    }
    t.count = count;
    t.presentCount = count;
    ++t.changes;
}

bool Unit_Order_Sound(const int32_t *enumeration, uint32_t presentCount, uint32_t count) {
    if (count > UnitsSharedMax || presentCount > count) {
        return false;
    }
    bool listed[UnitsSharedMax] = {};
    for (uint32_t i = 0; i < presentCount; ++i) {
        const int32_t unit = enumeration[i];
        if (unit < 0 || static_cast<uint32_t>(unit) >= count || listed[unit]) {
            return false;
        }
        listed[unit] = true;
    }
    return true;
}

bool Unit_Table_Sound(const UnitTable &t) {
    const uint32_t count = t.count;
    const uint32_t presentCount = t.presentCount;
    int32_t enumeration[UnitsSharedMax];
    std::memcpy(enumeration, t.enumeration, sizeof enumeration);
    if (!Unit_Order_Sound(enumeration, presentCount, count)) {
        return false;
    }
    bool listed[UnitsSharedMax] = {};
    for (uint32_t i = 0; i < presentCount; ++i) {
        listed[enumeration[i]] = true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const UnitFacts &u = t.units[i];
        if (u.present != (listed[i] ? 1 : 0) || u.silent > 1) {
            return false;
        }
        for (const UnitChannel &ch : u.model.channels) {
            if (!Channel_Sound(ch)) {
                return false;
            }
        }
    }
    return true;
}

void Bus_Enumeration_Publish(BusState &s) {
    if (s.shared == nullptr) {
        return;
    }
    UnitTable &t = *s.shared;
    t.presentCount = static_cast<uint32_t>(s.enumeration.size());
    std::copy(s.enumeration.begin(), s.enumeration.end(), t.enumeration);
    s.sharedSeen = ++t.changes;
}

void Sim_Reset(void) {
    std::lock_guard<std::mutex> lock(busMutex);
    Bus_Clear(busState);
}

void Sim_Defaults_Load(void) {
    std::lock_guard<std::mutex> lock(busMutex);
    Bus_Clear(busState);
    uint8_t ids[UnitsSharedMax];
    uint32_t count = 0;
    Unit_Ids_From_Env(ids, &count);
    Private_Units_Put(busState, ids, count);
}

int Sim_Shared_Use(void) {
    std::lock_guard<std::mutex> lock(busMutex);
    if (!busState.loaded || busState.shared == nullptr) {
        Bus_Load(busState, false);
    }
    return busState.shared != nullptr ? 1 : 0;
}

int Sim_Shared_Reset(const uint8_t *ids, uint32_t count) {
    uint8_t defaults[UnitsSharedMax];
    if (ids == nullptr && !Unit_Ids_From_Env(defaults, &count)) {
        return 0;
    }
    if (count > UnitsSharedMax) {
        return 0;
    }
    auto lock = Bus_Lock();
    BusState &s = Bus_State();
    if (s.shared == nullptr || s.unitsError == ERROR_SEM_TIMEOUT) {
        return 0; // no shared units, or their lock is kept elsewhere
    }
    if (ids == nullptr) {
        ids = defaults;
    }
    Unit_Table_Fill(*s.shared, ids, count);
    Mirror_Sync(s);
    return 1;
}

uint32_t Sim_Shared_Path_Get(char *buffer, uint32_t capacity) {
    auto lock = Bus_Lock();
    const std::string &path = Bus_State().sharedPath;
    if (buffer != nullptr && capacity != 0) {
        const size_t copied = std::min<size_t>(path.size(), capacity - 1);
        std::memcpy(buffer, path.data(), copied);
        buffer[copied] = '\0';
    }
    return static_cast<uint32_t>(path.size());
}
