// serve --from in a build without MQTT: says so and serves nothing.
#include "commands.h"
#include "serve_from.h"
#include "status_messages.h"

ServeFeedHandle Serve_Feed_Start(Live &, const GatherArgs &, int *exitCode, std::string *why) {
    *exitCode = ExitUsage;
    *why = MqttNotBuilt;
    return nullptr;
}

void ServeFeedEnd::operator()(ServeFeed *) const {}
