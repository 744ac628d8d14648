// Message blocks. A negative payload length is refused rather than turned
// into a huge allocation.
#include "base/ZQMessageBlock.h"

#include <cstdlib>
#include <cstring>

namespace {

MessageRecord* makeBlock(uint16_t id, size_t payloadRoom, int32_t length) {
  auto* block = static_cast<MessageRecord*>(std::calloc(1, kZQMessageHeadBytes + payloadRoom));
  if (block == nullptr) return nullptr;
  block->msgId = id;
  block->priority = kZQMessagePriority;
  block->length = length;
  return block;
}

// Added in unsigned arithmetic: the id wraps to 16 bits, and an id near the
// top of int32_t must not overflow on the way.
uint16_t plainId(int32_t id) {
  return static_cast<uint16_t>(static_cast<uint32_t>(id) + static_cast<uint32_t>(kZQMessageIdBase));
}

}  // namespace

MessageRecord* ZQ_NewMessage(int32_t id, int32_t length) {
  if (length < 0) return nullptr;
  return makeBlock(plainId(id), static_cast<size_t>(length), length);
}

MessageRecord* ZQ_NewMessageRawId(int32_t id, int32_t length) {
  if (length < 0) return nullptr;
  return makeBlock(static_cast<uint16_t>(id), static_cast<size_t>(length), length);
}

MessageRecord* ZQ_NewBigMessage(int32_t id) { return makeBlock(plainId(id), kZQBigMessagePayloadBytes, 0); }

MessageRecord* ZQ_NewBigMessageRawId(int32_t id) {
  return makeBlock(static_cast<uint16_t>(id), kZQBigMessagePayloadBytes, 0);
}

MessageRecord* ZQ_CloneMessage(const MessageRecord* record) {
  if (record == nullptr) return nullptr;
  if (record->length < 0) return nullptr;
  const size_t total = kZQMessageHeadBytes + static_cast<size_t>(record->length);
  void* copy = std::malloc(total);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, record, total);
  return static_cast<MessageRecord*>(copy);
}
