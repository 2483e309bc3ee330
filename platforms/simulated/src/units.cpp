// The control API for units: adding, plugging, and how each one behaves.
#include <algorithm>
#include <cstring>

#include "bus_state.h"
#include "kernel_link.h"
#include "shared_units.h"

// Reads and changes the state of simulated units. Each Sim_ call takes the bus lock, finds the
// unit by number and works on its entry; for an unknown unit, setters do nothing and getters
// return 0, or -1 for a position. The Bus_ functions take the state as a parameter and do no
// locking, so their caller must already hold the lock. Plugging and unplugging keep the present
// flag, the plug generation and the enumeration order in step, and handles are matched to a unit
// by that generation.
int32_t Sim_Unit_Add(const char *path, uint8_t idReply) {
    if (path == nullptr) {
        return -1;
    }
    auto lock = Bus_Lock();
    return Bus_Unit_Put(Bus_State(), path, idReply);
}

// Returns the whole path's length without the terminator, whatever was copied, so a caller can
// spot a cut. A path of 40 with capacity 16 writes 15 characters and a terminator, and still
// returns 40.
uint32_t Sim_Unit_Path_Get(int32_t unit, char *buffer, uint32_t capacity) {
    auto lock = Bus_Lock();
    const SimUnit *u = Bus_Unit_Find(Bus_State(), unit);
    if (u == nullptr) {
        return 0;
    }
    const std::u16string &path = u->interfacePath;
    if (buffer != nullptr && capacity != 0) {
        // The capacity test above keeps this subtraction from wrapping at zero.
        const size_t copied = std::min<size_t>(path.size(), capacity - 1);
        for (size_t i = 0; i < copied; ++i) {
            buffer[i] = path[i] < 0x80 ? static_cast<char>(path[i]) : '?';
        }
        buffer[copied] = '\0';
    }
    return static_cast<uint32_t>(path.size());
}

int32_t Sim_Unit_Total(void) {
    auto lock = Bus_Lock();
    return static_cast<int32_t>(Bus_State().units.size());
}

namespace {

// Whether a WinUSB handle of this process holds the unit in this plug generation.
bool Unit_Held_Here(const BusState &s, int32_t unit, uint32_t generation) {
    for (const auto &usb : s.usbs) {
        // A handle opened before an unplug stays in the map with its old generation, so it no
        // longer counts as holding the unit.
        if (usb.second.unit == unit && usb.second.generation == generation) {
            return true;
        }
    }
    return false;
}

// The unit's place in the enumeration order; -1 while unplugged.
int32_t Unit_Position_Get(const BusState &s, int32_t unit) {
    const auto it = std::find(s.enumeration.begin(), s.enumeration.end(), unit);
    return it == s.enumeration.end() ? -1 : static_cast<int32_t>(it - s.enumeration.begin());
}

} // namespace

bool Bus_Unit_Held(BusState &s, int32_t unit) {
    const SimUnit *u = Bus_Unit_Find(s, unit);
    return u != nullptr && (Unit_Held_Here(s, unit, u->facts->generation) ||
                            (s.shared != nullptr && Shared_Unit_Holder_Get(s, unit) != 0));
}

bool Bus_Unit_Take(BusState &s, int32_t unit) {
    const SimUnit *u = Bus_Unit_Find(s, unit);
    // Without shared state there is no other process to compete with, so taking succeeds at once.
    return s.shared == nullptr || (u != nullptr && Shared_Unit_Take(s, unit, u->facts->generation));
}

void Bus_Unit_Let_Go(BusState &s, int32_t unit, uint32_t generation) {
    // The caller must erase its own entry first, or the unit still looks held here and the shared
    // claim is kept.
    if (s.shared != nullptr && !Unit_Held_Here(s, unit, generation)) {
        Shared_Unit_Let_Go(s, unit, generation);
    }
}

void Bus_Unit_Unplug(BusState &s, int32_t unit) {
    SimUnit *u = Bus_Unit_Find(s, unit);
    if (u == nullptr || !u->facts->present) {
        return;
    }
    u->facts->present = 0;
    // Handles keep the generation they were opened in. One opened at 4 stays disconnected after an
    // unplug makes it 5, even once the unit is plugged back in, because plugging leaves the number
    // alone.
    u->seenGeneration = ++u->facts->generation;
    // Replies already made are lost with the plug; queued scripts and an armed late reply survive
    // it.
    u->replyPending = false;
    u->latePending = false;
    // Relies on a present unit being in the order, since erasing the end iterator is undefined.
    s.enumeration.erase(std::find(s.enumeration.begin(), s.enumeration.end(), unit));
    Bus_Enumeration_Publish(s);
    Unit_Presence_Note(s, unit);
}

