// nuvari sim: the simulated units themselves, reached through the simulated platform's
// control API (the rest of the tool knows the public header alone). Units
// are named by the ID they answer with; a command acts on every unit that
// answers with it.
#include "sim_commands.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <nuvari_simulated/simulated_bus.h>

#include "status_messages.h"

namespace {

// The parse targets of every sim subcommand in one place. Fields that the chosen subcommand does
// not bind keep their defaults, and `id` is shared by unplug, plug, rate and silent.
struct SimArgs {
    int id = 0;
    int channel = 0;
    int position = -1; // plug: -1 for the end
    int rate = 0;
    std::string silent;
    // Empty when --units was not given, which Reset passes on as "no choice made".
    std::vector<int> units;
};

// Every unit that answers with `id`, by unit number.
std::vector<int32_t> Units_Find(int id) {
    // IDs need not be unique, so the scan goes through all unit numbers instead of stopping at the
    // first match. Position is not looked at: unplugged units are found too, and plug depends on
    // that to bring one back.
    std::vector<int32_t> found;
    for (int32_t unit = 0; unit < Sim_Unit_Total(); ++unit) {
        SimUnitInfo info;
        if (Sim_Unit_Info_Get(unit, &info) && info.idReply == id) {
            found.push_back(unit);
        }
    }
    return found;
}

// The units answering with the ID, or none (said so).
std::vector<int32_t> Units_Report(const char *command, int id) {
    // The empty result doubles as the failure signal. Unplug, Plug, Rate and Silent then loop over
    // nothing, skip their success line and return the exit code of DeviceNotFound, so the message
    // here is the only one printed.
    const std::vector<int32_t> found = Units_Find(id);
    if (found.empty()) {
        std::fprintf(stderr, "nuvari sim %s: no simulated unit answers with ID %d; run `nuvari "
                             "sim show` to see them\n",
                     command, id);
    }
    return found;
}

void Channels_Print(int32_t unit) {
    std::printf("  ch  state     mode  cycle   rate/s  first  second  fifo\n");
    // A channel whose state cannot be read gets no row; the heading above stays.
    for (uint8_t ch = 0; ch < SIM_CHANNELS; ++ch) {
        SimChannelState st;
        if (Sim_Channel_Get(unit, ch, &st)) {
            std::printf("  %2u  %-8s  %4u  %5u  %7u  %5u  %6u  %4u%s\n", ch,
                        st.running ? "running" : "stopped", st.mode, st.cycle, st.rate, st.first,
                        st.second, st.fifoCount, st.fifoOverflow ? " overflowed" : "");
        }
    }
}

int Show() {
    char path[1024];
    Sim_Shared_Path_Get(path, sizeof path);
    std::printf("simulated units shared by this user; state file %s\n", path);
    // No return is needed here: with a total of 0 the loop below does nothing, and having no units
    // still counts as success.
    if (Sim_Unit_Total() == 0) {
        std::printf("no units (nuvari sim reset makes fresh ones)\n");
    }
    for (int32_t unit = 0; unit < Sim_Unit_Total(); ++unit) {
        SimUnitInfo info;
        if (!Sim_Unit_Info_Get(unit, &info)) {
            continue;
        }
        // A negative position is how the simulation marks a unit that is not plugged in.
        const std::string where =
            info.position < 0 ? "unplugged" : "position " + std::to_string(info.position);
        // The holder has three cases: 0 is nobody, a negative number is a holder without a known
        // process, and a positive one is the process number, so 4242 gives "held by process 4242".
        const std::string holder = info.holder == 0    ? "free"
                                   : info.holder < 0   ? "held"
                                                       : "held by process " +
                                                           std::to_string(info.holder);
        std::printf("ID %u: %s, %s%s\n", info.idReply, where.c_str(), holder.c_str(),
                    info.silent ? ", silent" : "");
        std::printf("  opened %u time%s since made, by any program\n", info.opens,
                    info.opens == 1 ? "" : "s");
        Channels_Print(unit);
    }
    return ExitOk;
}

int Reset(const SimArgs &a) {
    // The reset call takes bytes, while the parser fills ints. The 0 to 255 check on --units is
    // what keeps this narrowing from changing an ID.
    std::vector<uint8_t> ids(a.units.begin(), a.units.end());
    // Without --units a null pointer and a count of 0 go down, which leaves the choice of IDs to
    // the simulation.
    if (!Sim_Shared_Reset(ids.empty() ? nullptr : ids.data(), static_cast<uint32_t>(ids.size()))) {
        std::fprintf(stderr, "nuvari sim reset: the units were left as they were\n");
        return ExitNoSimulation;
    }
    std::printf("%d fresh units\n", Sim_Unit_Total());
    return ExitOk;
}

int Unplug(const SimArgs &a) {
    const std::vector<int32_t> units = Units_Report("unplug", a.id);
    for (int32_t unit : units) {
        Sim_Unit_Unplug(unit);
    }
    if (!units.empty()) {
        std::printf("ID %d unplugged\n", a.id);
    }
    return units.empty() ? ExitStatusBase + DeviceNotFound : ExitOk;
}

int Plug(const SimArgs &a) {
    const std::vector<int32_t> units = Units_Report("plug", a.id);
    for (int32_t unit : units) {
        // SIM_SHARED_UNITS_MAX is one more than the highest position --position accepts, so it can
        // stand for "at the end" without clashing with a position the user typed. The test for a
        // negative value comes first because casting -1 to unsigned would give a huge number.
        Sim_Unit_Plug(unit, a.position < 0 ? SIM_SHARED_UNITS_MAX : static_cast<uint32_t>(a.position));
    }
    if (!units.empty()) {
        // The position is read back after plugging, since a.position may be -1 and says nothing
        // about where the unit landed. Where several units share the ID, the line shows the first
        // one's position.
        std::printf("ID %d plugged in at position %d\n", a.id, Sim_Unit_Position(units.front()));
    }
    return units.empty() ? ExitStatusBase + DeviceNotFound : ExitOk;
}

int Rate(const SimArgs &a) {
    const std::vector<int32_t> units = Units_Report("rate", a.id);
    for (int32_t unit : units) {
        // Both casts rely on the ranges checked at parsing: 0 to 2 for the channel, 0 to
        // SIM_RATE_MAX for the rate.
        Sim_Channel_Rate_Set(unit, static_cast<uint8_t>(a.channel), static_cast<uint32_t>(a.rate));
    }
    if (!units.empty()) {
        std::printf("ID %d channel %d counts %d pulses/s\n", a.id, a.channel, a.rate);
    }
    return units.empty() ? ExitStatusBase + DeviceNotFound : ExitOk;
}

int Silent(const SimArgs &a) {
    const std::vector<int32_t> units = Units_Report("silent", a.id);
    for (int32_t unit : units) {
        // The parser admits just "on" and "off", so whatever is not "on" here means off.
        Sim_Unit_Silent_Set(unit, a.silent == "on");
    }
    if (!units.empty()) {
        std::printf("ID %d %s\n", a.id, a.silent == "on" ? "is silent" : "answers again");
    }
    return units.empty() ? ExitStatusBase + DeviceNotFound : ExitOk;
}

// Adds the required ID argument in the same form to each subcommand that acts on a unit. The
// parser writes through `id` later, so the int must outlive this call.
CLI::Option *Id_Add(CLI::App *sub, int *id) {
    return sub->add_option("ID", *id, "the ID the simulated unit answers with, 0 to 255")
        ->required()
        ->check(Whole_Range(0, 255));
}

} // namespace

