/*
 * Turns ledger ids into fake handles and back, and keeps the violations found when a handle does
 * not lead to a live entry. A failed lookup elsewhere ends in Ledger_Miss_Record, which decodes
 * the handle again and compares its id with the counter to choose the wording. The helpers that
 * take a BusState do no locking of their own, while the Sim_ queries take the bus lock.
 */
#include "ledger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_link.h"

namespace {

constexpr uintptr_t HandleTagBase = 0xA0;

const char *Resource_Name(SimResource kind) {
    switch (kind) {
    case SimResource_DeviceInfoSet: return "device information set";
    case SimResource_MemoryBlock: return "memory block";
    case SimResource_FileHandle: return "file handle";
    case SimResource_UsbHandle: return "WinUSB handle";
    default: return "resource";
    }
}

} // namespace

void *Handle_Make(SimResource kind, uint64_t id) {
    // Id 5 with a kind of value 1 gives 0x5A1: the id above, the tag 0xA1 in the low byte.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(id << 8) |
                                    (HandleTagBase + static_cast<uintptr_t>(kind)));
}

uint64_t Handle_Id(const void *handle, SimResource kind) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    // A null, an invalid or another kind's handle fails the tag test, so 0 must stay unused as an
    // id.
    if ((value & 0xFF) != HandleTagBase + static_cast<uintptr_t>(kind)) {
        return 0;
    }
    return static_cast<uint64_t>(value >> 8);
}

uint64_t Ledger_Id_New(BusState &s) { return s.nextId++; }

void Violation_Record(BusState &s, const char *format, ...) {
    ++s.violationCount;
    // The count has already gone up, so it stays exact when texts are no longer kept.
    if (s.violations.size() >= ViolationTextsKept) {
        return;
    }
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    s.violations.emplace_back(text);
}

void Ledger_Miss_Record(BusState &s, SimResource kind, const void *handle, const char *call,
                        bool release) {
    const uint64_t id = Handle_Id(handle, kind);
    const char *name = Resource_Name(kind);
    // Callers come here after a live lookup missed, so an id below the counter was released: with
    // nextId 7, id 5 is released and id 9 unknown.
    if (id != 0 && id < s.nextId) {
        if (release) {
            Violation_Record(s, "%s: double release of %s %llu", call, name,
                             static_cast<unsigned long long>(id));
        } else {
            Violation_Record(s, "%s: use of released %s %llu", call, name,
                             static_cast<unsigned long long>(id));
        }
    } else {
        Violation_Record(s, "%s: unknown %s %p", call, name, handle);
    }
}

void Ledger_Blocks_Free(BusState &s) {
    for (const auto &block : s.blocks) {
        std::free(const_cast<void *>(block.first));
    }
    s.blocks.clear();
}

uint32_t Sim_Ledger_Live(SimResource kind) {
    auto lock = Bus_Lock();
    BusState &s = Bus_State();
    switch (kind) {
    case SimResource_DeviceInfoSet: return static_cast<uint32_t>(s.sets.size());
    case SimResource_MemoryBlock: return static_cast<uint32_t>(s.blocks.size());
    case SimResource_FileHandle: return File_Live_Count(s);
    case SimResource_UsbHandle: return static_cast<uint32_t>(s.usbs.size());
    default: return 0;
    }
}

uint32_t Sim_Violation_Count(void) {
    auto lock = Bus_Lock();
    return Bus_State().violationCount;
}

int Sim_Violation_Get(uint32_t i, char *text, size_t capacity) {
    auto lock = Bus_Lock();
    const BusState &s = Bus_State();
    // The bound is the count, not the kept texts; an index between them still returns 1, with the
    // substitute text.
    if (i >= s.violationCount || text == nullptr || capacity == 0) {
        return 0;
    }
    const char *source = i < s.violations.size() ? s.violations[i].c_str()
                                                 : "(text not kept: too many violations)";
    std::snprintf(text, capacity, "%s", source);
    return 1;
}
