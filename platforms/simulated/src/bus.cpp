// The bus as a whole: its state, reset, and the default units.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus_state.h"
#include "clock.h"
#include "kernel_link.h"
#include "ledger.h"

namespace {

std::mutex busMutex;
BusState busState;

constexpr uint32_t DefaultUnitsMax = 32;
const uint8_t DefaultIds[] = {2, 0, 3, 1};

// Empties the bus: live memory blocks are freed, every other handle forgotten.
void Bus_Clear(BusState &s) {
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
// there are at most DefaultUnitsMax. An empty text is an empty list.
bool Id_List_Parse(const char *text, uint8_t *ids, uint32_t *count) {
    uint32_t n = 0;
    uint8_t parsed[DefaultUnitsMax];
    const char *p = text;
    if (*p == '\0') {
        *count = 0;
        return true;
    }
    for (;;) {
        if (*p < '0' || *p > '9' || n == DefaultUnitsMax) {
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

void Unit_Put(BusState &s, const char *path, uint8_t idReply) {
    s.units.emplace_back();
    SimUnit &u = s.units.back();
    u.path = path;
    u.present = true;
    u.generation = 0;
    u.silent = false;
    u.delayUs = 0;
    u.replyPending = false;
    u.replyOwner = 0;
    u.replyLength = 0;
    Unit_Model_Reset(u.model, idReply);
    s.enumeration.push_back(static_cast<int32_t>(s.units.size() - 1));
    Unit_Path_Make(s, static_cast<int32_t>(s.units.size() - 1));
}

void Defaults_Put(BusState &s) {
    Bus_Clear(s);
    uint8_t ids[DefaultUnitsMax];
    uint32_t count = sizeof DefaultIds;
    std::memcpy(ids, DefaultIds, sizeof DefaultIds);
    if (const char *env = std::getenv("NUVARI_SIM_UNITS")) {
        Id_List_Parse(env, ids, &count);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const std::string path = "\\\\?\\usb#vid_1d50&pid_60c5#sim" + std::to_string(i) +
                                 "#{c56fd00d-edc7-4bb5-b4e7-f5fb0aa910de}";
        Unit_Put(s, path.c_str(), ids[i]);
    }
    Clock_RealTime_Put(s, true);
}

} // namespace

BusState &Bus_State() { return busState; }

std::unique_lock<std::mutex> Bus_Lock() {
    std::unique_lock<std::mutex> lock(busMutex);
    if (!busState.loaded) {
        Defaults_Put(busState);
    }
    return lock;
}

SimUnit *Bus_Unit_Find(BusState &state, int32_t unit) {
    if (unit < 0 || static_cast<size_t>(unit) >= state.units.size()) {
        return nullptr;
    }
    return &state.units[static_cast<size_t>(unit)];
}

int32_t Bus_Unit_Put(BusState &state, const char *path, uint8_t idReply) {
    Unit_Put(state, path, idReply);
    return static_cast<int32_t>(state.units.size() - 1);
}

void Sim_Reset(void) {
    std::lock_guard<std::mutex> lock(busMutex);
    Bus_Clear(busState);
}

void Sim_Defaults_Load(void) {
    std::lock_guard<std::mutex> lock(busMutex);
    Defaults_Put(busState);
}
