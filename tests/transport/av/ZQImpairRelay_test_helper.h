// An impairing UDP relay on loopback for end-to-end transport tests.
//
// The relay stands between a sending transport object and a receiving one,
// the way a lossy network would:
//
//   sender ──► 127.0.0.1:base / base+2 / base+3 ──[impair]──► receiver's ports
//   sender ◄── (same sender-side sockets)       ◄─[impair]─── receiver
//
// Sender side: three sockets on 127.0.0.1 at a base port and base + 2 and
// base + 3 (audio, video, requests), the ports a sender given that base
// sends to. The relay learns the sender's address of each stream from what
// arrives there and sends the reverse traffic of the stream back to it from
// the same socket.
// Receiver side: one socket per stream on a port the system chooses; the
// forward traffic of a stream leaves from it toward the receiver's port of
// the stream (SetReceiverPorts), and whatever the receiver sends to it goes
// back to the sender.
//
// Impairments apply per direction, optionally per stream: independent loss,
// burst loss (a Gilbert-Elliott chain), a fixed delay plus uniform jitter,
// reordering (a datagram held back by an extra delay), duplication, and a
// filter hook that sees (and may edit or drop) every datagram; an observer
// learns what became of each one.
//
// Randomness: one seed given by the test. Each direction-and-stream pair
// draws from its own std::mt19937_64 derived from that seed, and every
// datagram takes the same six draws whatever is configured, so what happens
// to the n-th datagram of a stream depends only on the seed, n and the
// settings -- not on how the streams interleave on the relay's thread or on
// timing. The same seed and the same traffic give the same losses.
//
// Time is real: one thread polls every socket and keeps a release queue
// ordered by release time (steady clock). Sockets are non-blocking with
// 4 MiB buffers; a send the kernel refuses (its send buffer full) is counted
// and dropped, never waited for. Datagrams the kernel drops at a relay
// socket (a full receive queue) are not the relay's doing: KernelDrops()
// reports them so a test can tell them from injected loss.
//
// Every public member may be called from any thread while the relay runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "platform/PlatSocket.h"

// The three streams of a connection, with their offsets from the base port.
enum class RelayStream : int { kAudio = 0, kVideo = 1, kNack = 2 };
constexpr int kRelayStreams = 3;
constexpr uint16_t kRelayStreamPortOffset[kRelayStreams] = {0, 2, 3};

enum class RelayDir : int {
  kToReceiver = 0,  // from the sender, forward
  kToSender = 1,    // from the receiver, back
};
constexpr int kRelayDirs = 2;

constexpr int kRelaySocketBufferBytes = 4 << 20;  // receive and send buffer of every relay socket
constexpr int kRelayMaxPollWaitMs = 50;           // longest poll wait with nothing due
constexpr int kRelayMaxReadsPerSocket = 256;      // datagrams read from one socket per pass
constexpr int kRelayRetransmittedTypeFrom = 100;  // a retransmitted copy carries its type + 100

// What happens to the datagrams of one direction (and stream). The default
// passes everything at once.
struct Impairment {
  double lossProb = 0.0;  // each datagram lost independently
  // Burst loss, a Gilbert-Elliott chain (on when goodToBad > 0): a datagram
  // that meets the chain in its bad state is lost with lossInBad; after each
  // datagram the chain moves good->bad with goodToBad, bad->good with
  // badToGood. It starts good.
  double goodToBad = 0.0;
  double badToGood = 1.0;
  double lossInBad = 1.0;
  uint32_t delayMs = 0;       // every datagram is held this long
  uint32_t jitterMs = 0;      // plus a uniform extra of 0..jitterMs
  bool jitterKeepsOrder = false;  // jitter never lets a datagram overtake the one before
  double reorderProb = 0.0;   // a datagram is held back by reorderExtraMs more
  uint32_t reorderExtraMs = 20;
  double duplicateProb = 0.0;  // a second copy leaves right after the first
  // Loss and burst loss spare retransmitted copies (RTP payload types of
  // 100 and up): the network drops what the sender sends first.
  bool lossSparesRetransmissions = false;
};

enum class RelayVerdict { kForward, kDrop };

// One datagram as the filter sees it.
struct RelayDatagram {
  RelayDir dir;
  RelayStream stream;
  uint64_t index;               // 0 for the first datagram of this direction and stream
  std::vector<uint8_t>* bytes;  // the filter may change them
};

