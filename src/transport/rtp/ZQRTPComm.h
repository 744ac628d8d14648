// One RTP channel: the FEC encoder, the FEC decoder, the QoS engine and the
// RTP layer joined in one object, with the channel's packet pool.
//
// Send path (SendPacket, under the send lock): the block is staged once in a
// scratch buffer, numbered with the channel's sequence counter and stamped
// with the channel's tick, then handed to the FEC encoder, which calls back
// SendRtpPacket for the packet itself, its parity packets and retransmitted
// copies. SendRtpPacket writes the RTP header with the FEC extension in front
// of the payload and gives the datagram to the send callback.
//
// Receive path (InputPacket, on the receive thread under the owner's input
// lock): the datagram is parsed and copied once into a pool buffer so that
// its header ends where the data area begins, its metadata is filled, and it
// goes through the QoS engine's reordering into the FEC decoder, which hands
// every media packet back through OnFecDecoded; OnRecvData delivers the block
// to the sink.
//
// The channel also holds the CRC functions of the block heads.
//
// Time: one injectable millisecond tick (SetTickSource, the process tick by
// default) stamps packets, drives the send-rate window and is shared with the
// QoS engine, so tests run the channel on a simulated clock.
//
// Locks: the create/destroy lock, then the send lock; the FEC encoder's
// locks and the pool lock are taken inside them. The receive path takes
// neither (its caller serialises it).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/ZQThread.h"
#include "transport/fec/ZQFecDecProcess.h"
#include "transport/fec/ZQFecEncProcess.h"
#include "transport/rtp/ZQPacketBufman.h"
#include "transport/rtp/ZQQos.h"
#include "transport/rtp/ZQRTPCommIFace.h"
#include "transport/rtp/ZQRtp.h"

constexpr uint16_t kRtpPayloadLimit = 1404;        // longest block SendPacket accepts
constexpr int kRtpSendScratchBytes = 1504;         // data area of the send scratch buffer
constexpr int32_t kRtpDefaultPoolCount = 600;
constexpr int32_t kRtpMinPoolCount = 200;
constexpr int32_t kRtpMaxPoolCount = 3000;
constexpr uint32_t kRtpRateWindowMs = 400;         // the send rate is measured over windows this long
constexpr uint32_t kRtpOversizeLogAfterSends = 1000;  // the oversized-block line only after this many sends
constexpr uint32_t kRtpSendFailLogEvery = 500;     // and then every 500th send; the FEC failure line too
constexpr int kRtpChannelNameLen = 64;             // name field, NUL included
constexpr int32_t kRtpInputNone = 0;
constexpr int32_t kRtpInputData = 1;
constexpr int32_t kRtpInputReport = 2;

// The channel's millisecond tick (as the QoS engine's).
typedef QosTickFn ZQChannelTickFn;

// Stores the CRC of the 16-byte head's nonce (bytes 12..15) in its first
// word. Returns 1.
int ZQRC_Pack_Netblock_CRC(uint8_t* pHead);
// 1 when the head's first word is the CRC of its nonce; else 0 with the
// line "check error. block crc=%d, computer crc=%d!!!".
int ZQRC_Check_Netblock_CRC(const uint8_t* pHead);
// The same for the 28-byte sliced head, whose nonce sits at offset 24.
int ZQRC_Pack_Netblock_CRC_Fua(uint8_t* pHead);
int ZQRC_Check_Netblock_CRC_Fua(const uint8_t* pHead);

class CZQRTPBase : public CZQFecEncProcess, public CZQFecDecProcess, public CZQQos, public CZQRtp {
 public:
  // saveRingSize: the FEC encoder's retransmission store (900 for video, 0
  // for the others). A null name becomes "DefaultName"; longer names are cut
  // to 63 characters.
  CZQRTPBase(int payloadType, uint32_t saveRingSize, const char* name);
  ~CZQRTPBase() override;

  // ---- Hooks of the FEC encoder ----------------------------------------------
  void OnRemoteIdrRequest() override {}
  // Writes the header (FEC extension from the buffer's metadata) into the
  // end of the buffer's room and sends header + payload; with a copy
  // destination, its data area gets the whole datagram. 0 or -1.
  int SendRtpPacket(T_PacketBuffer* pBuf, T_PacketBuffer* pCopy, int nFlag) override;
  int SendRawPacket(const uint8_t* pData, int nLen, int nFlag) override;

  // ---- Life cycle ------------------------------------------------------------
  // Makes the pool (unless one exists), starts encoder, decoder and QoS,
  // opens the RTP handle and draws the first sequence number. 1, or 0 after
  // releasing whatever was started.
  virtual int Create(CZQCommReciveProcess* pSink, CZQNeedRemoteRetransRequestBase* pRequester,
                     RtpSendCallback pfnSend, void* pSendUser);
  // Stops sending at once, then releases everything under both locks. The
  // channel may be created again.
  virtual void Destroy();
  // The shared clean-up of Destroy and a failed Create. Needs both locks.
  void Release();

