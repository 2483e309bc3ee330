#include "unit_model.h"

#include <cstring>

namespace {

// The unit's own copy of the command bytes, kept apart from the library's
// (src/protocol/command_bytes.h) on purpose: the model is the other end of
// the wire, so a wrong byte in the library fails the suite instead of being
// shared by both ends.
constexpr uint8_t OpModeSet = 0x10;
constexpr uint8_t OpCycleSet = 0x20;
constexpr uint8_t OpStart = 0x30;
constexpr uint8_t OpStop = 0x40;
constexpr uint8_t OpStatusRead = 0x50;
constexpr uint8_t OpFifoCount = 0x60;
constexpr uint8_t OpCounterRead = 0x70;
constexpr uint8_t OpFifoRead = 0x80;
constexpr uint8_t OpIdRead = 0xF0;

constexpr uint8_t StatusRunning = 0x08;
constexpr uint8_t FifoOverflowMark = 0x80;

// The request length each command must have; 0 for an unknown command.
uint32_t Request_Length_Get(uint8_t op) {
    switch (op) {
    case OpModeSet: return 3;
    case OpCycleSet: return 4;
    case OpStart:
    case OpStop:
    case OpStatusRead:
    case OpFifoCount:
    case OpCounterRead: return 2;
    case OpFifoRead: return 3;
    case OpIdRead: return 1;
    default: return 0;
    }
}

// Moves up to n entries out of the FIFO into the reply, each high byte first.
uint32_t Fifo_Read_Answer(UnitChannel &ch, uint8_t n, uint8_t *reply) {
    const uint32_t m = n < ch.state.fifoCount ? n : ch.state.fifoCount;
    reply[0] = OpFifoRead;
    reply[1] = static_cast<uint8_t>(m);
    reply[2] = n;
    reply[3] = 0;
    for (uint32_t i = 0; i < m; ++i) {
        uint16_t first = 0;
        uint16_t second = 0;
        Channel_Fifo_Pop(ch, &first, &second);
        uint8_t *entry = reply + 4 + 4 * i;
        entry[0] = static_cast<uint8_t>(first >> 8);
        entry[1] = static_cast<uint8_t>(first);
        entry[2] = static_cast<uint8_t>(second >> 8);
        entry[3] = static_cast<uint8_t>(second);
    }
    // Only the entries given travel: shorter than the 4 + 4n the host asks for.
    return 4 + 4 * m;
}

} // namespace

void Unit_Model_Reset(UnitModel &model, uint8_t idReply) {
    std::memset(&model, 0, sizeof model);
    model.idReply = idReply;
    for (uint32_t c = 0; c < SIM_CHANNELS; ++c) {
        Channel_Reset(model.channels[c], SIM_RATE_DEFAULT(idReply, c));
    }
}

bool Unit_Model_Answer(UnitModel &model, uint64_t nowUs, const uint8_t *request,
                       uint32_t length, uint8_t reply[UnitReplyCapacity], uint32_t *replyLength) {
    if (length == 0 || length != Request_Length_Get(request[0])) {
        return false;
    }
    const uint8_t op = request[0];
    if (op == OpIdRead) {
        reply[0] = model.idReply;
        *replyLength = 1;
        return true;
    }
    if (request[1] < 1 || request[1] > SIM_CHANNELS) {
        return false;
    }
    UnitChannel &ch = model.channels[request[1] - 1];
    if (!Channel_Sound(ch)) {
        return false; // changed in its file by something else: the unit fails, not the program
    }
    SimChannelState &st = ch.state;
    Channel_Advance(ch, nowUs);
    *replyLength = 1;
    reply[0] = 0x00;
    switch (op) {
    case OpModeSet:
        st.mode = request[2];
        break;
    case OpCycleSet:
        st.cycle = ((static_cast<uint32_t>(request[2]) << 8) | request[3]) + 1;
        break;
    case OpStart:
        Channel_Start(ch, nowUs);
        break;
    case OpStop:
        Channel_Stop(ch, nowUs);
        break;
    case OpStatusRead:
        // The mode rides in bits 0-1 so that a reader must mask bit 3.
        reply[0] = static_cast<uint8_t>((st.running ? StatusRunning : 0) | (st.mode & 0x03));
        break;
    case OpFifoCount:
        reply[0] = static_cast<uint8_t>(((st.fifoCount >> 8) & 0x03) |
                                        (st.fifoOverflow ? FifoOverflowMark : 0));
        reply[1] = static_cast<uint8_t>(st.fifoCount);
        *replyLength = 2;
        break;
    case OpCounterRead:
        reply[0] = static_cast<uint8_t>(st.first >> 8);
        reply[1] = static_cast<uint8_t>(st.first);
        reply[2] = static_cast<uint8_t>(st.second >> 8);
        reply[3] = static_cast<uint8_t>(st.second);
        *replyLength = 4;
        break;
    case OpFifoRead:
        *replyLength = Fifo_Read_Answer(ch, request[2], reply);
        break;
    default:
        return false;
    }
    return true;
}
