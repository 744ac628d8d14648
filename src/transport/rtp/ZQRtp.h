// The RTP layer of every channel and the transport's wire records.
//
// Every datagram of the transport is one RTP packet: a 20-byte header (the
// 12-byte fixed header and a 4-byte FEC extension, id 18, one word of data)
// followed by a data block, a quality-report block or a FEC parity payload.
// CZQRtp writes and reads the RTP header, hands finished datagrams to the
// channel's send callback and can drop outgoing datagrams to simulate loss.
// The block head, the sliced block head, the quality-report body and the
// request record are written and read here field by field.
//
// Byte order: the RTP header is in network order; the block heads, quality
// reports and request records are little-endian.
//
// Random numbers: the SSRC, the block nonces and the loss simulation draw
// from one process-wide 15-bit generator (0..32767), seeded with the time in
// seconds (ZQRtp_SeedRand / ZQRtp_Rand).
#pragma once

#include <cstdint>
#include <vector>

#include "base/zqlog/ZQLogThin.h"
#include "transport/rtp/ZQPacketBufman.h"

// Payload types.
constexpr int kRtpPtAudio = 12;
constexpr int kRtpPtVideo = 14;
constexpr int kRtpPtFecParity = 16;
constexpr int kRtpPtQosReport = 22;
constexpr int kRtpPtNack = 24;
constexpr int kRtpPtRetransOffset = 100;  // a retransmitted copy carries type + 100

constexpr int kRtpVersion = 2;
constexpr int kRtpFixedHeaderBytes = 12;
constexpr int kRtpMaxCsrc = 15;
constexpr uint16_t kRtpFecExtId = 18;
constexpr uint16_t kRtpFecExtWords = 1;
constexpr int kRtpChannelHeaderBytes = 20;  // fixed header + FEC extension

// Loss simulation modes.
constexpr int kRtpLossNone = 0;
constexpr int kRtpLossEveryNth = 1;
constexpr int kRtpLossPercent = 2;
constexpr int kRtpLossDeckSize = 100;

// The transport's 15-bit generator, standing in for the C runtime's rand():
// draws are 0..32767. Process-wide, safe to call from any thread.
void ZQRtp_SeedRand(uint32_t seed);
int ZQRtp_Rand();

// Header fields of one packet: filled by the caller before sending, by the
// reader when parsing.
struct tRtpPara {
  uint32_t timestamp;
  int32_t marker;       // 0 or 1
  uint8_t payloadType;  // 7 bits on the wire
  int32_t csrcCount;    // CSRCs are written only for a count of 1..15
  // `csrcCount` 4-byte CSRC words in host order, possibly unaligned (read
  // them with memcpy). The reader points it into the datagram, whose CSRC
  // words it converts to host order in place.
  uint8_t* pCsrc;
  uint16_t extId;
  uint16_t extLen;     // extension length in 32-bit words
  uint8_t* pExtData;   // 4 * extLen bytes; an extension is written only with
                       // a pointer and a non-zero length
  uint32_t ssrc;
  uint16_t seq;
  int32_t headerLen;   // header bytes
  int32_t len;         // packet bytes
};

// The RTP handle: a 4-byte heap record holding the channel's SSRC.
struct T_RtpHandle {
  uint32_t ssrc;
};

// Puts one finished datagram on the wire. The flag word is 1 for quality
// reports (and for slices a sliced channel's smoother sends), else 0. The
// result is ignored.
typedef int (*RtpSendCallback)(int nLen, const uint8_t* pData, void* pUser, int nFlag);

// The header length the fields call for: 12, plus 4 per CSRC for a count of
// 1..15, plus 4 + 4 * extLen for an extension. Also stored in p->headerLen.
int MDrtpHeaderSize(tRtpPara* p);

// Most header bytes a received packet may bring. Its header lies in front of
// the buffer's data area, in the 48-byte room whose first bytes hold the
// packet's metadata, so a longer header would overwrite (or be overwritten
// by) the metadata.
constexpr int kRtpMaxRecvHeaderBytes = MAX_HEADER_LEN - static_cast<int>(sizeof(T_PacketMeta));

// What MDrtpMeasureHeader finds in a received header.
struct T_RtpHeaderShape {
  int32_t headerLen;  // fixed header, CSRCs and extension
  int32_t csrcCount;
  int32_t hasExt;     // X bit set
  int32_t extAt;      // offset of the extension's identifier word
  uint16_t extId;
  uint16_t extLen;    // in 32-bit words
};

// Measures the header at the start of `nLen` received bytes without touching
// them: version 2 without padding, the whole header (CSRCs and extension)
// within the bytes and within kRtpMaxRecvHeaderBytes, and an extension with
// identifier 18 at least one word long (its first three bytes are the FEC
// group fields). 0 with `shape` filled (may be null), or -1. Silent. The
// channel's parse and the FEC decoder's check of a rebuilt packet both use it.
int MDrtpMeasureHeader(const uint8_t* pData, int nLen, T_RtpHeaderShape* shape);