// Runs on the relay's thread, under its lock, before the random
// impairments: it must not call the relay.
using RelayFilter = std::function<RelayVerdict(const RelayDatagram&)>;

// Sees every datagram once its fate is decided: `dropped` when loss, burst
// loss or the filter took it, else it is on its way (or unrouted). Runs on
// the relay's thread, under its lock: it must not call the relay.
using RelayObserver = std::function<void(const RelayDatagram&, bool dropped)>;

// Counts of one direction and stream.
struct RelayCounters {
  uint64_t received = 0;    // datagrams read
  uint64_t forwarded = 0;   // copies handed to the kernel (duplicates included)
  uint64_t dropped = 0;     // lost to loss, burst loss or the filter
  uint64_t filtered = 0;    // of those, dropped by the filter
  uint64_t duplicated = 0;  // second copies made
  uint64_t reordered = 0;   // datagrams held back to reorder them
  uint64_t unrouted = 0;    // not sent: no destination known yet
  uint64_t sendFailed = 0;  // the kernel refused the send (not retried)
  // Forward only: datagrams that arrived on a sender-side socket that
  // ChangeSenderSidePort retired (they are forwarded all the same).
  uint64_t viaRetiredPort = 0;
};

// The RTP payload type and sequence number of a datagram (version 2, at
// least 4 bytes); false for anything else. For filters.
bool RelayRtpFields(const std::vector<uint8_t>& d, int* payloadType, uint16_t* seq);

class ImpairRelay {
 public:
  explicit ImpairRelay(uint64_t seed);
  ~ImpairRelay();  // stops
  ImpairRelay(const ImpairRelay&) = delete;
  ImpairRelay& operator=(const ImpairRelay&) = delete;

  // Opens every socket (sender side on a base found free: random bases in a
  // high range, retried, so parallel test processes do not collide) and
  // starts the thread; the generators and counters start afresh from the
  // seed, while impairments, filter and receiver ports set earlier stay.
  // False (nothing left open) when the sockets cannot be made or when
  // running.
  bool Start();
  // Ends and joins the thread and closes every socket; datagrams still held
  // are dropped. Counters stay readable. Nothing when not running.
  void Stop();

  // Sender side: the base port (audio), video at base + 2, requests at
  // base + 3. 0 before Start.
  uint16_t SenderSideBase() const;
  // The port the reverse traffic of a stream leaves from (the base port of
  // the stream until ChangeSenderSidePort).
  uint16_t SenderSidePort(RelayStream stream) const;
  // The port the forward traffic of a stream leaves from.
  uint16_t ReceiverSidePort(RelayStream stream) const;
  // The sender's address of a stream as learnt from its latest datagram;
  // false before any came.
  bool SenderAddress(RelayStream stream, plat::Ipv4Addr* addr) const;

  // The receiver's local ports (127.0.0.1); 0 leaves a stream unrouted.
  // Forward datagrams that arrive before are counted unrouted.
  void SetReceiverPorts(uint16_t audio, uint16_t video, uint16_t nack);

  // Impairment of every stream of a direction, or of one stream. Applies to
  // datagrams that arrive from now on.
  void SetImpairment(RelayDir dir, const Impairment& im);
  void SetImpairment(RelayDir dir, RelayStream stream, const Impairment& im);
  // The filter for every datagram (empty: none).
  void SetFilter(RelayFilter filter);
  // The observer of every datagram's fate (empty: none).
  void SetObserver(RelayObserver observer);

  // Replaces the receiver-side socket of a stream by a new one on another
  // port and closes the old one: forward traffic comes from the new port
  // from now on (held datagrams too), and what the receiver still sends to
  // the old port is lost. The receiver has to follow. False when no socket
  // could be made (the old one stays).
  bool ChangeReceiverSidePort(RelayStream stream);
  // Sends the reverse traffic of a stream from a new socket on a new port;
  // the old sender-side socket keeps receiving (counted viaRetiredPort), so
  // the sender loses nothing while it follows. False when no socket could be
  // made.
  bool ChangeSenderSidePort(RelayStream stream);

