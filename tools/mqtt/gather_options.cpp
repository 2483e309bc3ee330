// record --from's options, on every build; without libmosquitto the
// commands that need a broker say so and change nothing.
#include "commands.h"
#include "status_messages.h"

// CLI11 keeps pointers to the fields of `args` and writes them while parsing, so `args` must live
// until then. The help for --from is the caller's, which lets commands with different uses share
// these options.
void Broker_Options_Add(CLI::App *sub, GatherArgs *args, const std::string &fromHelp) {
    sub->add_option("--from", args->from, fromHelp);
    // The default shown in the help is read from args->topic at this call, so the field must have
    // its value before.
    sub->add_option("--topic", args->topic, "with --from: the topics to gather")
        ->capture_default_str();
    sub->add_option("--session", args->session,
                    "with --from: a persistent session under this client ID, so that the "
                    "broker keeps what arrives while this gatherer is away");
    sub->add_option("--ca-file", args->caFile, "with mqtts://: the CA certificate (PEM)");
    sub->add_option("--credentials", args->credentialsFile,
                    "with --from: a file with the user name, then the password, a line each "
                    "(else NUVARI_MQTT_USER and NUVARI_MQTT_PASSWORD)");
}

// Calls Broker_Options_Add itself; doing both on one `sub` would make CLI11 throw, as an option
// name can be added only once.
void Gather_Options_Add(CLI::App *sub, GatherArgs *args) {
    Broker_Options_Add(sub, args,
                       "gather what nuvari publish sends through this MQTT broker "
                       "(mqtt://HOST[:PORT] or mqtts://...) instead of recording units here, "
                       "the publisher as a column");
    // Range includes both ends: 0 is refused, and leaving the option out keeps the field's initial
    // value.
    sub->add_option("--publishers", args->publishers,
                    "with --from: end once this many publishers have gone offline")
        ->check(CLI::Range(1, 100000));
    sub->add_option("--latency", args->latency,
                    "with --from: write to this file, a line each batch, the microseconds from "
                    "the publisher's FIFO read (its last entry's host time) to its arrival here "
                    "(host clocks: includes their offset)");
}

#if !NUVARI_TOOL_MQTT
const char *const MqttNotBuilt = "this nuvari was built without MQTT (libmosquitto-dev was "
                                 "not found when it was built)";

int Gather_Run(const GatherArgs &, const RecordFormat &, const std::string &, bool, double, bool,
               const std::string &) {
    return Usage_Error("nuvari record", MqttNotBuilt);
}

Command Publish_Command_Add(CLI::App &parent) {
    CLI::App *sub = parent.add_subcommand("publish", "Publish to an MQTT broker (not in this "
                                                     "build: it needs libmosquitto)");
    // This build declares none of the command's options, so without this CLI11 would stop at the
    // first one given and the reason below would not be said.
    sub->allow_extras();
    return {sub, [] { return Usage_Error("nuvari publish", MqttNotBuilt); }};
}
#endif