Command Sim_Command_Add(CLI::App &app) {
    // Static because the options keep references to these fields and fill them during parsing,
    // after this function has returned. The closure below uses this same object, not a copy, and
    // therefore sees the parsed values.
    static SimArgs a;
    CLI::App *sim = app.add_subcommand(
        "sim", "The simulated units themselves (Linux build): shared by every program of this "
               "user, kept between runs.");
    // Exactly one subcommand must be given. The closure's last line and the sharing of `a` between
    // subcommands both build on this.
    sim->require_subcommand(1);
    CLI::App *show = sim->add_subcommand("show", "Show every unit: its ID, position, who holds "
                                                 "it, and its channels.");
    CLI::App *reset = sim->add_subcommand(
        "reset", "Replace the units with fresh ones, every channel stopped; programs holding "
                 "one see it unplugged.");
    // The comma delimiter splits one word into several values: 2,0,3,1 becomes four IDs, each
    // checked on its own.
    reset->add_option("--units", a.units, "the IDs of the fresh units in enumeration order, "
                                          "e.g. 2,0,3,1 (default: NUVARI_SIM_UNITS, else "
                                          "2,0,3,1)")
        ->delimiter(',')
        ->expected(1, SIM_SHARED_UNITS_MAX)
        ->check(Whole_Range(0, 255));
    CLI::App *unplug = sim->add_subcommand("unplug", "Unplug a unit: its holder's transfers "
                                                     "fail from now on.");
    Id_Add(unplug, &a.id);
    CLI::App *plug = sim->add_subcommand("plug", "Plug an unplugged unit in again.");
    Id_Add(plug, &a.id);
    // The range applies to a value the user gives; the default of -1 is not checked and reaches
    // Plug as it is.
    plug->add_option("--position", a.position, "its enumeration position (default: last)")
        ->check(Whole_Range(0, SIM_SHARED_UNITS_MAX - 1));
    CLI::App *rate = sim->add_subcommand("rate", "Set the pulse rate a channel's input counts.");
    Id_Add(rate, &a.id);
    rate->add_option("CH", a.channel, "channel 0 to 2")->required()->check(Whole_Range(0, 2));
    rate->add_option("PULSES_PER_S", a.rate, "pulses per second, 0 to 1000000")
        ->required()
        ->check(Whole_Range(0, static_cast<int>(SIM_RATE_MAX)));
    CLI::App *silent = sim->add_subcommand(
        "silent", "Make a unit stop answering (its transfers time out) or answer again.");
    Id_Add(silent, &a.id);
    silent->add_option("STATE", a.silent, "on or off")->required()->check(CLI::IsMember({"on", "off"}));

    // Runs after parsing, when parsed() can tell which subcommand was chosen. The captured
    // pointers belong to the app, which must still exist then. The shared units are set up before
    // any subcommand touches them.
    auto run = [=] {
        if (!Sim_Shared_Use()) {
            std::fprintf(stderr, "nuvari sim: the shared simulated units cannot be used (see "
                                 "above)\n");
            // The cast makes this return an int like the others; a lambda with a deduced return
            // type does not compile with two different ones.
            return static_cast<int>(ExitNoSimulation);
        }
        if (show->parsed()) return Show();
        if (reset->parsed()) return Reset(a);
        if (unplug->parsed()) return Unplug(a);
        if (plug->parsed()) return Plug(a);
        if (rate->parsed()) return Rate(a);
        // The one subcommand left once the other five are ruled out.
        return Silent(a);
    };
    return {sim, run};
}