  // Sends `bytes` at once, unimpaired, from a socket bound to 127.0.0.2
  // (port `fromPort`, 0: the system chooses): to the receiver's port of the
  // stream, or to the sender's learnt address of it. False when there is no
  // destination yet or the send fails. The caller's thread.
  bool InjectFromThirdParty(RelayStream stream, const std::vector<uint8_t>& bytes, bool toReceiver,
                            uint16_t fromPort = 0);

  RelayCounters Counters(RelayDir dir, RelayStream stream) const;
  RelayCounters Totals(RelayDir dir) const;
  // Datagrams the kernel dropped at the relay's sockets since Start (closed
  // ones included), summed; -1 when no socket's count can be read.
  int64_t KernelDrops() const;
  // Datagrams held in the release queue.
  size_t Pending() const;
  // Waits until nothing is held and nothing arrived for `quietMs`; false
  // when `timeoutMs` passed first.
  bool WaitIdle(int quietMs, int timeoutMs) const;

 private:
  using Clock = std::chrono::steady_clock;

  struct Held {
    Clock::time_point release;
    uint64_t order;  // arrival order, so equal release times keep it
    RelayDir dir;
    RelayStream stream;
    std::vector<uint8_t> bytes;
  };
  struct Later {
    bool operator()(const Held& a, const Held& b) const {
      return a.release != b.release ? a.release > b.release : a.order > b.order;
    }
  };
  // Per direction and stream.
  struct Lane {
    Impairment im;
    std::mt19937_64 rng;
    bool bad = false;                // burst-loss chain state
    Clock::time_point lastRelease;  // for jitterKeepsOrder
    RelayCounters counts;
  };
  struct SenderSide {
    std::vector<plat::SockHandle> socks;  // [0] first, back() sends; all are read
    plat::Ipv4Addr sender;                // learnt
    bool known = false;
  };

  // The relay thread: poll, read, impair, release, until Stop.
  void Run();
  void Wake() const;
  // The steps of one pass; the lock is held.
  void ReadAll(Clock::time_point now);
  void Arrive(RelayDir dir, int stream, std::vector<uint8_t> bytes, Clock::time_point now);
  void ReleaseDue(Clock::time_point now);
  void Send(const Held& h);
  bool Routed(RelayDir dir, int stream) const;
  // Closes every socket (Stop, a failed Start); CloseOne keeps the kernel
  // drops of what it closes.
  void CloseAll();
  void CloseOne(plat::SockHandle s);
  Lane& LaneOf(RelayDir dir, int stream) { return m_lanes[static_cast<int>(dir)][stream]; }
  static plat::SockHandle OpenSocket(const char* ip, uint16_t port);

  const uint64_t m_seed;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;  // signalled after each pass
  std::thread m_thread;
  bool m_running = false;     // guarded by m_lock
  bool m_stop = false;        // guarded by m_lock
  plat::SockHandle m_wake = plat::kInvalidSocket;  // guarded by m_lock; written to wake the thread
  uint16_t m_wakePort = 0;                         // guarded by m_lock
  uint16_t m_base = 0;                             // guarded by m_lock
  SenderSide m_senderSide[kRelayStreams];          // guarded by m_lock
  plat::SockHandle m_receiverSide[kRelayStreams] = {plat::kInvalidSocket, plat::kInvalidSocket,
                                                    plat::kInvalidSocket};  // guarded by m_lock
  uint16_t m_receiverPort[kRelayStreams] = {0, 0, 0};                       // guarded by m_lock
  // Replaced sockets, closed by the thread at its next pass so that no poll
  // is waiting on them.
  std::vector<plat::SockHandle> m_closeLater;  // guarded by m_lock
  int64_t m_closedDrops = 0;                   // guarded by m_lock; kernel drops of sockets closed
  bool m_closedDropsKnown = false;             // guarded by m_lock
  Lane m_lanes[kRelayDirs][kRelayStreams];     // guarded by m_lock
  RelayFilter m_filter;                        // guarded by m_lock
  RelayObserver m_observer;                    // guarded by m_lock
  std::priority_queue<Held, std::vector<Held>, Later> m_held;  // guarded by m_lock
  uint64_t m_order = 0;                                        // guarded by m_lock
  Clock::time_point m_lastArrival;                             // guarded by m_lock
  std::vector<uint8_t> m_readBuf;                              // the relay thread's receive buffer
};
