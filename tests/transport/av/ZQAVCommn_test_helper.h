// Stand-ins around the AV communication facade for its tests: wires that
// record what each channel sends (from any thread), an owner that records
// delivered blocks and key-frame requests, a facade on a simulated clock, and
// a peer channel that frames blocks and request records as the far side
// would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/av/ZQAVCommn.h"
#include "transport/rtp/ZQRTPComm_test_helper.h"

// A send callback's target that any thread may call.
class AvWire {
 public:
  static int Send(int nLen, const uint8_t* pData, void* pUser, int nFlag);
  void Add(int nLen, const uint8_t* pData);

  std::vector<Bytes> Datagrams() const;
  // Datagrams whose RTP payload type is `pt`.
  size_t Count(int pt) const;
  // The request records (20-byte blocks of type 24) in sending order.
  std::vector<T_NackRequest> Requests() const;
  // Waits until `n` datagrams of type `pt` went out; false after a generous
  // bound (a test that gets false has found a thread that does not run).
  bool WaitForCount(int pt, size_t n) const;
  void Clear();

 private:
  mutable std::mutex m_mu;
  mutable std::condition_variable m_cv;
  std::vector<Bytes> m_datagrams;
};

// The RTP payload type of a datagram (0 for one too short).
int DatagramType(const Bytes& d);
// The block data of a datagram the facade sent unsliced: after the 20-byte
// RTP header and the 16-byte block head.
Bytes DatagramBlockData(const Bytes& d);

// Blocks delivered to one kind of receive callback, from any thread.
class AvBlocks {
 public:
  void Add(int32_t nLen, const uint8_t* pData);
  std::vector<Bytes> Blocks() const;
  size_t Size() const;
  bool WaitFor(size_t n) const;

 private:
  mutable std::mutex m_mu;
  mutable std::condition_variable m_cv;
  std::vector<Bytes> m_blocks;
};

// The facade's owner: receive callbacks and the key-frame callback.
struct AvOwner {
  AvBlocks video;
  AvBlocks audio;
  std::atomic<int> idrCalls{0};
  static void RecvVideo(int32_t nLen, const uint8_t* pData, void* pUser);
  static void RecvAudio(int32_t nLen, const uint8_t* pData, void* pUser);
  static void OnIdr(void* pUser);
};

// The three wires of a facade: audio and video share one user pointer, so
// each has its own function.
struct AvWires {
  AvWire audio;
  AvWire video;
  AvWire nack;
  static int SendAudio(int nLen, const uint8_t* pData, void* pUser, int nFlag);
  static int SendVideo(int nLen, const uint8_t* pData, void* pUser, int nFlag);
};

// A facade on a simulated clock, its wires and its owner. Create passes the
// recording callbacks; `withNack` false gives no request channel.
template <class Facade = CZQAVCommn>
struct FacadeRig {
  explicit FacadeRig(uint32_t startTick = 100000) {
    clock.nowMs = startTick;
    f.SetTickSource(&SimClock::Tick, &clock);
    f.SetIdrRequestCallback(&AvOwner::OnIdr, &owner);
    f.DisableVideoFua();
  }
  ~FacadeRig() { f.Destroy(); }
  int Create(int method = 2, int ratio = 0, int group = 28, bool withNack = true) {
    return f.Create(method, ratio, group, &AvOwner::RecvVideo, &AvOwner::RecvAudio, &owner, &AvWires::SendVideo,
                    &AvWires::SendAudio, &wires, withNack ? &AvWire::Send : nullptr, &wires.nack);
  }

  SimClock clock;
  AvWires wires;
  AvOwner owner;
  Facade f;
};

// The far side of one channel: frames blocks and reports the way the
// facade's peer does, FEC off, on its own simulated clock.
class AvPeer {
 public:
  explicit AvPeer(int payloadType);
  ~AvPeer();
  // The datagram that carries `block` as one data block.
  Bytes Frame(const Bytes& block);
  // A quality report datagram.
  Bytes Report();
  // Takes one datagram the facade sent (reports give the peer its echo).
  void Take(const Bytes& datagram);
  ProbeChannel& Channel() { return *m_ch; }

 private:
  std::unique_ptr<ProbeChannel> m_ch;
};

// A request record as the peer's facade writes it; the last two arguments
// break it on purpose.
Bytes RequestRecord(uint32_t counter, uint32_t type, uint16_t first, uint16_t last, uint32_t magic = kNackMagic,
                    uint32_t one = 1);