  // ---- Data ------------------------------------------------------------------
  // Sends one block of `nLen` bytes: 1 sent, 0 not (stopping, longer than the
  // payload limit, or the FEC encoder failed). The piece count and index are
  // the FEC encoder's grouping hints (0, 0 for blocks that are no video
  // piece). Runs on the sending threads.
  int SendPacket(int nLen, const uint8_t* pData, int nFlag, int payloadType, uint32_t nPieces,
                 uint32_t nIndex);
  // Takes one received datagram: 0 accepted (or an empty packet), -1
  // dropped. The datagram's CSRC words, if any, are turned to host order in
  // place. Runs on the receive thread under the owner's input lock.
  int InputPacket(uint8_t* pData, int nLen);
  // Delivers one received block to the sink: 1, or 0 without a sink.
  virtual int OnRecvData(int nLen, const uint8_t* pData);
  // What became of the datagram the last InputPacket took: kRtpInputNone
  // when it has not (yet) proved itself (bad header, duplicate, held back for
  // a gap, refused block head), kRtpInputData when its own block passed every
  // check and went to the sink, kRtpInputReport when it was a quality report
  // the channel processed. Read on the receive thread right after
  // InputPacket; owners learn a peer's address only from such datagrams.
  int32_t LastInputAccepted() const { return m_nInputAccepted; }

  // ---- Hooks of the FEC decoder ----------------------------------------------
  // Parity packets are dropped; every other packet goes to OnRecvData.
  void OnFecDecoded(T_PacketBuffer* pBuf) override;
  T_PacketBuffer* GetFreePacketBuffer() override;

  // ---- Hooks of the QoS engine -----------------------------------------------
  void QosOutput(T_PacketBuffer* pBuf) override;
  int QosCheckPacket(T_PacketBuffer* pBuf) override;
  int QosCannotRecover(T_PacketBuffer* pBuf) override;
  void NeedRemoteRetrans(uint16_t first, uint16_t last) override;
  uint32_t GetRemoteRtt() override;
  int IsNackUsable() override;

  // ---- Settings ----------------------------------------------------------------
  // Pool size of the next Create, clamped to 200..3000; returns it.
  int32_t SetPacketBufferCount(int32_t count);
  void SetNackUsable(int32_t flag);
  // The channel's tick, also handed to the QoS engine (null: the process
  // tick). Set it before Create.
  void SetTickSource(ZQChannelTickFn fn, void* pUser);
  // The next sequence number; SetNextSequence replaces it (under the send lock).
  uint16_t GetNextSequence();
  void SetNextSequence(uint16_t seq);

  // ---- Readings ------------------------------------------------------------------
  float GetSendRate() const { return m_fSendRateKbps.load(std::memory_order_relaxed); }
  uint32_t GetSendCount() const { return m_nSendCount.load(std::memory_order_relaxed); }
  uint16_t GetPayloadLimit() const { return m_nPayloadLimit.load(std::memory_order_relaxed); }
  T_PacketBufMan* GetPool() const { return m_pPool; }
  const char* GetName() const { return m_szName; }
  uint32_t TickMs() const;
  // The RTP layer and the FEC decoder thin their receive lines on the
  // channel's tick.
  uint32_t LogTickMs() override { return TickMs(); }

  // Fields, in the channel's order. The owner writes the pool count directly
  // before Create.
  std::atomic<uint16_t> m_nPayloadLimit;  // 1404 while created, else 0
  int32_t m_nChannelPayloadType;          // also held by the RTP layer
  uint16_t m_nSeq;                        // next sequence number; guarded by m_pSendLock
  CZQCommReciveProcess* m_pSink;
  CZQNeedRemoteRetransRequestBase* m_pRequester;
  T_PacketBuffer* m_pSendBuf;             // staging of outgoing blocks; guarded by m_pSendLock
  T_PacketBufMan* m_pPool;                // null until Create
  ZQSection* m_pCreateLock;
  ZQSection* m_pSendLock;
  uint8_t m_extBytes[4];                  // {group, k or m, position, 0}; guarded by m_pSendLock
  int32_t m_nPacketBufCount;
  std::atomic<uint32_t> m_nSendCount;     // SendPacket calls since Create
  uint32_t m_nRateStartMs;                // guarded by m_pSendLock
  int32_t m_nRateBytes;                   // guarded by m_pSendLock
  std::atomic<float> m_fSendRateKbps;     // kbit/s, 1 kbit = 1024 bits
  std::atomic<int32_t> m_bNackUsable;
  std::atomic<int32_t> m_bStopping;       // 1 from Destroy until the next Create
  char m_szName[kRtpChannelNameLen];

 protected:
  // SendPacket with the block given as a head and a body, copied once into
  // the scratch buffer. The payload limit applies to the sum.
  int SendPacketParts(const uint8_t* pHead, int nHeadLen, const uint8_t* pBody, int nBodyLen, int nFlag,
                      int payloadType, uint32_t nPieces, uint32_t nIndex);
  // Called by OnRecvData once a block has passed its checks: records `kind`
  // when the block is the one of the datagram InputPacket is taking now
  // (not one released from the reordering or rebuilt by FEC).
  void MarkInputAccepted(int32_t kind) {
    if (m_bDeliveringInput) m_nInputAccepted = kind;
  }

  ZQChannelTickFn m_pfnTick;  // null: the process tick
  void* m_pTickUser;

  // The datagram InputPacket is taking (receive thread only).
  T_PacketBuffer* m_pInputBuf;
  uint16_t m_nInputSeq;
  int32_t m_bDeliveringInput;  // OnRecvData runs on that datagram's own block
  int32_t m_nInputAccepted;
  ZQLogThin m_thinRecvLength;  // the datagram longer than a pool buffer
  ZQLogThin m_thinRecvPool;    // no free buffer for a received datagram
};
