// Stand-ins around the AV process for its tests and benchmark: the peer's
// three sockets on loopback, a spare sender socket, a parser of the media
// datagrams the process sends, and an AV process on a simulated clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/PlatSocket.h"
#include "transport/av/ZQAVProcess.h"
#include "transport/rtp/ZQQos_test_helper.h"

using AvBytes = std::vector<uint8_t>;

// One UDP socket on 127.0.0.1 (port 0: the system chooses).
struct LoopSocket {
  explicit LoopSocket(uint16_t port = 0);
  ~LoopSocket();
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;
  bool ok() const { return handle >= 0; }
  // Sends `d` to 127.0.0.1:`to`.
  void SendTo(uint16_t to, const AvBytes& d) const;
  // Waits (bounded by a few seconds) for one datagram; false when none came.
  bool Recv(AvBytes* d, plat::Ipv4Addr* from = nullptr, int waitMs = 5000) const;
  // The next datagram of RTP payload type `pt`, skipping others.
  bool RecvType(int pt, AvBytes* d, plat::Ipv4Addr* from = nullptr) const;

  plat::SockHandle handle = plat::kInvalidSocket;
  uint16_t port = 0;
};

// The peer: sockets at base (audio), base + 2 (video) and base + 3
// (requests) of 127.0.0.1, on a base found free.
struct AvPeerPorts {
  AvPeerPorts();
  uint16_t base = 0;
  LoopSocket* audio = nullptr;
  LoopSocket* video = nullptr;
  LoopSocket* nack = nullptr;
  ~AvPeerPorts();
};

// The media frame head and payload of a datagram the process sent (FEC
// header, block head, then the head); false for anything else.
bool ParseMediaDatagram(const AvBytes& d, StreamPackHeader* h, AvBytes* payload);

// Bytes 0, 1, 2, ... of length n (mod 251).
AvBytes AvPattern(size_t n);

// An AV process on a simulated clock whose send threads the test drives,
// sending to a peer on loopback.
struct AvRig {
  explicit AvRig(bool manual = true) {
    clock.nowMs = 50000;
    av.SetTickSource(&SimClock::Tick, &clock);
    av.SetManualSend(manual ? 1 : 0);
  }
  ~AvRig() { av.Close(); }
  // FEC off unless asked.
  int Create(int fecMethod = 1, int fecRatio = 0) {
    return av.Create("127.0.0.1", 0, "127.0.0.1", peer.base, fecMethod, fecRatio, 22);
  }
  // Drives the video send queue until it is empty; each piece is stamped
  // with the simulated time it left at, and the clock moves on by the pacing
  // wait and by `costMs` per piece.
  std::vector<uint32_t> DrainVideo(uint32_t costMs = 0);

  SimClock clock;
  AvPeerPorts peer;
  CAVProcess av;
};

// An AV process that closes itself when it goes out of scope (the process
// itself leaves that to its owner), so that a test whose assertion fails
// while the process is open ends there, with every thread it started
// stopped, instead of hanging on them.
class ClosingAvProcess : public CAVProcess {
 public:
  ~ClosingAvProcess() override { Close(); }
};

// An AV process that records what its receiving half delivers and what the
// network watch asks of it. It closes itself when it goes out of scope,
// before its recording parts are gone, so no output thread calls into them
// afterwards.
class RecordingAvProcess : public CAVProcess {
 public:
  ~RecordingAvProcess() override { Close(); }
  struct Frame {
    AvBytes data;
    int ptsMs;
    int noLoss;
    int frameGap;
  };
  void OnVideoPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int ptsMs, int noLoss,
                         int frameGap) override;
  void OnAudioPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int timestampMs) override;
  int SetFrameDropInterval(int interval) override;

  std::vector<Frame> Video() const;
  std::vector<Frame> Audio() const;
  std::vector<int> Intervals() const;
  size_t VideoCount() const;
  size_t AudioCount() const;
  // What SetFrameDropInterval answers (1: applied).
  std::atomic<int> applyIntervals{1};

 private:
  mutable std::mutex m_mutex;
  std::vector<Frame> m_video;
  std::vector<Frame> m_audio;
  std::vector<int> m_intervals;
};

// Opens `rx` in the receive-only role on three local ports base, base + 2
// and base + 3 of 127.0.0.1 (a base found free), with no peer port yet (it
// learns the sender's ports from what the sender sends). The base, or 0 when
// no base could be opened.
uint16_t OpenReceiver(CAVProcess* rx, int fecMethod = 1, int fecRatio = 0);
