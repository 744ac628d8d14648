// Allocation of message blocks: a MessageRecord head of 40 bytes followed by
// its payload, zeroed, with the message id, the priority 2 and the payload
// length set. The consumer frees a block with std::free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ZQMessage.h"

constexpr size_t kZQMessageHeadBytes = kMessageRecordHeadBytes;
constexpr size_t kZQBigMessagePayloadBytes = 1048576;
constexpr int32_t kZQMessageIdBase = 10000;  // added to ids by the plain forms
constexpr uint32_t kZQMessagePriority = 2;

// A block of 40 + `length` bytes with message id `id` + 10000 (16 bits) and
// payload length `length`. Null when `length` is negative or memory is short.
MessageRecord* ZQ_NewMessage(int32_t id, int32_t length);
// The same with the message id stored unchanged.
MessageRecord* ZQ_NewMessageRawId(int32_t id, int32_t length);

// A block with room for 1 MiB of payload; the payload length stays 0.
MessageRecord* ZQ_NewBigMessage(int32_t id);
MessageRecord* ZQ_NewBigMessageRawId(int32_t id);

// A new block holding a byte copy of the record's 40 + payload-length bytes.
// Null for a null record, a negative payload length or short memory.
MessageRecord* ZQ_CloneMessage(const MessageRecord* record);
