// FEC decoder: the receiving half of every RTP channel's reliability layer
// (the channel class derives from it).
//
// The QoS engine hands it every received packet in sequence order. The
// decoder collects the packets of one FEC group, passes media packets on at
// once while the group has no gap, rebuilds missing media packets from the
// parity packets once the group holds k symbols, and reports a group that
// cannot be rebuilt through OnFecUnrecoverable. FecDecode_checkPacket and
// FecDecode_cannotRecover tell the QoS engine whether a gap in the sequence
// numbers still matters and whether FEC can still close it.
//
// A packet arrives in a pool buffer whose data area holds the payload and
// whose header room ends with the datagram's RTP header (nHeaderLen bytes);
// its metadata carries payload type, sequence number and the FEC extension
// (group, k or m, position). The decoder holds packets by reference and
// releases every reference it took when the group ends or the decoder stops.
//
// Runs on the channel's receive thread under the facade's input lock; it has
// no lock of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/zqlog/ZQLogThin.h"
#include "transport/fec/ZQFecEncProcess.h"
#include "transport/fec/ZQVanderDec.h"
#include "transport/rtp/ZQPacketBufman.h"

// State of the current group (one zeroed heap block).
struct T_FecDecState {
  FecSymbolSlot media[MAX_GROUP_SIZE];
  FecSymbolSlot parity[MAX_GROUP_SIZE];
  uint8_t heldMeta[MAX_GROUP_SIZE][MAX_HEADER_LEN];   // header rooms as the packets came in
  uint8_t asideMeta[MAX_GROUP_SIZE][MAX_HEADER_LEN];  // header rooms set aside for a rebuild
  int32_t started;
  int32_t waiting;        // 1 until a packet with position 0 arrives
  int32_t gap;            // 1 while a media packet is missing and not rebuilt
  int32_t pos0Seen;
  uint8_t groupNo;
  uint8_t k;
  uint8_t m;
  uint8_t mediaRecv;
  uint8_t parityRecv;
  uint8_t lastPassed;     // position of the last media packet passed on in order
  int32_t prepared;       // rebuild buffers taken and header rooms swapped
  int32_t outputDone;
  uint16_t parityHeaderSize;
  uint32_t L;             // symbol length, from the group's first parity packet
};

class CZQFecDecProcess {
 public:
  // Runs FecDecode_CreateNew.
  CZQFecDecProcess();
  // Stops, frees the state and destroys the decoder instance. The channel
  // stops the decoder (returning its buffers) before its pool goes.
  virtual ~CZQFecDecProcess();
  CZQFecDecProcess(const CZQFecDecProcess&) = delete;
  CZQFecDecProcess& operator=(const CZQFecDecProcess&) = delete;

  // A group could not be rebuilt (or group numbers were skipped). Empty here.
  virtual void OnFecUnrecoverable();
  // Passes one packet on; the callee adds its own reference if it keeps it.
  virtual void OnFecDecoded(T_PacketBuffer* pBuf) = 0;
  // A buffer for a rebuilt packet (reference count 1), or null.
  virtual T_PacketBuffer* GetFreePacketBuffer() = 0;
  // The tick the lines about received packets are thinned on: the process
  // tick here; the channel gives its own.
  virtual uint32_t LogTickMs();

  T_FecDecState* m_pState;  // null when its allocation failed
  VanderDec* m_pVanderDec;
  uint8_t m_watermark[kFecWatermarkBytes];
  int32_t m_nWatermarkLen;
  uint8_t m_nParityCountSeen;  // m of the last parity packet of the current group
  uint8_t m_bEnabled;          // 0: every packet passes straight through
  uint64_t m_nDelivered;       // counted by the channel's OnFecDecoded
  uint64_t m_nLost;
  std::atomic<uint64_t> m_nRebuilt;  // media packets rebuilt from parity and passed on
  // The lines a received packet's fields can cause, one gate per text.
  struct LogThins {
    ZQLogThin invalid, maxLen, watermark, extension, fields, groupLost, groupChanged, cannotRecoverPos, cannotRecover;
  } m_decThin;
};

void FecDecode_CreateNew(CZQFecDecProcess* dec);

// 0, or -1 without state.
int FecDecode_Start(CZQFecDecProcess* dec);
int FecDecode_Stop(CZQFecDecProcess* dec);

// Releases the buffer of every slot that holds one and clears the slots.
void FecDecode_ReleaseGroup(CZQFecDecProcess* dec);

// Takes one packet from the QoS engine, which keeps its own reference.
void FecDecode_decode(CZQFecDecProcess* dec, T_PacketBuffer* pBuf);

// 0 when the missing packets before pBuf need not be waited for, else 1.
int FecDecode_checkPacket(T_PacketBuffer* pBuf, CZQFecDecProcess* dec);

// 1 when FEC will not close the gap in front of pBuf, else 0.
int FecDecode_cannotRecover(T_PacketBuffer* pBuf, CZQFecDecProcess* dec);

// Delivered, and delivered + lost (1 when both are 0). Returns 1.
int FecDecode_GetStatistics(CZQFecDecProcess* dec, uint64_t* pDelivered, uint64_t* pTotal);

// k and the parity count seen; 1, or 0 when k is 0 or there is no state.
int FecDecode_GetGroupInfo(CZQFecDecProcess* dec, uint8_t* pK, uint8_t* pM);

// Write one debug line and change nothing. 0.
int FecDecode_SetParam(CZQFecDecProcess* dec, int type);
int FecDecode_GetParam(CZQFecDecProcess* dec, int type);

void FecDecode_Disable(CZQFecDecProcess* dec);

// Length of the datagram in front of the watermark of a rebuilt symbol of L
// bytes (datagram, watermark, zero padding), or 0 when there is none.
int FecDecode_FindWatermark(const uint8_t* pSymbol, int L);