namespace {

std::string Sim_Path(int32_t unit) {
    char path[1024];
    Sim_Unit_Path_Get(unit, path, sizeof path);
    return path;
}

} // namespace

// Takes the lowest-numbered unit that answers with the ID and is plugged in, passing over
// unplugged ones that Units_Find also returns. On false, *path is left unchanged.
bool Sim_Unit_Path_Find(int id, std::string *path) {
    // This function is not reached through the sim command's closure, so it asks for the shared
    // units itself.
    Sim_Shared_Use();
    for (int32_t unit : Units_Find(id)) {
        SimUnitInfo info;
        if (Sim_Unit_Info_Get(unit, &info) && info.position >= 0) {
            *path = Sim_Path(unit);
            return true;
        }
    }
    return false;
}

std::vector<UnitSeen> Sim_Units_Seen_Get() {
    Sim_Shared_Use();
    // The scan goes by unit number, which need not be the enumeration order, so each entry carries
    // its position for the sort. Units 0, 1 and 2 at positions 2, 0 and 1 come out as 1, 2, 0.
    std::vector<std::pair<int32_t, UnitSeen>> present; // by position
    for (int32_t unit = 0; unit < Sim_Unit_Total(); ++unit) {
        SimUnitInfo info;
        // Leaves out unplugged units and those this process holds; free units and those held
        // elsewhere stay in.
        if (Sim_Unit_Info_Get(unit, &info) && info.position >= 0 &&
            info.holder != static_cast<int32_t>(getpid())) {
            present.push_back({info.position, UnitSeen{info.idReply, Sim_Path(unit), info.holder}});
        }
    }
    std::sort(present.begin(), present.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<UnitSeen> seen;
    for (auto &p : present) {
        seen.push_back(std::move(p.second));
    }
    return seen;
}

// Units held by this process are already gone from the list, so a nonzero holder here means
// someone else. A negative holder, one without a known process, is handed on as 0.
std::vector<HeldUnit> Sim_Units_Held_Get() {
    std::vector<HeldUnit> held;
    for (const UnitSeen &u : Sim_Units_Seen_Get()) {
        if (u.holder != 0) {
            held.push_back(HeldUnit{u.id, u.where, u.holder < 0 ? 0 : u.holder});
        }
    }
    return held;
}
