// A test on simulated units: a fresh bus per test, helpers to read what went
// over the wire, and a teardown that fails on any leak or violation.
#ifndef NUVARI_TESTS_SIMULATED_FIXTURE_H
#define NUVARI_TESTS_SIMULATED_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nuvari_simulated/simulated_bus.h>
#include <nuvari_win32/win32_types.h>

#include "nuvari.h"
#include "nuvari_unit.h"

using Bytes = std::vector<uint8_t>;

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { Sim_Reset(); }

    void TearDown() override {
        ExpectLedgerHeldBySlotsOnly();
        for (int16_t id = 0; id < 4; ++id) {
            Nuvari_Device_Close(id);
        }
        ExpectLedgerEmpty();
        ExpectNoViolations();
    }

    // Nothing at all is live: no slot is open and nothing was left behind.
    static void ExpectLedgerEmpty() {
        for (int kind = 0; kind < SimResource_Count; ++kind) {
            EXPECT_EQ(Sim_Ledger_Live(static_cast<SimResource>(kind)), 0u)
                << "resource kind " << kind << " still live";
        }
    }

    // Transfers made since the log was cleared, writes and reads.
    static size_t TransferCount() {
        return CallCount(SimCall_WinUsb_WritePipe) + CallCount(SimCall_WinUsb_ReadPipe);
    }

    // Open slots own one file handle and one WinUSB handle each; nothing else lives.
    static void ExpectLedgerHeldBySlotsOnly() {
        EXPECT_EQ(Sim_Ledger_Live(SimResource_DeviceInfoSet), 0u);
        EXPECT_EQ(Sim_Ledger_Live(SimResource_MemoryBlock), 0u);
        EXPECT_EQ(Sim_Ledger_Live(SimResource_FileHandle), Sim_Ledger_Live(SimResource_UsbHandle));
        EXPECT_LE(Sim_Ledger_Live(SimResource_FileHandle), 4u);
    }

    static void ExpectNoViolations() {
        const uint32_t count = Sim_Violation_Count();
        for (uint32_t i = 0; i < count; ++i) {
            char text[256];
            Sim_Violation_Get(i, text, sizeof text);
            ADD_FAILURE() << "simulated platform violation: " << text;
        }
    }

    // A unit at the end of the enumeration; the path defaults to one of its own.
    static int32_t AddUnit(uint8_t idReply, const std::string &path = "") {
        const std::string name =
            path.empty() ? "\\\\?\\usb#sim#unit" + std::to_string(Sim_Unit_Total()) : path;
        return Sim_Unit_Add(name.c_str(), idReply);
    }

    // A unit reporting `deviceId`, opened, with the log emptied afterwards.
    static int32_t OpenUnit(int16_t deviceId) {
        const int32_t unit = AddUnit(static_cast<uint8_t>(deviceId));
        EXPECT_EQ(Nuvari_Device_Open(deviceId), Ok);
        Sim_Log_Clear();
        return unit;
    }

    // The length of the interface path the platform hands out for a unit.
    static uint32_t PathLength(int32_t unit) { return Sim_Unit_Path_Get(unit, nullptr, 0); }

    // Whether the simulated platform sees `call`: on Windows the kernel calls are the
    // system's own, so they leave no record and cannot be faulted.
    static bool Observed(SimCall call) {
        switch (call) {
        case SimCall_CreateFileW:
        case SimCall_CloseHandle:
        case SimCall_LocalAlloc:
        case SimCall_LocalFree:
        case SimCall_GetLastError:
            return Sim_Kernel_Observed() != 0;
        default:
            return true;
        }
    }

    // The calls of a sequence that the log can show.
    static std::vector<SimCall> Observable(std::vector<SimCall> calls) {
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](SimCall call) { return !Observed(call); }),
                    calls.end());
        return calls;
    }

    static void Script(int32_t unit, uint8_t op, const Bytes &reply) {
        Sim_Unit_Reply_Script(unit, op, reply.data(), static_cast<uint32_t>(reply.size()));
    }

    static std::vector<SimCallRecord> Log() {
        std::vector<SimCallRecord> records(Sim_Log_Count());
        for (uint32_t i = 0; i < records.size(); ++i) {
            Sim_Log_Get(i, &records[i]);
        }
        return records;
    }

    static std::vector<SimCall> Calls() {
        std::vector<SimCall> calls;
        for (const SimCallRecord &record : Log()) {
            calls.push_back(record.call);
        }
        return calls;
    }

    static size_t CallCount(SimCall call) {
        size_t count = 0;
        for (const SimCallRecord &record : Log()) {
            count += record.call == call;
        }
        return count;
    }

    // The requests written to the OUT pipe, in order.
    static std::vector<Bytes> Requests() {
        std::vector<Bytes> requests;
        for (const SimCallRecord &record : Log()) {
            if (record.call == SimCall_WinUsb_WritePipe) {
                requests.emplace_back(record.data, record.data + std::min<uint32_t>(
                                                                   record.dataLength,
                                                                   SIM_RECORD_DATA));
            }
        }
        return requests;
    }

    // The lengths asked of the IN pipe, in order.
    static std::vector<uint32_t> ReadLengths() {
        std::vector<uint32_t> lengths;
        for (const SimCallRecord &record : Log()) {
            if (record.call == SimCall_WinUsb_ReadPipe) {
                lengths.push_back(record.size);
            }
        }
        return lengths;
    }
};

#endif
