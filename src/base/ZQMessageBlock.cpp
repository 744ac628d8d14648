// Message blocks. A negative payload length is refused rather than turned
// into a huge allocation.
#include "base/ZQMessageBlock.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kIdOffset = 8;
constexpr size_t kPriorityOffset = 12;
constexpr size_t kLengthOffset = 16;

void putLe16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getLe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

MessageRecord* makeBlock(uint16_t id, size_t payloadRoom, int32_t length) {
  auto* block = static_cast<uint8_t*>(std::calloc(1, kZQMessageHeadBytes + payloadRoom));
  if (block == nullptr) return nullptr;
  putLe16(block + kIdOffset, id);
  putLe32(block + kPriorityOffset, kZQMessagePriority);
  putLe32(block + kLengthOffset, static_cast<uint32_t>(length));
  return reinterpret_cast<MessageRecord*>(block);
}

uint16_t plainId(int32_t id) { return static_cast<uint16_t>(id + kZQMessageIdBase); }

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
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  const int32_t length = static_cast<int32_t>(getLe32(bytes + kLengthOffset));
  if (length < 0) return nullptr;
  const size_t total = kZQMessageHeadBytes + static_cast<size_t>(length);
  void* copy = std::malloc(total);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, bytes, total);
  return static_cast<MessageRecord*>(copy);
}
