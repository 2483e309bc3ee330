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

#include <algorithm>
#include <atomic>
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
#include "state_file.h"
#include "status_messages.h"
#include "tool_process.h"

namespace {

// The tests look for this one name in two places: directly in the folder set as XDG_RUNTIME_DIR,
// and in the per-user folder used when that variable is unset. One test also expects it to be the
// folder's only entry, so a helper file left beside it would fail there.
constexpr const char *FileName = "nuvari-sim-units";

// Two sides meet on the file at StatePath(): child processes started by Start(), StartClosed() or
// Run(), and this process once it calls Join(). A test that only looks at what the programs print
// or write needs no Join(). A test that calls the library or the Sim_ getters on the shared units
// must join first.
class SharedUnits : public ::testing::Test {
protected:
    void SetUp() override {
        // The simulated bus is state of the whole test process, so what an earlier test left on it
        // is dropped before this test's folder is chosen.
        Sim_Reset();
        units_ = Scratch_Dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // This covers only the calls made in this process, and the 1 makes it replace a value that
        // is already set. The children are handed units_ explicitly by Start() and StartClosed().
        setenv("XDG_RUNTIME_DIR", units_.c_str(), 1);
    }

    // The children end first, then this process closes its units and leaves the bus, and only then
    // is the folder deleted, so nothing of the test still uses the state file when it goes.
    void TearDown() override {
        // A program a failed test left running ends with it.
        for (pid_t pid : started_) {
            // With WNOHANG the result is 0 only for a child that has not ended, which includes a
            // stopped one. A pid that was already waited for gives -1, so no signal goes to a
            // number the system may have handed to another process.
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        // The tests open IDs 0 to 3 at most and often return with some still open, so all four are
        // closed whether or not this test opened them.
        for (int16_t id = 0; id < 4; ++id) {
            Nuvari_Device_Close(id);
        }
        Sim_Reset();
        std::filesystem::remove_all(units_);
    }

    // This process on the folder's shared units, as a program starts.
    void Join() { ASSERT_EQ(Sim_Shared_Use(), 1); }

    std::string StatePath() const { return units_ + "/" + FileName; }

    // nuvari started with one of its standard streams closed, on the folder's units.
    pid_t StartClosed(int stream, const std::vector<std::string> &args, std::string *out) {
        *out = Scratch_Dir("run" + std::to_string(runs_++));
        // After -c and its script, sh takes the next argument as $0 and the rest as "$@", so the
        // folder and the tool's arguments arrive without being parsed as shell text. For stream 1
        // the script ends in `"$@" 1>&-`, where the space makes the digit a descriptor number.
        // Because of exec the shell's pid becomes nuvari's own, which HeldBy() and the /proc
        // lookup rely on.
        std::vector<std::string> argv = {
            "/bin/sh", "-c",
            "XDG_RUNTIME_DIR=\"$0\" exec \"$@\" " + std::to_string(stream) + ">&-", units_,
            NUVARI_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t pid = Program_Spawn(argv, *out);
        // Recorded at once, so that a test that returns early on a failed ASSERT still has its
        // program ended by TearDown().
        started_.push_back(pid);
        return pid;
    }

    // nuvari on the folder's units, started and left running.
    pid_t Start(const std::vector<std::string> &args, std::string *out) {
        *out = Scratch_Dir("run" + std::to_string(runs_++));
        const pid_t pid = Tool_Spawn(args, std::nullopt, *out, units_);
        started_.push_back(pid);
        return pid;
    }

    // Blocks until the program ends. Its output folder can go straight away because Tool_Wait()
    // has already put the output into the result; callers that use Start() directly keep their
    // folder until they remove it.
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

    // The info starts zeroed and the lookup's result is not checked, so 0 stands for a free unit
    // and also for an ID that filled nothing in.
    static int32_t HolderOf(uint8_t id) {
        SimUnitInfo info{};
        Sim_Unit_Info_Get(UnitOf(id), &info);
        return info.holder;
    }

    // Waits (boundedly) until `pid` holds the unit answering with `id`.
    static bool HeldBy(uint8_t id, pid_t pid) {
        // At most 500 waits of 10 ms, about 5 s. The holder is read once more after the loop, so
        // running out of tries gives false and a late success still counts.
        for (int i = 0; i < 500 && HolderOf(id) != pid; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return HolderOf(id) == pid;
    }

    // A final newline adds no empty line: "a\nb\n" gives two lines and an empty text gives none.
    // Tests that count messages or subtract a header line depend on this.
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
        // Both the exit code and the wording must match. The same codes can come from a unit that
        // is simply absent or fails to open, and those must not pass as a refusal caused by
        // another holder.
        return (run.exit == ExitStatusBase + DeviceNotFound &&
                run.err.find("another program holds open") != std::string::npos) ||
               (run.exit == ExitStatusBase + OpenFailed &&
                run.err.find("another program may be using it") != std::string::npos);
    }

    std::string units_;
    int runs_ = 0;
    // Pids stay here after they have been waited for; TearDown() tells the ended ones apart by
    // itself.
    std::vector<pid_t> started_;
};

TEST_F(SharedUnits, AChannelStartedByOneProgramHasSampledWhatTheModelSaysWhenAnotherReads) {
    Join();
    constexpr uint64_t PeriodUs = 10000;
    // The exact moments of the start and the read lie inside the child processes, so each is
    // bracketed by two clock readings. The fewest entries follow from the latest start and the
    // earliest read, the most from the earliest start and the latest read. With 250 ms between
    // them and a 10 ms period, the lower bound is at least 25.
    const uint64_t beforeStart = Sim_Clock_Now();
    ASSERT_EQ(Run({"start", "0", "1", "--mode", "1", "--cycle", "10"}).exit, ExitOk);
    const uint64_t afterStart = Sim_Clock_Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const uint64_t beforeRead = Sim_Clock_Now();
    // Asks for far more than the 25 or so entries expected, so the number of lines shows what the
    // FIFO held and not the limit of the request.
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
        // A row is the entry's place, the pulses of the period and the sample number. Places count
        // from 0 and sample numbers from 1, so the first rows are "0,20,1" and "1,20,2".
        EXPECT_EQ(lines[i + 1], std::to_string(i) + ",20," + std::to_string(i + 1));
    }
    SimChannelState st{};
    ASSERT_TRUE(Sim_Channel_Get(UnitOf(0), 1, &st));
    EXPECT_EQ(st.running, 1) << "the channel runs on after both programs ended";
}

TEST_F(SharedUnits, TheFifoOfAChannelNobodyHoldsKeepsFillingAndOverflows) {
    Join();
    ASSERT_EQ(Run({"start", "2", "0", "--mode", "1", "--cycle", "1"}).exit, ExitOk);
    // At one sample per millisecond this makes about 1100 samples. The wait has to outlast
    // SIM_FIFO_CAPACITY samples, or neither the full count nor the overflow flag below would be
    // reached.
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
    // The holder is recorded as a process id, so the test can compare it with its own here and
    // with a child's pid in HeldBy().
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
    // Fifty readings 20 ms apart keep the unit held for about a second. HeldBy() must succeed
    // before the open below is tried, otherwise this process could get the unit first and the
    // refusal would not be tested.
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
    // The library here still has ID 1 open from before the unplug. Plugging the unit back in makes
    // it available to others but does not revive that older handle, so the transfer fails even
    // though the unit answers the program above.
    EXPECT_EQ(Nuvari_Status_Read(1, 0, &status), TransferFailed);
}

TEST_F(SharedUnits, AHolderKilledWithSigkillReleasesItsUnit) {
    Join();
    std::string dir;
    const pid_t watch = Start({"watch", "3", "--interval", "20"}, &dir);
    ASSERT_TRUE(HeldBy(3, watch));
    EXPECT_EQ(Nuvari_Device_Open(3), DeviceNotFound);
    // SIGKILL cannot be caught, so the watcher gets no chance to close its unit. The holder can
    // read 0 below only if the units notice by themselves that the process is gone.
    kill(watch, SIGKILL);
    // A program ended by a signal is reported in the shell's manner, 128 plus the signal number:
    // 128 + 9 = 137 here.
    EXPECT_EQ(Tool_Wait(watch, dir).exit, 128 + SIGKILL);
    EXPECT_EQ(HolderOf(3), 0);
    EXPECT_EQ(Nuvari_Device_Open(3), Ok);
    EXPECT_EQ(HolderOf(3), getpid());
}

TEST_F(SharedUnits, TwoProgramsDriveTwoUnitsAtOnce) {
    const std::string out = Scratch_Dir("recordings");
    std::vector<std::string> dirs(2);
    std::vector<pid_t> pids;
    // Both recordings are started before either is waited for, so that they overlap. Waiting
    // inside this loop would run them one after the other and test nothing shared.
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
            // An entry row ends in four empty fields, where an event row has something filled in.
            // The search begins four characters from the end, so it can match only there. For a
            // line shorter than four the subtraction wraps to a huge position, the search finds
            // nothing and the line is left out.
            if (line[0] != '#' && line.rfind("host_time,", 0) != 0 &&
                line.find(",,,,", line.size() - 4) != std::string::npos) {
                entries.push_back(line);
            }
        }
        // 0.4 s of 2 ms periods, each entry numbered on from the one before.
        EXPECT_GE(entries.size(), 150u);
        // 0.4 s at 2 ms gives about 200 entries, and the floor of 150 allows for time lost at the
        // start and end. Counted from 0, field 4 is the sample index and field 6 the second value.
        // Both are 1 in the first entry, and a gap or a repeat shifts one of them.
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
    // The units are named in the order 1, 0, while the list below comes out as 0, 1: it is ordered
    // by ID and not by the order given here.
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
    // The unit stays open in this process all through the silence. Unlike an unplug, silence
    // leaves the handle usable, so the second read succeeds without another open.
    uint8_t status = 0;
    EXPECT_EQ(Nuvari_Status_Read(0, 0, &status), TransferFailed);
    EXPECT_EQ(Run({"sim", "silent", "0", "off"}).exit, ExitOk);
    EXPECT_EQ(Nuvari_Status_Read(0, 0, &status), Ok);
}

struct DamageCase {
    const char *what;
    std::function<void(const std::string &path)> damage;
    // Null where no message is expected. The test that deletes or replaces the file under a
    // running program does not look at it and passes null too.
    const char *reason; // the message's account of it
};

// Opening for both reading and writing keeps the file's length and its other bytes; opening for
// output alone would empty it. The file must already exist.
void Bytes_Write(const std::string &path, long offset, const std::string &bytes) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(SharedUnits, AStateFileThatCannotBeUsedIsReplacedByFreshUnitsWithOneMessage) {
    // The offsets follow the file's layout: the magic at 0, the layout number at 8 and data of the
    // units from 128. The string of zero bytes needs its explicit length, since as a plain C
    // string it would end at once and write nothing.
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
        // Makes a sound file and marks it with a running channel. If the old units survived the
        // damage, the last check of the round would show the channel running instead of stopped
        // with zero counts.
        ASSERT_EQ(Run({"start", "1", "0", "--mode", "0"}).exit, ExitOk);
        c.damage(StatePath());
        // The first program after the damage is the one that replaces the file and may say so. The
        // second, further down, must find a file it can use without a word.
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
        // The child locks the mutex through a mapping of its own and leaves without unlocking, so
        // the lock's owner is a dead process. It uses _exit so that the copy of the test program
        // runs no exit handlers and flushes no buffered output a second time.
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
                // Overwrites bytes 128 to 383, past the lock at 56 and inside the 4096 bytes
                // mapped. The lock itself stays intact, so the next program can still take it and
                // must then judge the units behind it.
                std::memset(static_cast<char *>(at) + 128, 0xFF, 256);
            }
            _exit(0); // dies holding the lock
        }
        int status = 0;
        // The child has to be dead before the next program runs; otherwise that program would meet
        // a lock that still has a living owner, which is a different case.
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
    // No Join() or earlier run has made the state file, so the eight programs race to create it.
    // All are started before the first is waited for.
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
    // The comparison covers the whole folder, so it also fails if a program leaves a temporary
    // file behind. It comes before Join(), while only the started programs have touched the
    // folder.
    EXPECT_EQ(names, std::vector<std::string>{FileName});
    struct stat st;
    ASSERT_EQ(stat(StatePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Join();
    SimChannelState state{};
    ASSERT_TRUE(Sim_Channel_Get(UnitOf(0), 2, &state));
    // Each program that got the unit started this channel. Finding it running also shows that no
    // later starter put a fresh file in place of the one in use.
    EXPECT_EQ(state.running, 1);
}

TEST_F(SharedUnits, ManyProgramsOpeningAndClosingOneUnitLeaveItConsistentAndFree) {
    std::vector<pid_t> pids;
    std::vector<std::string> dirs(24);
    for (size_t i = 0; i < dirs.size(); ++i) {
        // Even places read and odd places start the same channel, twelve of each, so both kinds of
        // run compete for unit 0.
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
    // A refusal is allowed for any single run, but if all 24 were refused, nobody would have held
    // the unit: it would be stuck, not busy.
    EXPECT_GE(done, 1);
    Join();
    EXPECT_EQ(HolderOf(0), 0) << "every holder has ended";
    EXPECT_EQ(Nuvari_Device_Open(0), Ok);
    uint8_t status = 0;
    EXPECT_EQ(Nuvari_Status_Read(0, 1, &status), Ok);
}

TEST_F(SharedUnits, APrivateBusNeverTouchesTheStateFile) {
    // Without Join() the unit added here belongs to this process alone. The path length of 0 at
    // the end is how the bus says that it uses no shared file.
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
    // Both variables must change before Join(), which settles where the file lives. SetUp() sets
    // XDG_RUNTIME_DIR again for the next test, but TMPDIR has to be taken back here.
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", temp.c_str(), 1);
    Join();
    const std::string folder = temp + "/nuvari-sim-" + std::to_string(getuid());
    // The first call, with no buffer, gives the length without the terminator. The second is told
    // one byte more, so the terminator falls on the one the string already keeps after its last
    // character.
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

// A program of ours stopped (SIGSTOP, Ctrl-Z, a debugger) while it holds the
// state file's lock: a child takes it as a program does, then stops.
pid_t Lock_Keeper_Stop(const std::string &path) {
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(path.c_str(), O_RDWR);
        void *at = mmap(nullptr, sizeof(StateFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) {
            _exit(1);
        }
        StateFile *file = static_cast<StateFile *>(at);
        if (pthread_mutex_lock(&file->lock) != 0) {
            _exit(1);
        }
        // The pid is stored so that a program that cannot get the lock can name who keeps it; the
        // test below looks for that number in the message. It is written after the lock is taken,
        // as the field belongs to the holder.
        file->lockPid = getpid();
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    // WUNTRACED makes waitpid return when the child stops, and by then it has the lock. A child
    // that failed earlier has exited instead, which gives -1 and fails the caller's check.
    return waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status) ? child : -1;
}

TEST_F(SharedUnits, ALockKeptByAStoppedProgramFailsCallsAndItsFileIsNeverReplaced) {
    Join();
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    struct stat before {};
    ASSERT_EQ(stat(StatePath().c_str(), &before), 0);
    const pid_t keeper = Lock_Keeper_Stop(StatePath());
    ASSERT_GT(keeper, 0);
    // Registered because a stopped process does not end by itself: if a check below returns early,
    // TearDown() kills it.
    started_.push_back(keeper);

    int32_t first = 0;
    int32_t second = 0;
    EXPECT_EQ(Nuvari_Counter_Read(0, 1, &first, &second), TransferFailed)
        << "a call without the lock never goes on unlocked";
    const ToolRun starting = Run({"read", "1", "0"});
    EXPECT_EQ(starting.exit, ExitStatusBase + DeviceNotFound) << starting.err;
    EXPECT_NE(starting.err.find("is locked by process " + std::to_string(keeper)),
              std::string::npos)
        << starting.err;
    struct stat after {};
    ASSERT_EQ(stat(StatePath().c_str(), &after), 0);
    // The same inode means the same file. A replacement would have the same path and perhaps the
    // same contents, but this process and the keeper would still be mapping the old one.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced under its live lock";
    Nuvari_Device_Close(0);

    // Once the keeper is gone its lock is left to the next, units as they were.
    kill(keeper, SIGKILL);
    // Waiting makes sure that the owner is dead before the lock is tried again. It also takes the
    // pid away, so TearDown() gets -1 for it and sends no signal.
    waitpid(keeper, nullptr, 0);
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    EXPECT_EQ(Nuvari_Counter_Read(0, 1, &first, &second), Ok);
    EXPECT_EQ(Run({"read", "1", "0"}).exit, ExitOk);
}

TEST_F(SharedUnits, AProgramWhoseStateFileIsDeletedOrReplacedFindsItsUnitsGone) {
    const DamageCase cases[] = {
        {"deleted", [](const std::string &p) { std::filesystem::remove(p); }, nullptr},
        {"replaced",
         [](const std::string &p) {
             // The rename puts a file with the same bytes but another inode at the path. This
             // process still maps the old one, so comparing contents could not reveal the change.
             std::filesystem::copy_file(p, p + ".new");
             std::filesystem::rename(p + ".new", p);
         },
         nullptr},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The bus is left before the file is removed, so each round begins with a new file and no
        // tie to the one damaged in the round before.
        Sim_Reset();
        std::filesystem::remove(StatePath());
        Join();
        ASSERT_EQ(Nuvari_Device_Open(0), Ok);
        int32_t first = 0;
        int32_t second = 0;
        ASSERT_EQ(Nuvari_Counter_Read(0, 1, &first, &second), Ok);
        c.damage(StatePath());
        // A program that starts now may take the unit: the file it finds has it free.
        EXPECT_EQ(Run({"read", "0", "1"}).exit, ExitOk);
        EXPECT_EQ(Nuvari_Counter_Read(0, 1, &first, &second), TransferFailed)
            << "a ghost unit answered";
        EXPECT_EQ(Sim_Unit_Total(), 0);
        Nuvari_Device_Close(0);
    }
}

struct UnusableCase {
    const char *what;
    // Puts the unusable thing at the path; false where this user cannot.
    std::function<bool(const std::string &path)> put;
    const char *reason;
};

TEST_F(SharedUnits, AStateFileThatCannotBeOpenedOrIsAnotherUsersGivesNoUnitsAndSaysWhy) {
    const std::string elsewhere = units_ + "/elsewhere";
    // Lets the tool make the file first, so that its contents are sound and only the owner or the
    // permissions set afterwards can be the reason for the refusal.
    auto made = [this](const std::string &p) {
        return Run({"list"}).exit == ExitOk && File_Exists(p);
    };
    // Which cases run depends on the user. Giving a file away takes the superuser's rights, and
    // the last case needs a user without them, so put() returns false for one or the other and the
    // loop skips it. The link's message is the text of ELOOP, which open reports for a symbolic
    // link when told not to follow it.
    const UnusableCase cases[] = {
        {"a folder", [](const std::string &p) { return std::filesystem::create_directory(p); },
         "Is a directory"},
        {"a link",
         [&](const std::string &p) {
             std::filesystem::create_symlink(elsewhere, p);
             return true;
         },
         "Too many levels of symbolic links"},
        {"another user's file",
         [&](const std::string &p) { return made(p) && chown(p.c_str(), 65534, 65534) == 0; },
         "is not a file of this user's"},
        // The superuser may open any file: for it there is no such case.
        {"a file this user may not open",
         [&](const std::string &p) {
             return geteuid() != 0 && made(p) && chmod(p.c_str(), 0) == 0;
         },
         "Permission denied"},
    };
    for (const UnusableCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(StatePath());
        if (!c.put(StatePath())) {
            continue;
        }
        struct stat before {};
        // lstat looks at the link itself. The link's target does not exist, so stat would fail in
        // that case.
        ASSERT_EQ(lstat(StatePath().c_str(), &before), 0);
        const ToolRun list = Run({"list"});
        EXPECT_EQ(list.out, "") << "units of the program's own in place of the shared ones";
        EXPECT_NE(list.err.find(c.reason), std::string::npos) << list.err;
        EXPECT_NE(list.err.find("no units"), std::string::npos) << list.err;
        struct stat after {};
        ASSERT_EQ(lstat(StatePath().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "it was replaced";
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
}

// Changes the state file in place, as a careless program might.
void State_Change(const std::string &path, const std::function<void(StateFile &)> &change) {
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void *at = mmap(nullptr, sizeof(StateFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(at, MAP_FAILED);
    change(*static_cast<StateFile *>(at));
    munmap(at, sizeof(StateFile));
}

struct ChangeCase {
    const char *what;
    // Changes the file at `path`; `unit` answers with ID 0.
    std::function<void(const std::string &path, int32_t unit)> change;
    bool othersKept; // whether units other than that one still answer
};

// The state file changed under a running program: the units it reaches go,
// the program stays. ID 0's channel 1 samples; ID 1 is open beside it.
TEST_F(SharedUnits, AStateFileChangedUnderARunningProgramFailsItsUnitsNotTheProgram) {
    // The explicit reference return type matters: without it the lambda would return a copy, and
    // the cases would change that copy instead of the mapped file.
    auto channel = [](StateFile &f, int32_t unit) -> UnitChannel & {
        return f.table.units[unit].model.channels[1];
    };
    // The first four cases reach the table as a whole, so ID 1 goes too; the last three touch one
    // channel of ID 0's unit. Shrinking the file is special: touching a mapped page that lies
    // wholly past the file's end raises SIGBUS, which would by default end the program.
    const ChangeCase cases[] = {
        {"truncated", [](const std::string &p, int32_t) { std::filesystem::resize_file(p, 1000); },
         false},
        {"emptied", [](const std::string &p, int32_t) { std::filesystem::resize_file(p, 0); },
         false},
        {"the unit count",
         [](const std::string &p, int32_t) {
             State_Change(p, [](StateFile &f) { f.table.count = ~0u; });
         },
         false},
        {"the enumeration",
         [](const std::string &p, int32_t) {
             State_Change(p, [](StateFile &f) {
                 f.table.enumeration[0] = 1000;
                 ++f.table.changes;
             });
         },
         false},
        {"a FIFO's head",
         [&](const std::string &p, int32_t u) {
             State_Change(p, [&](StateFile &f) { channel(f, u).fifoHead = 0x7FFFFFF0; });
         },
         true},
        {"a FIFO's count",
         [&](const std::string &p, int32_t u) {
             State_Change(p, [&](StateFile &f) { channel(f, u).state.fifoCount = 0xFFFF; });
         },
         true},
        {"a running channel's period",
         [&](const std::string &p, int32_t u) {
             State_Change(p, [&](StateFile &f) { channel(f, u).runPeriodUs = 0; });
         },
         true},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // From the second round on, both IDs are still open from the round before and have to be
        // closed before the bus is reset.
        for (int16_t id : {0, 1}) {
            Nuvari_Device_Close(id);
        }
        Sim_Reset();
        std::filesystem::remove(StatePath());
        Join();
        ASSERT_EQ(Nuvari_Device_Open(0), Ok);
        ASSERT_EQ(Nuvari_Device_Open(1), Ok);
        ASSERT_EQ(Nuvari_Counter_Start(0, 1, 1), Ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a few entries to read
        // UnitOf(0) is worked out before the change is made, while the table can still be read.
        // Afterwards the lookup might find no unit.
        c.change(StatePath(), UnitOf(0));

        int16_t count = 16;
        int32_t firsts[16];
        int32_t seconds[16];
        EXPECT_EQ(Nuvari_Fifo_Read(0, 1, &count, firsts, seconds), TransferFailed);
        int32_t first = 0;
        int32_t second = 0;
        EXPECT_EQ(Nuvari_Counter_Read(1, 0, &first, &second), c.othersKept ? Ok : TransferFailed);
    }
}

struct ClosedStreamCase {
    const char *what;
    int stream;
    std::vector<std::string> args;
};

// A closed standard stream is the lowest free descriptor: the next file
// opened takes it, and what the program writes there goes into that file.
TEST_F(SharedUnits, NoFileOfOursTakesAClosedStandardStream) {
    for (int stream : {0, 1, 2}) {
        SCOPED_TRACE(stream);
        // Keeps a second descriptor for the stream, so that dup2 can put the original back under
        // its old number once the checks are done.
        const int saved = dup(stream);
        ASSERT_GE(saved, 0);
        std::filesystem::remove(StatePath());
        bool freeAfterMaking = false;
        bool freeAfterOpening = false;
        close(stream);
        Sim_Reset();
        const int made = Sim_Shared_Use(); // makes the state file
        // F_GETFD gives -1 when the number is not an open descriptor, so this is true while the
        // stream's number is still unused. The results are only stored here, since a failure
        // reported now could be written to a stream that is closed.
        freeAfterMaking = fcntl(stream, F_GETFD) == -1;
        Sim_Reset();
        const int opened = Sim_Shared_Use(); // opens the one there
        freeAfterOpening = fcntl(stream, F_GETFD) == -1;
        Sim_Reset();
        dup2(saved, stream); // restored before anything is said
        close(saved);
        EXPECT_EQ(made, 1);
        EXPECT_EQ(opened, 1);
        EXPECT_TRUE(freeAfterMaking);
        EXPECT_TRUE(freeAfterOpening);
    }
}

TEST_F(SharedUnits, AProgramStartedWithAStandardStreamClosedWritesIntoNoFileOfOurs) {
    const ClosedStreamCase cases[] = {
        {"stdin", 0, {"show", "3"}},
        {"stdout", 1, {"show", "3"}},
        {"stderr", 2, {"read", "9", "0"}}, // says what went wrong
    };
    for (const ClosedStreamCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Run({"sim", "reset"}).exit, ExitOk);
        std::string dir;
        // The run's own result is ignored, because part of its output had nowhere to go. The
        // evidence is the next program: had text landed in the state file, it would complain about
        // the file.
        Tool_Wait(StartClosed(c.stream, c.args, &dir), dir);
        const ToolRun after = Run({"read", "3", "0"});
        EXPECT_EQ(after.exit, ExitOk) << after.err;
        EXPECT_EQ(after.err, "") << "the state file was written into";
    }
}

// The tool's own files (a recording, a plot) must not become a closed
// stream either: it opens /dev/null there first.
TEST_F(SharedUnits, TheToolStartedWithAStandardStreamClosedHasNullDeviceThere) {
    Join();
    for (int stream : {0, 1, 2}) {
        SCOPED_TRACE(stream);
        std::string dir;
        // 500 readings 20 ms apart last about 10 s, longer than the 5 s that HeldBy() may take, so
        // the program is still alive when its descriptors are inspected. Holding the unit shows
        // that it is past its start-up.
        const pid_t watch = StartClosed(stream, {"watch", "1", "--interval", "20", "--count", "500"},
                                        &dir);
        ASSERT_TRUE(HeldBy(1, watch));
        std::error_code error;
        // The error_code form does not throw. If the descriptor is closed the link is missing, the
        // path comes back empty and the comparison fails with the system's message.
        const auto target = std::filesystem::read_symlink(
            "/proc/" + std::to_string(watch) + "/fd/" + std::to_string(stream), error);
        EXPECT_EQ(target.string(), "/dev/null") << error.message();
        kill(watch, SIGKILL);
        Tool_Wait(watch, dir);
    }
}

// A program that only catches the units up, over and over, as every
// program that looks at a channel does: a child on the folder's units, until
// it is ended.
pid_t Catch_Up_Start() {
    const pid_t child = fork();
    if (child == 0) {
        // The forked child inherits the parent's joined bus. It leaves that and joins again, to
        // act as a separate program with its own view of the file.
        Sim_Reset();
        if (Sim_Shared_Use() != 1) {
            _exit(1);
        }
        for (;;) {
            for (int32_t unit = 0; unit < Sim_Unit_Total(); ++unit) {
                for (uint8_t ch = 0; ch < SIM_CHANNELS; ++ch) {
                    SimChannelState st;
                    Sim_Channel_Get(unit, ch, &st);
                }
            }
            // A breath between rounds: the lock is not fair, and the holder must get it too.
            usleep(50);
        }
    }
    return child;
}

// One program holds a unit and starts and stops a channel in a loop while
// other programs' sim commands and the units' catch-up go through the same
// shared table. Without the table's lock these race; sized so that with the
// lock removed (Shared_Lock taking nothing) the test failed on every one of
// 20 runs, by 10 to 50 wrong samples each, while with it every total comes
// out exact. Fewer rounds or catch-ups let some runs pass by luck.
TEST_F(SharedUnits, ChannelsStartedAndStoppedInALoopCountExactlyWhileOtherProgramsChangeUnits) {
    constexpr int Rounds = 40;   // of the sim commands below, all at once
    constexpr int CatchUps = 4;  // programs catching the units up meanwhile
    Join();
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    const int32_t held = UnitOf(0);
    for (int i = 0; i < CatchUps; ++i) {
        started_.push_back(Catch_Up_Start()); // ended by TearDown
    }
    std::atomic<bool> othersDone{false};
    std::vector<std::string> othersFailed;
    // This thread calls Start(), which changes runs_ and started_ without a lock. The main thread
    // therefore uses neither Start() nor Run() until the join, and reads othersFailed only after
    // it. The catch-up children are forked earlier, while the process has no second thread.
    std::thread others([&] {
        // These commands change units 1, 2 and 3 but not the held unit 0, so its samples must
        // still come out exact. All eight of a round run at the same time, which over 40 rounds
        // makes 320 programs.
        const std::vector<std::vector<std::string>> commands = {
            {"sim", "show"},
            {"sim", "rate", "1", "0", "3000"},
            {"sim", "silent", "3", "on"},
            {"sim", "unplug", "2"},
            {"sim", "show"},
            {"sim", "rate", "1", "0", "1000"},
            {"sim", "silent", "3", "off"},
            {"sim", "plug", "2"},
        };
        for (int round = 0; round < Rounds; ++round) {
            std::vector<std::pair<pid_t, std::string>> runs;
            for (const auto &command : commands) {
                std::string dir;
                const pid_t pid = Start(command, &dir);
                runs.emplace_back(pid, dir);
            }
            for (const auto &run : runs) {
                const ToolRun done = Tool_Wait(run.first, run.second);
                if (done.exit != ExitOk) {
                    othersFailed.push_back(done.err);
                }
                std::filesystem::remove_all(run.second);
            }
        }
        othersDone = true;
    });

    // ID 0's channel 1 counts 2000 pulses/s: 2 in each 1 ms sample, numbered from 1.
    std::vector<std::string> wrong;
    int runs = 0;
    while (!othersDone && wrong.size() < 10) {
        ++runs;
        if (Nuvari_Counter_Start(0, 1, 1) != Ok) {
            wrong.push_back("start failed");
            break;
        }
        // The number expected of the next sample. It goes back to 1 with each start and carries on
        // across the reads of one run.
        int32_t next = 1;
        auto take = [&] {
            int16_t count = 512;
            int32_t firsts[512];
            int32_t seconds[512];
            if (Nuvari_Fifo_Read(0, 1, &count, firsts, seconds) != Ok) {
                wrong.push_back("a FIFO read failed");
                // Returning 0 on a failure also ends the draining loop below, which would
                // otherwise repeat a failing read without end.
                return 0;
            }
            for (int16_t i = 0; i < count; ++i, ++next) {
                // The unit numbers its samples in 16 bits, so after 65535 comes 0, and sample
                // 65537 is expected as 1.
                if (firsts[i] != 2 || seconds[i] != (next & 0xFFFF)) {
                    wrong.push_back("sample " + std::to_string(next) + ": " +
                                    std::to_string(firsts[i]) + " pulses, numbered " +
                                    std::to_string(seconds[i]));
                    // Counting goes on from the number received, so one gap is reported once. If 5
                    // was expected and 7 came, next becomes 7 and the loop raises it to 8,
                    // matching the following sample.
                    next = seconds[i];
                }
            }
            return static_cast<int>(count);
        };
        for (int read = 0; read < 40; ++read) {
            take();
        }
        if (Nuvari_Counter_Stop(0, 1) != Ok) {
            wrong.push_back("stop failed");
        }
        // The channel is stopped but its FIFO may still hold samples. Reading until nothing comes
        // back makes the total below comparable with the model's.
        while (take() != 0) {
        }
        SimChannelState st{};
        Sim_Channel_Get(held, 1, &st);
        // Catches samples lost at the very end, which leave no gap in the numbers read. After 45
        // good samples next is 46, so the model's last number must be 45; a run stopped before its
        // first sample compares 0 with 0.
        if (st.running != 0 || st.second != ((next - 1) & 0xFFFF)) {
            wrong.push_back("the model took " + std::to_string(st.second) + " samples, " +
                            std::to_string(next - 1) + " were read");
        }
    }
    others.join();
    // The streamed message is built only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " faults in " << runs << " runs, first: "
                               << wrong.front();
    EXPECT_TRUE(othersFailed.empty()) << othersFailed.front();

    Nuvari_Device_Close(0);
    // A round's commands run at once, so its last plug or "silent off" may
    // have come before the unplug or "silent on" of the same round.
    ASSERT_EQ(Run({"sim", "plug", "2"}).exit, ExitOk);
    ASSERT_EQ(Run({"sim", "silent", "3", "off"}).exit, ExitOk);
    EXPECT_EQ(Run({"list"}).out, "unit 0\nunit 1\nunit 2\nunit 3\n") << "a unit lost or doubled";
    EXPECT_EQ(Sim_Unit_Total(), 4);
    std::vector<int32_t> positions;
    for (int32_t unit = 0; unit < Sim_Unit_Total(); ++unit) {
        positions.push_back(Sim_Unit_Position(unit));
    }
    // Unplugging and plugging unit 2 may have changed the order, so only the set counts: each
    // position from 0 to 3 must occur exactly once.
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<int32_t>{0, 1, 2, 3}));
}

} // namespace
