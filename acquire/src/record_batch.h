// Records made on one thread, handed to the consumers a run at a time, so a
// FIFO read of hundreds of entries takes each consumer's lock once.
#ifndef NUVARI_ACQUIRE_RECORD_BATCH_H
#define NUVARI_ACQUIRE_RECORD_BATCH_H

#include <cstdint>

#include "nuvari_acquire.h"

struct NuvariAcquisition;

constexpr uint32_t RecordBatchMax = 256;

struct RecordBatch {
    NuvariAcquisition *acquisition = nullptr;
    NuvariRecord records[RecordBatchMax];
    uint32_t count = 0;
};

// Hands what the batch holds to the consumers.
void Record_Batch_Flush(RecordBatch &batch);

// A record with the fields every kind has, to fill in and add.
inline NuvariRecord &Record_Batch_Next(RecordBatch &batch) {
    if (batch.count == RecordBatchMax) {
        Record_Batch_Flush(batch);
    }
    return batch.records[batch.count++];
}

#endif
