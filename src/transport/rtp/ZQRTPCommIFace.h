// The two small holder objects through which an RTP channel reaches its
// owner: the receive sink, which takes every delivered block, and the
// retransmission requester, which the channel's QoS engine asks to send a
// request to the peer and to tell the round-trip time.
//
// Each holder is one virtual table and three words: two plain callbacks and
// the user pointer they are called with. The owner builds them with new,
// hands them to the channel's Create and deletes them after the channel is
// destroyed.
#pragma once

#include <cstdint>

// A delivered block: (user, length, data). `data` is valid only during the call.
typedef void (*ZQRecvPacketFn)(void* pUser, int nLen, const uint8_t* pData);
// The secondary notification: (user) -> a value of the owner's choosing.
typedef int32_t (*ZQRecvNotifyFn)(void* pUser);
// A retransmission request for first..last (may cross the 16-bit wrap).
typedef void (*ZQRetransRequestFn)(void* pUser, uint16_t first, uint16_t last);
// The round-trip time the owner knows, in ms.
typedef uint32_t (*ZQRttFn)(void* pUser);

// Receive sink of a channel.
class CZQCommReciveProcess {
 public:
  CZQCommReciveProcess(ZQRecvPacketFn pfnPacket, ZQRecvNotifyFn pfnNotify, void* pUser)
      : m_pfnPacket(pfnPacket), m_pfnNotify(pfnNotify), m_pUser(pUser) {}
  virtual ~CZQCommReciveProcess() = default;
  CZQCommReciveProcess(const CZQCommReciveProcess&) = delete;
  CZQCommReciveProcess& operator=(const CZQCommReciveProcess&) = delete;

  // One delivered block; runs on the channel's receive thread.
  virtual void OnPacketRecv(int nLen, const uint8_t* pData) = 0;
  // A notification no channel raises.
  virtual int32_t OnSecondaryNotify() = 0;

  ZQRecvPacketFn m_pfnPacket;
  ZQRecvNotifyFn m_pfnNotify;
  void* m_pUser;
};

// The audio and video sinks: the block goes to the packet callback, the
// notification to the notify callback (0 without one). The two behave alike
// and differ only in their type.
class CZQAudioReciveProcess : public CZQCommReciveProcess {
 public:
  using CZQCommReciveProcess::CZQCommReciveProcess;
  ~CZQAudioReciveProcess() override {
    m_pfnPacket = nullptr;
    m_pfnNotify = nullptr;
    m_pUser = nullptr;
  }
  void OnPacketRecv(int nLen, const uint8_t* pData) override {
    if (m_pfnPacket != nullptr) m_pfnPacket(m_pUser, nLen, pData);
  }
  int32_t OnSecondaryNotify() override { return m_pfnNotify != nullptr ? m_pfnNotify(m_pUser) : 0; }
};

class CZQVideoReciveProcess : public CZQCommReciveProcess {
 public:
  using CZQCommReciveProcess::CZQCommReciveProcess;
  ~CZQVideoReciveProcess() override {
    m_pfnPacket = nullptr;
    m_pfnNotify = nullptr;
    m_pUser = nullptr;
  }
  void OnPacketRecv(int nLen, const uint8_t* pData) override {
    if (m_pfnPacket != nullptr) m_pfnPacket(m_pUser, nLen, pData);
  }
  int32_t OnSecondaryNotify() override { return m_pfnNotify != nullptr ? m_pfnNotify(m_pUser) : 0; }
};

// Retransmission requester: by default asks nothing and knows no round trip.
class CZQNeedRemoteRetransRequestBase {
 public:
  CZQNeedRemoteRetransRequestBase(ZQRetransRequestFn pfnRequest, ZQRttFn pfnRtt, void* pUser)
      : m_pfnRequest(pfnRequest), m_pfnRtt(pfnRtt), m_pUser(pUser) {}
  virtual ~CZQNeedRemoteRetransRequestBase() = default;
  CZQNeedRemoteRetransRequestBase(const CZQNeedRemoteRetransRequestBase&) = delete;
  CZQNeedRemoteRetransRequestBase& operator=(const CZQNeedRemoteRetransRequestBase&) = delete;

  // Asks the peer to resend first..last; runs on the receive thread inside
  // the QoS pass.
  virtual void RequestRetrans(uint16_t /*first*/, uint16_t /*last*/) {}
  // The round-trip time in ms.
  virtual uint32_t GetRtt() { return 0; }

  ZQRetransRequestFn m_pfnRequest;
  ZQRttFn m_pfnRtt;
  void* m_pUser;
};

// The requester the channels get: both operations go to the callbacks.
class CZQNeedRemoteRetransRequest : public CZQNeedRemoteRetransRequestBase {
 public:
  using CZQNeedRemoteRetransRequestBase::CZQNeedRemoteRetransRequestBase;
  void RequestRetrans(uint16_t first, uint16_t last) override {
    if (m_pfnRequest != nullptr) m_pfnRequest(m_pUser, first, last);
  }
  uint32_t GetRtt() override { return m_pfnRtt != nullptr ? m_pfnRtt(m_pUser) : 0; }
};
