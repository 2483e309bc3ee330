// The layout of the shared units' state file (Linux): what shared_units.cpp
// maps, and what the tests that damage a file on purpose reach into.
#ifndef NUVARI_STANDIN_STATE_FILE_H
#define NUVARI_STANDIN_STATE_FILE_H

#include <pthread.h>

#include <cstdint>

#include "bus_state.h"

constexpr char StateMagic[8] = {'N', 'V', 'R', 'S', 'I', 'M', 'U', 'N'};
constexpr uint32_t StateLayout = 3; // moves on with any change of StateFile or what it holds
constexpr uint32_t StateBootIdLength = 36;

struct StateFile {
    char magic[sizeof StateMagic];
    uint32_t layout;
    uint32_t bytes;
    char bootId[StateBootIdLength + 1];
    pthread_mutex_t lock;
    int32_t lockPid; // the process that took the lock last: is a lock kept by a live one?
    UnitTable table;
};

#endif
