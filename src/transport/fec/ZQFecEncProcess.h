// FEC encoder and retransmission store: the sending half of every RTP
// channel's reliability layer (the channel class derives from it).
//
// Every packet a channel sends passes through FecEncode_encode, which
//  - numbers media packets into FEC groups (group number 1..255, group size k,
//    position) for the channel to write into the RTP header extension;
//  - keeps a copy of every media packet of the current group (the complete
//    datagram followed by the 8-byte watermark) and, after the group's last
//    packet, sends the group's parity packets;
//  - on a channel with a save ring (the Video channel, 900 entries) saves
//    every datagram it sends, parity packets and quality reports included,
//    and serves at most one queued retransmission request per outgoing
//    packet from these copies.
// FecEncode_OnNackRequest takes the peer's request records, filters the
// three copies every request is sent in, queues retransmission requests and
// raises the key-frame hook.
//
// FEC parity payload (payload type 16, header extension {group, m, j, 0}):
//
//   0      2      4      6    7
//   +------+------+------+----+-------------------+
//   |  L   |  L   |  L   | k  | parity symbol j   |
//   +------+------+------+----+-------------------+
//   u16 network order x3, u8,  L bytes
//
// The source symbol of position i is the group's media datagram i as sent
// (RTP header included), the watermark AA 78 78 78 78 78 78 AA, then zero
// bytes up to L, the longest datagram of the group plus 8.
//
// Locks: the state lock guards the group state and the save ring; the request
// lock guards the request queue and the repeat filter. Order: the channel's
// send lock, the state lock, the request lock, then the packet pool.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/ZQThread.h"
#include "transport/rtp/ZQPacketBufman.h"
#include "transport/rtp/ZQRtp.h"
#include "transport/fec/ZQVanderEnc.h"

constexpr int MAX_GROUP_SIZE = 76;         // largest group, and the number of slots
constexpr int MAX_FEC_SRC_PKT_LEN = 2013;  // a protected packet's symbol stays below it

constexpr int kFecWatermarkBytes = 8;
extern const uint8_t kFecWatermark[kFecWatermarkBytes];  // AA 78 78 78 78 78 78 AA

constexpr int kFecParityHeaderBytes = 7;
constexpr int kFecMinGroupSize = 8;
constexpr int kFecDefaultGroupSize = 28;
constexpr int kFecDefaultRedundancyPercent = 30;
constexpr int kFecMinRedundancyPercent = 10;
constexpr int kFecMaxRedundancyPercent = 100;
constexpr int kFecDynamicMaxGroupSize = 64;  // largest size the frame split tries
constexpr int kFecDynamicSmallRest = 12;     // a remainder this small joins a later group
constexpr int kFecCopyBufBytes = 2048;       // data area of a copy buffer

constexpr uint32_t kFecVideoSaveRingEntries = 900;
constexpr int kFecSaveDatagramBytes = 2050;
constexpr int kFecNackQueueSlots = 20;
// Most packets one retransmission request is served for. The requesting QoS
// engine never asks for a gap this long, so a longer range can only come from
// a forged or broken record and is cut to its first 64 packets.
constexpr int kFecMaxRetransPackets = 64;
constexpr uint32_t kFecSaveMagic = 0xFABC1234u;
constexpr int kFecRetransTypeShift = 28;  // saved type = (type - 28) mod 128 = type + 100

// Parameter types of FecEncode_SetParam and FecEncode_GetParam.
constexpr int kFecParamRedundancy = 0;
constexpr int kFecParamGroupSize = 1;

// State of the current group (one zeroed heap block).
struct T_FecEncState {
  FecSymbolSlot media[MAX_GROUP_SIZE];
  FecSymbolSlot parity[MAX_GROUP_SIZE];
  int32_t started;
  int32_t newGroup;          // 1: the next media packet opens a group
  uint16_t parityCount;      // m of the last encoded group
  uint8_t redundancy;        // percent
  uint32_t symbolLen;        // L: longest source symbol of the current group
  uint8_t groupNo;           // 1..255; 0 before the first group
  uint8_t groupSize;         // configured size
  uint8_t position;          // position of the last media packet numbered
};

// One entry of the save ring (zeroed at start).
struct T_LocalSaveRtpPacket {
  uint32_t magic;       // kFecSaveMagic once the entry holds a copy
  uint32_t saveTime;    // tick when saved; nothing reads it
  uint32_t length;      // bytes of the saved datagram
  uint16_t seq;         // the packet's RTP sequence number
  uint8_t datagram[kFecSaveDatagramBytes];  // as sent, payload type + 100
};

class CZQFecEncProcess {
 public:
  // Runs FecEncode_CreateNew with the save ring size (900 for the Video
  // channel, 0 for the others), then creates the two locks.
  explicit CZQFecEncProcess(uint32_t saveRingSize);
  // FecEncode_Destroy, then deletes both locks.
  virtual ~CZQFecEncProcess();
  CZQFecEncProcess(const CZQFecEncProcess&) = delete;
  CZQFecEncProcess& operator=(const CZQFecEncProcess&) = delete;

  // Called for every distinct key-frame request; empty here.
  virtual void OnRemoteIdrRequest();
  // Writes the RTP header from the buffer's metadata and sends header +
  // payload; with a copy destination, also writes the complete datagram into
  // its data area and its length into its data length. 0 on success.
  virtual int SendRtpPacket(T_PacketBuffer* pBuf, T_PacketBuffer* pCopy, int nFlag) = 0;
  // Sends an already complete datagram. 0 on success.
  virtual int SendRawPacket(const uint8_t* pData, int nLen, int nFlag) = 0;
  // The tick the lines about the peer's requests are thinned on: the process
  // tick here; the channel gives its own.
  virtual uint32_t LogTickMs();

