/*
 * Drives CZQSocket's request and response path through LoopSocket, whose SendRecord hands queued
 * replies to PostRecord, so a response is posted while SendAndWait is still inside its send.
 * SendAndWait sends a record for a slot and waits up to the given milliseconds for the response
 * stored in that slot; it copies the response over the caller's record when the id matches and the
 * response fits the given capacity. It returns 0 on success, -2 when the send fails and -3 on a
 * mismatch, time-out, overflow or cancel. Further tests cover routing in ProcessReciveData, the
 * tag, the use count and the freeing of unclaimed responses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/ZQMessageBlock.h"
#include "base/ZQSocket.h"

namespace {

// A socket whose "peer" answers inside the send, through the worker, the way
// the test sets up.
class LoopSocket : public CZQSocket {
 public:
  using CZQSocket::CZQSocket;
  // PostRecord keeps its own copy (see the last test), so the queued replies stay owned here and
  // are released with std::free.
  ~LoopSocket() override {
    for (MessageRecord* r : replies) std::free(r);
  }

  int Connect(const char*, uint16_t) override { return 1; }
  // Records what was sent; when the send succeeds, every queued reply is posted before returning,
  // and failSend returns 0 before posting anything.
  int SendRecord(int32_t length, const uint8_t* bytes) override {
    sent.assign(bytes, bytes + length);
    if (failSend) return 0;
    for (MessageRecord* r : replies) PostRecord(r);
    return 1;
  }
  // A negative length throws so a test can see ProcessReciveData catch it; 11 marks the request
  // path.
  int OnRequestRecord(MessageRecord* r) override {
    if (r->length < 0) throw std::runtime_error("bad record");
    ++requests;
    return 11;
  }
  // 22 marks the response path.
  int OnResponseRecord(MessageRecord*) override {
    ++responses;
    return 22;
  }
  // No real connection exists; these stubs only satisfy the interface.
  int ReceiveRecords() override { return 0; }
  void Disconnect() override {}
  int IsConnected() override { return 1; }

  // Queues a reply with raw message id `id` and payload `text`.
  void Reply(int32_t id, const char* text) {
    const int32_t n = static_cast<int32_t>(std::strlen(text));
    // Allocated here and freed with std::free in the destructor.
    MessageRecord* r = ZQ_NewMessageRawId(id, n);
    std::memcpy(r->Payload(), text, static_cast<size_t>(n));
    replies.push_back(r);
  }

  std::vector<MessageRecord*> replies;
  std::vector<uint8_t> sent;
  bool failSend = false;
  int requests = 0;
  int responses = 0;
};

// A record buffer with room for `room` payload bytes and payload "req".
struct Request {
  // bytes is sized to the header plus room, so a response with up to room payload bytes fits; the
  // heap record is copied in with its header and the 3 bytes of "req", then freed.
  explicit Request(int32_t slot, int32_t room = 64) : bytes(kMessageRecordHeadBytes + room) {
    MessageRecord* r = ZQ_NewMessage(slot, 3);
    std::memcpy(r->Payload(), "req", 3);
    std::memcpy(bytes.data(), r, kMessageRecordHeadBytes + 3);
    std::free(r);
  }
  MessageRecord* get() { return reinterpret_cast<MessageRecord*>(bytes.data()); }
  std::string payload() { return std::string(reinterpret_cast<char*>(get()->Payload()), get()->length); }
  // The whole buffer size, header included, passed to SendAndWait as its capacity.
  int32_t capacity() const { return static_cast<int32_t>(bytes.size()); }
  std::vector<uint8_t> bytes;
};

constexpr uint32_t kLongWaitMs = 10000;

TEST(SocketRequests, AResponseWithTheRequestsIdIsCopiedOverTheRequest) {
  LoopSocket sock;
  sock.Reply(10003, "answer");
  Request req(3);
  // The reply id matches the request on slot 3, so header and payload are replaced; only the
  // header and 3 payload bytes were sent.
  EXPECT_EQ(sock.SendAndWait(3, req.get(), kLongWaitMs, req.capacity()), 0);
  EXPECT_EQ(req.get()->msgId, 10003);
  EXPECT_EQ(req.payload(), "answer");
  EXPECT_EQ(sock.sent.size(), static_cast<size_t>(kMessageRecordHeadBytes + 3));
}

TEST(SocketRequests, AResponseWithAnotherIdInTheSlotFailsAndIsFreed) {
  LoopSocket sock;
  sock.Reply(10003, "stranger");
  Request req(3);
  req.get()->msgId = 10007;  // the caller expects another id on slot 3
  EXPECT_EQ(sock.SendAndWait(3, req.get(), kLongWaitMs, req.capacity()), -3);
  // The slot is empty again: a request that gets no answer times out.
  for (MessageRecord* r : sock.replies) std::free(r);
  sock.replies.clear();
  Request again(3);
  EXPECT_EQ(sock.SendAndWait(3, again.get(), 50), -3);
}

TEST(SocketRequests, AFailedSendGivesMinusTwo) {
  LoopSocket sock;
  sock.failSend = true;
  Request req(1);
  EXPECT_EQ(sock.SendAndWait(1, req.get(), kLongWaitMs), -2);
  // Slots -1 and 60000 also give -2 when the send fails.
  EXPECT_EQ(sock.SendAndWait(-1, req.get(), kLongWaitMs), -2);
  EXPECT_EQ(sock.SendAndWait(60000, req.get(), kLongWaitMs), -2);
}

TEST(SocketRequests, ATimeOutZeroesTheRequest) {
  LoopSocket sock;
  Request req(2);
  EXPECT_EQ(sock.SendAndWait(2, req.get(), 50), -3);
  // After a time-out the request's header and its 3 payload bytes are all zero.
  for (int i = 0; i < kMessageRecordHeadBytes + 3; ++i) ASSERT_EQ(req.bytes[i], 0) << i;
}

TEST(SocketRequests, AResponseLongerThanTheCallersBufferIsRefused) {
  LoopSocket sock;
  sock.Reply(10004, "a much longer answer than the request");
  // With 8 bytes of room the 37-byte answer does not fit and gives -3; the same reply, still
  // queued, is posted again for the 64-byte request, where it fits.
  Request req(4, 8);
  EXPECT_EQ(sock.SendAndWait(4, req.get(), kLongWaitMs, req.capacity()), -3);
  Request roomy(4, 64);
  EXPECT_EQ(sock.SendAndWait(4, roomy.get(), kLongWaitMs, roomy.capacity()), 0);
  EXPECT_EQ(roomy.payload(), "a much longer answer than the request");
}

TEST(SocketRequests, CancelWakesThePendingRequest) {
  LoopSocket sock;
  std::atomic<bool> done{false};
  // Cancel is called over and over until SendAndWait returns, so at least one call lands while it
  // waits; with a 60000 ms limit, a -3 comes from the cancel, not the time-out.
  std::thread canceller([&] {
    while (!done) {
      sock.Cancel();
      std::this_thread::yield();
    }
  });
  Request req(5);
  EXPECT_EQ(sock.SendAndWait(5, req.get(), 60000), -3);
  done = true;
  canceller.join();
}

TEST(SocketRecords, ProcessReciveDataPicksTheHandlerByMessageId) {
  LoopSocket sock;
  MessageRecord* low = ZQ_NewMessageRawId(10000, 0);
  MessageRecord* high = ZQ_NewMessageRawId(10001, 0);
  // Id 10000 goes to OnRequestRecord and 10001 to OnResponseRecord.
  EXPECT_EQ(sock.ProcessReciveData(low), 11);
  EXPECT_EQ(sock.ProcessReciveData(high), 22);
  EXPECT_EQ(sock.requests, 1);
  EXPECT_EQ(sock.responses, 1);
  low->length = -1;  // makes the handler throw
  // The handler throws, and ProcessReciveData returns 0 instead of passing the exception on.
  EXPECT_EQ(sock.ProcessReciveData(low), 0);
  std::free(low);
  std::free(high);
}

TEST(SocketRecords, TagKeepsSevenBytesAndUseCountsNeverGoNegative) {
  const uint8_t tag[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  LoopSocket sock(tag);
  // Only the first 7 of the 8 tag bytes are kept and a NUL follows; with no tag, all 8 bytes are
  // zero.
  EXPECT_EQ(std::memcmp(sock.Tag(), "ABCDEFG\0", 8), 0);
  LoopSocket plain;
  EXPECT_EQ(std::memcmp(plain.Tag(), "\0\0\0\0\0\0\0\0", 8), 0);
  EXPECT_EQ(sock.EnterUse(), 1);
  EXPECT_EQ(sock.EnterUse(), 1);
  EXPECT_EQ(sock.UseCount(), 2);
  sock.LeaveUse();
  // The third LeaveUse has nothing left to release, and the count stays at 0.
  sock.LeaveUse();
  sock.LeaveUse();
  EXPECT_EQ(sock.UseCount(), 0);
}

TEST(SocketRecords, DestroyingFreesResponsesNobodyAskedFor) {
  LoopSocket sock;
  MessageRecord* r = ZQ_NewMessageRawId(10009, 5);
  // PostRecord stores a copy, so r is freed here while the socket keeps its own.
  EXPECT_EQ(sock.PostRecord(r), 1);
  std::free(r);
  // The destructor stops the worker and frees the stored copy (checked by
  // the leak checker of the sanitizer build).
}

}  // namespace