void Bus_Unit_Plug(BusState &s, int32_t unit, uint32_t position) {
    SimUnit *u = Bus_Unit_Find(s, unit);
    if (u == nullptr || u->facts->present) {
        return;
    }
    u->facts->present = 1;
    // A position past the end appends: with three units present, 9 becomes 3.
    const size_t at = std::min<size_t>(position, s.enumeration.size());
    s.enumeration.insert(s.enumeration.begin() + static_cast<std::ptrdiff_t>(at), unit);
    Bus_Enumeration_Publish(s);
    Unit_Presence_Note(s, unit);
}

void Sim_Unit_Unplug(int32_t unit) {
    auto lock = Bus_Lock();
    Bus_Unit_Unplug(Bus_State(), unit);
}

void Sim_Unit_Plug(int32_t unit, uint32_t position) {
    auto lock = Bus_Lock();
    Bus_Unit_Plug(Bus_State(), unit, position);
}

int32_t Sim_Unit_Position(int32_t unit) {
    auto lock = Bus_Lock();
    return Unit_Position_Get(Bus_State(), unit);
}

void Sim_Unit_IdReply_Set(int32_t unit, uint8_t idReply) {
    auto lock = Bus_Lock();
    if (SimUnit *u = Bus_Unit_Find(Bus_State(), unit)) {
        u->facts->model.idReply = idReply;
    }
}

void Sim_Unit_Silent_Set(int32_t unit, int silent) {
    auto lock = Bus_Lock();
    if (SimUnit *u = Bus_Unit_Find(Bus_State(), unit)) {
        u->facts->silent = silent != 0 ? 1 : 0;
    }
}

void Sim_Unit_Delay_Set(int32_t unit, uint32_t microseconds) {
    auto lock = Bus_Lock();
    if (SimUnit *u = Bus_Unit_Find(Bus_State(), unit)) {
        // A write and an ordinary read each wait this long, so 500 costs an exchange 1000
        // microseconds. A delay beyond the pipe's time-out fails the transfer instead.
        u->facts->delayUs = microseconds;
    }
}

void Sim_Unit_Reply_Late(int32_t unit, uint64_t microseconds) {
    auto lock = Bus_Lock();
    if (SimUnit *u = Bus_Unit_Find(Bus_State(), unit)) {
        // Only arms the unit. The next reply it makes moves to the late slot, and the time counts
        // from the moment the request was delivered.
        u->lateArmed = true;
        u->lateByUs = microseconds;
    }
}

int Sim_Unit_Late_Pending(int32_t unit) {
    auto lock = Bus_Lock();
    const SimUnit *u = Bus_Unit_Find(Bus_State(), unit);
    return u != nullptr && (u->lateArmed || u->latePending) ? 1 : 0;
}

void Sim_Unit_Path_Unterminated_Set(int32_t unit, int unterminated) {
    auto lock = Bus_Lock();
    if (SimUnit *u = Bus_Unit_Find(Bus_State(), unit)) {
        u->pathUnterminated = unterminated != 0;
    }
}

void Sim_Unit_Reply_Script(int32_t unit, uint8_t op, const uint8_t *bytes, uint32_t length) {
    // An oversized script is dropped whole, not cut. Length 0 is allowed, even with null bytes,
    // and gives a reply that reads as zero bytes.
    if (length > ScriptCapacity || (bytes == nullptr && length != 0)) {
        return;
    }
    auto lock = Bus_Lock();
    SimUnit *u = Bus_Unit_Find(Bus_State(), unit);
    if (u == nullptr) {
        return;
    }
    ReplyScript script{};
    script.op = op;
    script.length = length;
    if (length != 0) {
        std::memcpy(script.bytes, bytes, length);
    }
    // Scripts are searched in the order added, and a match is used once. An op of 0 matches any
    // request that is not empty.
    u->scripts.push_back(script);
}

uint32_t Sim_Unit_Scripts_Pending(int32_t unit) {
    auto lock = Bus_Lock();
    SimUnit *u = Bus_Unit_Find(Bus_State(), unit);
    return u == nullptr ? 0 : static_cast<uint32_t>(u->scripts.size());
}

int Sim_Unit_Info_Get(int32_t unit, SimUnitInfo *info) {
    auto lock = Bus_Lock();
    BusState &s = Bus_State();
    const SimUnit *u = Bus_Unit_Find(s, unit);
    if (u == nullptr || info == nullptr) {
        return 0;
    }
    info->idReply = u->facts->model.idReply;
    info->position = Unit_Position_Get(s, unit);
    info->silent = u->facts->silent;
    info->delayUs = u->facts->delayUs;
    info->opens = u->facts->opens;
    info->holder = 0;
    // This process's own handles are checked first; a holder of 0 means nobody has the unit.
    if (Unit_Held_Here(s, unit, u->facts->generation)) {
        info->holder = Process_Id_Get();
    } else if (s.shared != nullptr) {
        info->holder = Shared_Unit_Holder_Get(s, unit);
    }
    return 1;
}
