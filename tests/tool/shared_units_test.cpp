// The shared simulated units as programs see them: nuvari runs as separate
// processes, and this test joins them on the same units. Each test has a
// folder of its own as XDG_RUNTIME_DIR, so it never sees the user's units
// nor another test's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nuvari_simulated/simulated_bus.h>

#include "nuvari.h"
#include "status_messages.h"
#include "tool_process.h"

namespace {

constexpr const char *FileName = "nuvari-sim-units";

class SharedUnits : public ::testing::Test {
protected:
    void SetUp() override {
        Sim_Reset();
        units_ = Scratch_Dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("XDG_RUNTIME_DIR", units_.c_str(), 1);
    }

    void TearDown() override {
        // A program a failed test left running ends with it.
        for (pid_t pid : started_) {
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        for (int16_t id = 0; id < 4; ++id) {
            Nuvari_Device_Close(id);
        }
        Sim_Reset();
        std::filesystem::remove_all(units_);
    }

    // This process on the folder's shared units, as a program starts.
    void Join() { ASSERT_EQ(Sim_Shared_Use(), 1); }

    std::string StatePath() const { return units_ + "/" + FileName; }

    // nuvari on the folder's units, started and left running.
    pid_t Start(const std::vector<std::string> &args, std::string *out) {
        *out = Scratch_Dir("run" + std::to_string(runs_++));
        const pid_t pid = Tool_Spawn(args, std::nullopt, *out, units_);
        started_.push_back(pid);
        return pid;
    }

    ToolRun Run(const std::vector<std::string> &args) {
        std::string dir;
        const pid_t pid = Start(args, &dir);
        ToolRun run = Tool_Wait(pid, dir);
        std::filesystem::remove_all(dir);
        return run;
    }

    // The unit that answers with `id` (units are numbered from 0 in order made).
    static int32_t UnitOf(uint8_t id) {
        for (int32_t unit = 0; unit < Sim_Unit_Total(); ++unit) {
            SimUnitInfo info;
            if (Sim_Unit_Info_Get(unit, &info) && info.idReply == id) {
                return unit;
            }
        }
        return -1;
    }

    static int32_t HolderOf(uint8_t id) {
        SimUnitInfo info{};
        Sim_Unit_Info_Get(UnitOf(id), &info);
        return info.holder;
    }

    // Waits (boundedly) until `pid` holds the unit answering with `id`.
    static bool HeldBy(uint8_t id, pid_t pid) {
        for (int i = 0; i < 500 && HolderOf(id) != pid; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return HolderOf(id) == pid;
    }

    static std::vector<std::string> Lines(const std::string &text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // A run refused because another program held the unit: before the ID
    // query (no unit answers), or between it and the open (open failed).
    static bool Refused(const ToolRun &run) {
        return (run.exit == ExitStatusBase + DeviceNotFound &&
                run.err.find("another program holds open") != std::string::npos) ||
               (run.exit == ExitStatusBase + OpenFailed &&
                run.err.find("another program may be using it") != std::string::npos);
    }

    std::string units_;
    int runs_ = 0;
    std::vector<pid_t> started_;
};

TEST_F(SharedUnits, AChannelStartedByOneProgramHasSampledWhatTheModelSaysWhenAnotherReads) {
    Join();
    constexpr uint64_t PeriodUs = 10000;
    const uint64_t beforeStart = Sim_Clock_Now();
    ASSERT_EQ(Run({"start", "0", "1", "--mode", "1", "--cycle", "10"}).exit, ExitOk);
    const uint64_t afterStart = Sim_Clock_Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const uint64_t beforeRead = Sim_Clock_Now();
    const ToolRun fifo = Run({"fifo", "0", "1", "--count", "512"});
    const uint64_t afterRead = Sim_Clock_Now();
    ASSERT_EQ(fifo.exit, ExitOk) << fifo.err;

    const std::vector<std::string> lines = Lines(fifo.out);
    ASSERT_FALSE(lines.empty());
    const size_t entries = lines.size() - 1; // a header line first
    EXPECT_GE(entries, (beforeRead - afterStart) / PeriodUs);
    EXPECT_LE(entries, (afterRead - beforeStart) / PeriodUs);
    // Unit ID 0, channel 1 counts 2000 pulses/s: 20 in every 10 ms period.
    for (size_t i = 0; i < entries; ++i) {
        EXPECT_EQ(lines[i + 1], std::to_string(i) + ",20," + std::to_string(i + 1));
    }
    SimChannelState st{};
    ASSERT_TRUE(Sim_Channel_Get(UnitOf(0), 1, &st));
    EXPECT_EQ(st.running, 1) << "the channel runs on after both programs ended";
}

TEST_F(SharedUnits, TheFifoOfAChannelNobodyHoldsKeepsFillingAndOverflows) {
    Join();
    ASSERT_EQ(Run({"start", "2", "0", "--mode", "1", "--cycle", "1"}).exit, ExitOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const ToolRun read = Run({"read", "2", "0"});
    EXPECT_EQ(read.exit, ExitOk) << read.err;
    EXPECT_NE(read.out.find("running"), std::string::npos) << read.out;
    SimChannelState st{};
    ASSERT_TRUE(Sim_Channel_Get(UnitOf(2), 0, &st));
    EXPECT_EQ(st.fifoCount, uint32_t{SIM_FIFO_CAPACITY});
    EXPECT_EQ(st.fifoOverflow, 1);
}

TEST_F(SharedUnits, AUnitOneProgramHoldsAnswersNoOtherUntilItsHolderEnds) {
    Join();
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    EXPECT_EQ(HolderOf(0), getpid());
    const ToolRun refused = Run({"read", "0", "0"});
    EXPECT_EQ(refused.exit, ExitStatusBase + DeviceNotFound);
    EXPECT_NE(refused.err.find("another program holds open"), std::string::npos) << refused.err;
    EXPECT_EQ(Run({"read", "1", "0"}).exit, ExitOk) << "other units stay free";
    Nuvari_Device_Close(0);
    EXPECT_EQ(HolderOf(0), 0);
    EXPECT_EQ(Run({"read", "0", "0"}).exit, ExitOk);

    // The other way round: a program holds it, this one is refused until it ends.
    std::string dir;
    const pid_t watch = Start({"watch", "0", "--interval", "20", "--count", "50"}, &dir);
    ASSERT_TRUE(HeldBy(0, watch));
    EXPECT_EQ(Nuvari_Device_Open(0), DeviceNotFound);
    EXPECT_EQ(Tool_Wait(watch, dir).exit, ExitOk);
    EXPECT_EQ(Nuvari_Device_Open(0), Ok);
}

TEST_F(SharedUnits, AUnitUnpluggedFromItsHolderIsFreeOnceItIsBack) {
    Join();
    ASSERT_EQ(Nuvari_Device_Open(1), Ok);
    EXPECT_EQ(Run({"sim", "unplug", "1"}).exit, ExitOk);
    EXPECT_EQ(Run({"sim", "plug", "1"}).exit, ExitOk);
    EXPECT_EQ(Run({"read", "1", "0"}).exit, ExitOk) << "the old holder's handle is dead";
    uint8_t status = 0;
    EXPECT_EQ(Nuvari_Status_Read(1, 0, &status), TransferFailed);
}

TEST_F(SharedUnits, AHolderKilledWithSigkillReleasesItsUnit) {
    Join();
    std::string dir;
    const pid_t watch = Start({"watch", "3", "--interval", "20"}, &dir);
    ASSERT_TRUE(HeldBy(3, watch));
    EXPECT_EQ(Nuvari_Device_Open(3), DeviceNotFound);
    kill(watch, SIGKILL);
    EXPECT_EQ(Tool_Wait(watch, dir).exit, 128 + SIGKILL);
    EXPECT_EQ(HolderOf(3), 0);
    EXPECT_EQ(Nuvari_Device_Open(3), Ok);
    EXPECT_EQ(HolderOf(3), getpid());
}

TEST_F(SharedUnits, TwoProgramsDriveTwoUnitsAtOnce) {
    const std::string out = Scratch_Dir("recordings");
    std::vector<std::string> dirs(2);
    std::vector<pid_t> pids;
    for (int id : {0, 1}) {
        pids.push_back(Start({"record", std::to_string(id) + ":1", "--mode", "1", "--cycle", "2",
                              "--duration", "0.4", "--out", out + "/" + std::to_string(id) +
                                                                ".csv"},
                             &dirs[static_cast<size_t>(id)]));
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        const ToolRun run = Tool_Wait(pids[i], dirs[i]);
        EXPECT_EQ(run.exit, ExitOk) << run.err;
        // The entries (rows without an event): host_time,sample_time,unit,channel,
        // sample_index,first,second,...
        std::vector<std::string> entries;
        for (const std::string &line : Lines(File_Read(out + "/" + std::to_string(i) + ".csv"))) {
            if (line[0] != '#' && line.rfind("host_time,", 0) != 0 &&
                line.find(",,,,", line.size() - 4) != std::string::npos) {
                entries.push_back(line);
            }
        }
        // 0.4 s of 2 ms periods, each entry numbered on from the one before.
        EXPECT_GE(entries.size(), 150u);
        for (size_t n = 0; n < entries.size(); ++n) {
            std::vector<std::string> fields;
            std::stringstream row(entries[n]);
            for (std::string field; std::getline(row, field, ',');) {
                fields.push_back(field);
            }
            ASSERT_GE(fields.size(), 7u) << entries[n];
            EXPECT_EQ(fields[4], std::to_string(n + 1)) << "sample index: " << entries[n];
            EXPECT_EQ(fields[6], std::to_string(n + 1)) << "sample number: " << entries[n];
        }
    }
    std::filesystem::remove_all(out);
}

TEST_F(SharedUnits, SimCommandsChangeTheUnitsEveryProgramSees) {
    Join();
    ASSERT_EQ(Run({"sim", "reset", "--units", "1,0"}).exit, ExitOk);
    EXPECT_EQ(Run({"list"}).out, "unit 0\nunit 1\n");
    EXPECT_EQ(Run({"sim", "unplug", "1"}).exit, ExitOk);
    EXPECT_EQ(Run({"list"}).out, "unit 0\n");
    EXPECT_EQ(Run({"sim", "plug", "1", "--position", "1"}).exit, ExitOk);
    EXPECT_EQ(Sim_Unit_Position(UnitOf(1)), 1);
    EXPECT_EQ(Run({"sim", "rate", "0", "2", "5000"}).exit, ExitOk);
    SimChannelState st{};
    ASSERT_TRUE(Sim_Channel_Get(UnitOf(0), 2, &st));
    EXPECT_EQ(st.rate, 5000u);

    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    const ToolRun show = Run({"sim", "show"});
    EXPECT_EQ(show.exit, ExitOk);
    EXPECT_NE(show.out.find("state file " + StatePath()), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("ID 1: position 1, free\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("ID 0: position 0, held by process " + std::to_string(getpid())),
              std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("   2  stopped      0      1     5000"), std::string::npos)
        << show.out;

    // A silent unit: the holder's transfers time out, within the bounded wait.
    EXPECT_EQ(Run({"sim", "silent", "0", "on"}).exit, ExitOk);
    uint8_t status = 0;
    EXPECT_EQ(Nuvari_Status_Read(0, 0, &status), TransferFailed);
    EXPECT_EQ(Run({"sim", "silent", "0", "off"}).exit, ExitOk);
    EXPECT_EQ(Nuvari_Status_Read(0, 0, &status), Ok);
}

struct DamageCase {
    const char *what;
    std::function<void(const std::string &path)> damage;
    const char *reason; // the message's account of it
};

void Bytes_Write(const std::string &path, long offset, const std::string &bytes) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(SharedUnits, AStateFileThatCannotBeUsedIsReplacedByFreshUnitsWithOneMessage) {
    const DamageCase cases[] = {
        {"foreign", [](const std::string &p) { Bytes_Write(p, 0, "not ours"); },
         "is not a state file of simulated units"},
        {"truncated", [](const std::string &p) { std::filesystem::resize_file(p, 1000); },
         "has the wrong size"},
        {"empty", [](const std::string &p) { std::filesystem::resize_file(p, 0); }, nullptr},
        {"of an older layout",
         [](const std::string &p) { Bytes_Write(p, 8, std::string("\0\0\0\0", 4)); },
         "has the layout of another version"},
        {"with impossible units",
         [](const std::string &p) { Bytes_Write(p, 128, std::string(256, '\xFF')); },
         "holds units that cannot be"},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(StatePath());
        ASSERT_EQ(Run({"start", "1", "0", "--mode", "0"}).exit, ExitOk);
        c.damage(StatePath());
        const ToolRun first = Run({"list"});
        EXPECT_EQ(first.exit, ExitOk);
        EXPECT_EQ(first.out, "unit 0\nunit 1\nunit 2\nunit 3\n");
        const std::vector<std::string> said = Lines(first.err);
        if (c.reason == nullptr) {
            EXPECT_TRUE(said.empty()) << first.err;
        } else {
            ASSERT_EQ(said.size(), 1u) << first.err;
            EXPECT_NE(said[0].find(c.reason), std::string::npos) << said[0];
        }
        const ToolRun after = Run({"read", "1", "0"});
        EXPECT_EQ(after.err, "") << "a fresh file is used as it is";
        EXPECT_EQ(after.out, "unit 1 channel 0: stopped, first 0, second 0, fifo 0\n");
    }
}

TEST_F(SharedUnits, AProgramThatDiesHoldingTheFilesLockLeavesItToTheNext) {
    // Layout 1 of the file: magic, layout, size and boot id, then the lock at byte 56.
    constexpr long LockOffset = 56;
    for (bool scribbled : {false, true}) {
        SCOPED_TRACE(scribbled ? "units left unsound" : "units left sound");
        std::filesystem::remove(StatePath());
        ASSERT_EQ(Run({"start", "3", "0", "--mode", "0"}).exit, ExitOk);
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(StatePath().c_str(), O_RDWR);
            void *at = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (at == MAP_FAILED ||
                pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(at) +
                                                                       LockOffset)) != 0) {
                _exit(1);
            }
            if (scribbled) {
                std::memset(static_cast<char *>(at) + 128, 0xFF, 256);
            }
            _exit(0); // dies holding the lock
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const ToolRun run = Run({"read", "3", "0"});
        EXPECT_EQ(run.exit, ExitOk) << run.err;
        if (scribbled) {
            EXPECT_NE(run.err.find("a program ended while changing the units"), std::string::npos)
                << run.err;
            EXPECT_NE(run.out.find("stopped"), std::string::npos) << "fresh units: " << run.out;
        } else {
            EXPECT_EQ(run.err, "");
            EXPECT_NE(run.out.find("running"), std::string::npos) << "kept: " << run.out;
        }
    }
}

TEST_F(SharedUnits, ProgramsThatStartAtOnceShareOneStateFile) {
    std::vector<pid_t> pids;
    std::vector<std::string> dirs(8);
    for (std::string &dir : dirs) {
        pids.push_back(Start({"start", "0", "2", "--mode", "0"}, &dir));
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        const ToolRun run = Tool_Wait(pids[i], dirs[i]);
        // One may find the unit held by another for a moment: that is all.
        EXPECT_TRUE(run.exit == ExitOk || Refused(run)) << run.err;
        EXPECT_EQ(run.err.find("state file"), std::string::npos) << run.err;
    }
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(units_)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{FileName});
    struct stat st;
    ASSERT_EQ(stat(StatePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Join();
    SimChannelState state{};
    ASSERT_TRUE(Sim_Channel_Get(UnitOf(0), 2, &state));
    EXPECT_EQ(state.running, 1);
}

TEST_F(SharedUnits, ManyProgramsOpeningAndClosingOneUnitLeaveItConsistentAndFree) {
    std::vector<pid_t> pids;
    std::vector<std::string> dirs(24);
    for (size_t i = 0; i < dirs.size(); ++i) {
        pids.push_back(Start(i % 2 == 0 ? std::vector<std::string>{"read", "0", "1"}
                                        : std::vector<std::string>{"start", "0", "1", "--mode",
                                                                   "0"},
                             &dirs[i]));
    }
    int done = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
        const ToolRun run = Tool_Wait(pids[i], dirs[i]);
        EXPECT_TRUE(run.exit == ExitOk || Refused(run)) << run.exit << ": " << run.err;
        done += run.exit == ExitOk;
    }
    EXPECT_GE(done, 1);
    Join();
    EXPECT_EQ(HolderOf(0), 0) << "every holder has ended";
    EXPECT_EQ(Nuvari_Device_Open(0), Ok);
    uint8_t status = 0;
    EXPECT_EQ(Nuvari_Status_Read(0, 1, &status), Ok);
}

TEST_F(SharedUnits, APrivateBusNeverTouchesTheStateFile) {
    Sim_Reset();
    Sim_Unit_Add("\\\\?\\usb#private#unit0", 0);
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    Nuvari_Device_Close(0);
    EXPECT_FALSE(File_Exists(StatePath()));
    EXPECT_EQ(Sim_Shared_Path_Get(nullptr, 0), 0u);
}

TEST_F(SharedUnits, WithoutXdgRuntimeDirTheStateLivesInAFolderOfTheUsersOwn) {
    const std::string temp = units_ + "/temp";
    std::filesystem::create_directories(temp);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", temp.c_str(), 1);
    Join();
    const std::string folder = temp + "/nuvari-sim-" + std::to_string(getuid());
    std::string path(Sim_Shared_Path_Get(nullptr, 0), '\0');
    Sim_Shared_Path_Get(&path[0], static_cast<uint32_t>(path.size() + 1));
    EXPECT_EQ(path, folder + "/" + FileName);
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unsetenv("TMPDIR");
}

} // namespace