  T_FecEncState* m_pState;            // null when its allocation failed; guarded by m_pStateLock
  VanderEnc* m_pVanderEnc;
  uint8_t m_watermark[kFecWatermarkBytes];
  int32_t m_nWatermarkLen;
  ZQSection* m_pStateLock;
  std::atomic<uint8_t> m_bFecOn;      // 1: groups are protected and copies saved
  uint8_t m_nGroupSizeInUse;          // k of the current group; guarded by m_pStateLock
  T_LocalSaveRtpPacket* m_pSaveRing;  // guarded by m_pStateLock; null without a ring
  uint32_t m_nSaveRingSize;
  uint32_t m_nSaveWritePos;           // guarded by m_pStateLock; also the oldest entry
  T_NackRequest* m_ptNackRequestFromRemote;  // the request queue; guarded by m_pNackLock
  T_NackRequest* m_ptNackRequestRecv;        // the last 20 records; guarded by m_pNackLock
  uint32_t m_nNackRecvWritePos;       // guarded by m_pNackLock
  uint32_t m_nNackWritePos;           // guarded by m_pNackLock
  uint32_t m_nNackReadPos;            // guarded by m_pNackLock
  ZQSection* m_pNackLock;
  std::atomic<int32_t> m_nNackQueued;
  std::atomic<uint32_t> m_nRetransRequests;  // since FecEncode_Start
  std::atomic<uint32_t> m_nIdrRequests;      // since FecEncode_Start
  std::atomic<int32_t> m_bDynamicGroup;
  // The lines a request of the peer can cause, one gate per text: valid
  // records with fresh counters cost a sender as little as broken ones.
  struct LogThins {
    ZQLogThin requestFailed, invalidEntry, invalidType, retransRequest, idrRequest, served;
  } m_encThin;
};

// Builds the state, the encoder instance and, for a size above 0, the save
// ring and both request rings. Allocation failures are logged and leave that
// part null.
void FecEncode_CreateNew(CZQFecEncProcess* enc, uint32_t saveRingSize);

// Clears the rings and the request counters, clamps group size (8..76) and
// redundancy (10..100), opens a fresh numbering. 0, or -1 without state.
int FecEncode_Start(CZQFecEncProcess* enc);

// Stops and abandons the open group. 0, or -1 without state.
int FecEncode_Stop(CZQFecEncProcess* enc);

// Stops and restores the defaults (group size 28, redundancy 30). 0.
int FecEncode_Reset(CZQFecEncProcess* enc);

// Frees and clears the buffer of every media and parity slot.
void FecEncode_FreeGroup(CZQFecEncProcess* enc);

// Type 0: redundancy percent (below 10 becomes 30, above 100 becomes 100).
// Type 1: group size, clamped to 8..76 with a line; a change abandons the
// open group. 0, or -1 without state or for another type.
int FecEncode_SetParam(const uint8_t* pValue, CZQFecEncProcess* enc, int type);

// Type 0: the encoder instance's redundancy; type 1: the configured group
// size. 0, or -1 without state, a null result or another type.
int FecEncode_GetParam(uint8_t* pResult, CZQFecEncProcess* enc, int type);

void FecEncode_Enable(CZQFecEncProcess* enc, uint8_t value);
void FecEncode_GetRequestCounts(CZQFecEncProcess* enc, uint32_t* pRetrans, uint32_t* pIdr);
void FecEncode_SetDynamicGroup(CZQFecEncProcess* enc, int32_t value);

// The size of a new group: with the dynamic switch on and a piece count n,
// the rest of the frame r = n - i decides (r itself up to 76, else a size of
// 64 down to c + 1 that leaves a usable remainder); otherwise c.
uint8_t FecEncode_ChooseGroupSize(uint8_t configured, int32_t dynamic, uint32_t n, uint32_t i);

// Numbers one packet, sends it (serving one queued retransmission first) and,
// when it closes a group, sends the group's parity. The packet's metadata
// (payload length, sequence number, timestamp, payload type, marker) is
// filled; `pSeq` is the channel's sequence counter. Returns the last send
// result (0 success) or the parity sender's result; 0 for an empty packet;
// -1 without state. Runs under the channel's send lock.
int FecEncode_encode(CZQFecEncProcess* enc, T_PacketBuffer* pBuf, uint16_t* pSeq, int nFlag,
                     uint32_t nPieces, uint32_t nIndex);

// Encodes the group's parity and sends it after `pLast`, the group's last
// media packet. Needs the state lock held.
int FecEncode_SendParity(CZQFecEncProcess* enc, T_PacketBuffer* pLast, uint16_t* pSeq, int nFlag);

// Writes the 7-byte parity header at `pDest`. 7, or -1 when the state or the
// destination is missing or an L is 0.
int FecEncode_WriteFecHeader(uint8_t* pDest, CZQFecEncProcess* enc, uint32_t L1, uint32_t L2);

// Takes one request record already accepted by the facade (size, magic,
// word 3). Runs on the request channel's receive thread.
void FecEncode_OnNackRequest(const T_NackRequest* pReq, CZQFecEncProcess* enc);

// Frees the group's buffers when started, the state, the encoder instance,
// the save ring and both request rings. Safe to call twice.
void FecEncode_Destroy(CZQFecEncProcess* enc);