// Writes the header that MDrtpHeaderSize measures, with the handle's SSRC.
// 0, or -1 (logged) when a pointer is null.
int MDrtpWriteHeader(uint8_t* pDest, const tRtpPara* p, const T_RtpHandle* hRtp);

// The RTP layer every channel carries as a base. It has no lock: its send side
// runs under the owning channel's send lock, its parse under the facade's
// input lock of that channel.
class CZQRtp {
 public:
  // Clears every field, sizes the deck to 100 zero entries and seeds the
  // generator with the current time in seconds.
  explicit CZQRtp(int payloadType);
  // Frees the handle if the channel has not released it.
  virtual ~CZQRtp();
  CZQRtp(const CZQRtp&) = delete;
  CZQRtp& operator=(const CZQRtp&) = delete;

  // Stores the callback and its user, then creates the handle. 0, or -1.
  int MDrtpOpen(RtpSendCallback pfnSend, void* pUser);

  // A new handle with a fresh SSRC (0..32767); clears the loss mode, the
  // loss parameter and the datagram counter. Null (logged) on failure.
  // The caller stores it in m_hRTP.
  T_RtpHandle* MDrtpCreateHandle();

  // Frees m_hRTP and nulls it.
  void MDrtpReleaseHandle();

  // Writes the header into the end of the 48-byte room `pRoom` that precedes
  // the payload and outputs header + payload. `nLen` counts from the start
  // of the room (48 + payload bytes). With a copy destination other than the
  // room, the datagram is also copied there. The room's bytes are restored
  // before returning. Returns what MDrtpOutput returns, or -1.
  int MDrtpSend(tRtpPara* p, uint8_t* pRoom, uint8_t* pCopy, int nLen, int nFlag);

  // Outputs an already complete datagram (a retransmitted copy). Returns
  // what MDrtpOutput returns, or -1 without a handle or a datagram.
  int MDrtpSendRaw(const uint8_t* pData, int nLen, int nFlag);

  // MDrtpReadHeader plus an error line on rejection. 0 accepted, -1 rejected.
  // The lines of a rejected datagram are thinned (ZQLogThin, on LogTickMs).
  int MDrtpParse(uint8_t* pData, int nLen, tRtpPara* p);

  // Checks the header of a received datagram and fills `p`. Accepted types:
  // 16, 22, 116, 122, the channel's own type and that type + 100; version 2
  // without padding; a header that MDrtpMeasureHeader accepts (it fits the
  // datagram and the room beside the metadata, and an extension 18 carries
  // its word). 0 accepted; -1 rejected, with the datagram left unmodified.
  int MDrtpReadHeader(uint8_t* pData, int nLen, tRtpPara* p);

  // Applies the loss simulation and hands the datagram to the callback.
  // Returns nLen when it went to the callback, 0 when the simulation dropped
  // it, -1 (logged) on a null datagram or a length below 1.
  int MDrtpOutput(const uint8_t* pData, int nLen, int nFlag);

  // Mode 0 none, 1 every N-th datagram (the first included), 2 N of every
  // 100 consecutive datagrams. N = 0 means no loss. Returns 1.
  int MDrtpSetLossSimulation(int mode, uint32_t n);

  // Draws 0..99 without replacement in cycles of 100; 0 with an empty deck.
  int MDrtpDeckDraw();

  // The tick the receive lines are thinned on: the process tick here; the
  // channel gives its own.
  virtual uint32_t LogTickMs();

  int32_t m_nPayloadType;        // the channel's own type
  T_RtpHandle* m_hRTP;           // null until MDrtpOpen succeeds
  int32_t m_nLossMode;
  uint32_t m_nLossParam;
  uint32_t m_nOutputCount;       // datagrams offered since the handle was created
  int32_t m_nDeckLeft;
  std::vector<int32_t> m_deck;
  RtpSendCallback m_pfnSend;
  void* m_pSendUser;
  // One per line a received datagram can cause.
  ZQLogThin m_thinRecvShort;
  ZQLogThin m_thinRecvType;
  ZQLogThin m_thinRecvHeader;
  ZQLogThin m_thinRecvAttack;
};

// ---- Block heads ---------------------------------------------------------

constexpr uint32_t kNetBlockMagicData = 0x9AC97DFDu;
constexpr uint32_t kNetBlockMagicQos = 0xDAC97CFEu;
constexpr int RECIVE_BLOCK_SIZE = 1000;  // most data bytes after a block head
constexpr int kNetBlockHeadBytes = 16;
constexpr int kNetSliceHeadBytes = 28;
constexpr int kNetBlockNonceOffset = 12;
constexpr int kNetSliceNonceOffset = 24;
constexpr uint32_t kNetBlockNonceMax = 10000;

// Block head (16 bytes, little-endian), in front of every data block and
// quality report. The CRC covers only the four stored nonce bytes.
struct T_NetBlockHead {
  uint32_t crc;
  uint32_t magic;
  uint32_t size;   // data bytes after the head
  uint32_t nonce;  // 0..10000, drawn anew for every block
};

