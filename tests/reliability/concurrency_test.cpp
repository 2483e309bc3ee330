// Calls from several threads at once, meant to run under ThreadSanitizer.
// Units in use by different threads never meet; calls that misuse one slot
// from two threads are serialised, so the simulated platform never sees two exchanges
// interleave on a unit and a close never frees a handle under a call.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "reliability/command_calls.h"
#include "support/simulated_fixture.h"

namespace {

constexpr int DriverRounds = 5000;
constexpr int ReopenRounds = 5000;
constexpr int MisuseRounds = 10000;

// What the threads saw that they should not have; checked after they join,
// since the test framework is not to be called from several threads.
class Findings {
public:
    void Add(const std::string &what) {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_++ == 0) {
            first_ = what;
        }
    }
    int Count() const { return count_; }
    std::string First() const { return first_; }

private:
    std::mutex lock_;
    std::atomic<int> count_{0};
    std::string first_;
};

// One round of every command on one slot; each result must be one of `allowed`.
int Commands_Round(int16_t id, int round, std::initializer_list<ResultCode> allowed,
                   Findings &findings) {
    int calls = 0;
    for (const CommandCall &command : Command_Calls()) {
        Outputs out;
        const uint8_t channel = static_cast<uint8_t>(round % 3);
        const ResultCode result = command.run(id, channel, command.validArgument, out);
        ++calls;
        bool expected = false;
        for (ResultCode a : allowed) {
            expected = expected || a == result;
        }
        const std::string range = Outputs_Check(out, result);
        if (!expected || !range.empty()) {
            findings.Add(std::string(command.name) + " on " + std::to_string(id) + ": result " +
                         std::to_string(result) + " " + range);
        }
    }
    return calls;
}

class Concurrency : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        Sim_Log_Enable(0); // the log keeps only so many records
        for (uint8_t id = 0; id < 4; ++id) {
            AddUnit(id);
        }
    }

    void ExpectNoFindings(const Findings &findings) {
        EXPECT_EQ(findings.Count(), 0) << "first: " << findings.First();
        ExpectNoViolations();
    }
};

TEST_F(Concurrency, ThreeUnitsDrivenInParallelWhileAFourthOpensAndCloses) {
    for (int16_t id = 0; id < 3; ++id) {
        ASSERT_EQ(Nuvari_Device_Open(id), Ok);
    }
    Findings findings;
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    for (int16_t id = 0; id < 3; ++id) {
        threads.emplace_back([&, id] {
            for (int round = 0; round < DriverRounds; ++round) {
                // Now and then enough entries for a read of two chunks.
                for (int i = 0; round % 10 == 0 && i < 260; ++i) {
                    Sim_Fifo_Push(id, static_cast<uint8_t>(round % 3), static_cast<uint16_t>(i), 9);
                }
                calls += Commands_Round(id, round, {Ok}, findings);
            }
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < ReopenRounds; ++round) {
            const ResultCode opened = Nuvari_Device_Open(3);
            if (opened != Ok) {
                findings.Add("open of 3: " + std::to_string(opened));
            }
            int32_t first = 0, second = 0;
            if (Nuvari_Counter_Read(3, 0, &first, &second) != Ok) {
                findings.Add("counter read on 3");
            }
            Nuvari_Device_Close(3);
            calls += 3;
        }
    });
    for (std::thread &t : threads) {
        t.join();
    }
    std::printf("[ concurrency ] 4 threads, %ld calls\n", calls.load());
    ExpectNoFindings(findings);
    ExpectLedgerHeldBySlotsOnly();
    EXPECT_EQ(Sim_Ledger_Live(SimResource_UsbHandle), 3u);
}

TEST_F(Concurrency, TwoThreadsMisusingOneSlotAreSerialised) {
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    Findings findings;
    std::atomic<long> calls{0};
    // Both issue every command on slot 0; each also closes it now and then,
    // and one opens it again, so calls overlap each other, a close and an open.
    auto misuse = [&](bool reopens) {
        for (int round = 0; round < MisuseRounds; ++round) {
            calls += Commands_Round(0, round, {Ok, NotOpen}, findings);
            if (round % 7 == (reopens ? 3 : 5)) {
                Nuvari_Device_Close(0);
                ++calls;
            }
            if (reopens && round % 7 == 6) {
                const ResultCode opened = Nuvari_Device_Open(0);
                if (opened != Ok && opened != AlreadyOpen) {
                    findings.Add("open of 0: " + std::to_string(opened));
                }
                ++calls;
            }
        }
    };
    std::thread first(misuse, true);
    std::thread second(misuse, false);
    first.join();
    second.join();
    std::printf("[ concurrency ] 2 threads on one slot, %ld calls\n", calls.load());
    ExpectNoFindings(findings);
    ExpectLedgerHeldBySlotsOnly();
}

// Opens that overlap: two threads open the same ID at the same moment, round
// after round, while a third opens and closes another. Between them the two
// get the unit once (one Ok, one AlreadyOpen), and no unit is ever held twice.
TEST_F(Concurrency, OpensAtTheSameMomentGiveEachUnitToOneSlotOnce) {
    constexpr int Rounds = 2000;
    Findings findings;
    std::atomic<int> results[2][Rounds] = {};
    // Rounds are driven from here: each starts both openers, waits for both
    // results, checks them and closes the unit again.
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    auto racer = [&](int which) {
        for (int round = 1; round <= Rounds; ++round) {
            while (go.load() < round) {
            }
            results[which][round - 1] = Nuvari_Device_Open(0);
            done.fetch_add(1);
        }
    };
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) {
            const ResultCode opened = Nuvari_Device_Open(1);
            if (opened != Ok) {
                findings.Add("open of 1: " + std::to_string(opened));
            }
            Nuvari_Device_Close(1);
        }
    });
    std::thread first(racer, 0);
    std::thread second(racer, 1);
    for (int round = 1; round <= Rounds; ++round) {
        go.store(round);
        while (done.load() < 2 * round) {
        }
        const int a = results[0][round - 1], b = results[1][round - 1];
        if (!((a == Ok && b == AlreadyOpen) || (a == AlreadyOpen && b == Ok))) {
            findings.Add("round " + std::to_string(round) + ": " + std::to_string(a) + " and " +
                         std::to_string(b));
        }
        if (Sim_Ledger_Live(SimResource_UsbHandle) > 2) {
            findings.Add("round " + std::to_string(round) + ": a unit held twice");
        }
        Nuvari_Device_Close(0);
    }
    first.join();
    second.join();
    stop = true;
    other.join();
    ExpectNoFindings(findings);
    ExpectLedgerEmpty();
}

} // namespace