// Sliced block head (28 bytes, little-endian), written only in sliced mode.
struct T_NetSliceHead {
  uint32_t crc;
  uint32_t magic;
  uint32_t size;        // this slice's data bytes
  uint32_t frameCount;  // the sending channel's frame counter
  uint32_t sliceCount;
  uint32_t sliceIndex;  // from 0
  uint32_t nonce;
};

// Results of the head checks.
constexpr int kNetBlockOk = 0;
constexpr int kNetBlockErrShort = -1;     // datagram shorter than the head
constexpr int kNetBlockErrCrc = -2;       // CRC does not match the nonce
constexpr int kNetBlockErrSize = -3;      // size above RECIVE_BLOCK_SIZE
constexpr int kNetBlockErrTruncated = -4; // head + size longer than the datagram
constexpr int kNetBlockErrQosSize = -5;   // quality report whose size is not 28

// The standard reflected CRC-32 (IEEE 802.3 / zlib) of `n` bytes.
uint32_t NetBlock_Crc32(const uint8_t* p, int n);

// A fresh nonce: a 15-bit draw scaled to 0..10000, truncated.
uint32_t NetBlock_DrawNonce();

void NetBlockHead_Write(uint8_t* p, const T_NetBlockHead* h);
void NetBlockHead_Read(const uint8_t* p, T_NetBlockHead* h);

// Writes magic and size, a fresh nonce and the CRC of the stored nonce bytes
// into the 16-byte head at `p`.
void NetBlockHead_Pack(uint8_t* p, uint32_t magic, uint32_t size);

// The CRC the head at `p` should carry.
uint32_t NetBlockHead_Crc(const uint8_t* p);

// Checks a received block of `nLen` bytes: length, CRC, size at most 1000
// and within the block, a quality report's size exactly 28. Fills `h` (may
// be null) and returns kNetBlockOk or one of the errors above. Silent: the
// caller logs.
int NetBlockHead_Check(const uint8_t* p, int nLen, T_NetBlockHead* h);

void NetSliceHead_Write(uint8_t* p, const T_NetSliceHead* h);
void NetSliceHead_Read(const uint8_t* p, T_NetSliceHead* h);
void NetSliceHead_Pack(uint8_t* p, uint32_t magic, uint32_t size, uint32_t frameCount,
                       uint32_t sliceCount, uint32_t sliceIndex);
uint32_t NetSliceHead_Crc(const uint8_t* p);
// As NetBlockHead_Check, for the 28-byte sliced head.
int NetSliceHead_Check(const uint8_t* p, int nLen, T_NetSliceHead* h);

// ---- Quality report --------------------------------------------------------

constexpr int kQosReportBytes = 28;
constexpr int kQosReportDatagramBytes = kRtpChannelHeaderBytes + kNetBlockHeadBytes + kQosReportBytes;

// Quality-report body (seven little-endian u32). Times are (seconds,
// microseconds) pairs; fields 1-4 in the sender's clock, 5-6 in the
// receiver's.
struct T_QosReport {
  uint32_t lossPercent;   // 0..100, measured by the sender over its last QoS period
  uint32_t sendSec;       // when the sender sent this report
  uint32_t sendUsec;
  uint32_t peerRecvSec;   // when the sender received the peer's last report; 0, 0 before one
  uint32_t peerRecvUsec;
  uint32_t peerSendSec;   // the peer's send time of that report; 0, 0 before one
  uint32_t peerSendUsec;
};

void QosReport_Write(uint8_t* p, const T_QosReport* r);
void QosReport_Read(const uint8_t* p, T_QosReport* r);

// (seconds, microseconds) of a millisecond tick taken as a signed value,
// with truncating division.
struct T_TimePair {
  int32_t sec;
  int32_t usec;
};
T_TimePair TickToTimePair(uint32_t tickMs);

// ---- Request record --------------------------------------------------------

constexpr uint32_t kNackMagic = 0xFABC1234u;
constexpr int kNackRequestBytes = 20;
constexpr int kNackTypeRetransmit = 0;
constexpr int kNackTypeKeyFrame = 1;
constexpr int kNackRequestRepeat = 3;  // every request goes out three times

// Request record (20 bytes, little-endian), the whole data of one block on
// the request channel.
struct T_NackRequest {
  uint32_t magic;    // kNackMagic
  uint32_t counter;  // the requester's counter; one value for the three copies
  uint32_t type;     // 0 retransmit first..last, 1 key frame
  uint32_t one;      // always 1
  uint16_t first;    // 0 for a key-frame request
  uint16_t last;
};

void NackRequest_Write(uint8_t* p, const T_NackRequest* r);
void NackRequest_Read(const uint8_t* p, T_NackRequest* r);

// Results of NackRequest_Check.
constexpr int kNackErrLength = -1;  // block data not exactly 20 bytes
constexpr int kNackErrMagic = -2;   // wrong magic or word 3 not 1

// Accepts a record only when the block's data is exactly 20 bytes, the magic
// is right and word 3 is 1. Fills `r` (may be null). Silent: the caller logs.
int NackRequest_Check(const uint8_t* p, int nLen, T_NackRequest* r);
