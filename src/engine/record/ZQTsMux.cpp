// Transport-stream writer: PSI tables, PES packetising and the file.
//
// Departures from the obvious:
// - 90-kHz times are 64 bits wide throughout and cut to 33 bits only where
//   they are written, so PTS and PCR keep increasing past the 13.25 hours at
//   which a 32-bit tick count would wrap.
// - The base is taken once, from the SPS-led access unit that starts the
//   video, even when that timestamp is 0; a later key frame never moves it.
// - Audio PES packets carry their real PES_packet_length; only video uses the
//   unbounded length 0, which MPEG-2 allows for video streams alone.
// - Open never appends to an existing file: it creates the file exclusively
//   and picks the first free "_N" name when the name is taken.
// - The PSI timer and the PAT and PMT continuity counters are shared by the
//   video and audio paths; they are used only under the write lock.
// - A PES fits one packet when it is shorter than 169 - L bytes (L: the
//   adaptation field length it asked for). Its adaptation field then fills
//   the rest of the packet and still carries the PCR a video slice asked
//   for, so that small slices (a still screen) do not leave the stream
//   without a clock reference. No PAT/PMT goes in front of such a PES.
// - The packets buffered by the file's stream are handed to the file with
//   the first PES and after every second of stream time, not only when the
//   256-KB buffer fills: without sound a still screen fills it only after
//   minutes, and until then the recording on disk is empty.
#include "engine/record/ZQTsMux.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/zqlog/ZQLog.h"

namespace {

constexpr int kTsPayloadBytes = 184;         // packet bytes after the 4-byte header
constexpr int kTsFirstPayloadBase = 169;     // 188 - 4 - 1 - 14: first packet, L = 0
constexpr uint32_t kTsMaxAudioEsBytes = 0xFFFF - 8;  // PES_packet_length covers 8 header bytes
constexpr size_t kTsFileBufferBytes = 256 * 1024;
constexpr uint8_t kAud[kTsAudDelimiterBytes] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// A 27-MHz clock as 33-bit base, six reserved bits and a 9-bit extension.
void WriteClock(uint8_t* p, uint64_t clock27, uint8_t reserved) {
  const uint64_t base = (clock27 / 300) & kTsClock33Mask;
  const uint32_t ext = static_cast<uint32_t>(clock27 % 300);
  p[0] = static_cast<uint8_t>(base >> 25);
  p[1] = static_cast<uint8_t>(base >> 17);
  p[2] = static_cast<uint8_t>(base >> 9);
  p[3] = static_cast<uint8_t>(base >> 1);
  p[4] = static_cast<uint8_t>(((base & 1) << 7) | (reserved & 0x7E) | (ext >> 8));
  p[5] = static_cast<uint8_t>(ext);
}

TsAdaptation EmptyAdaptation() {
  TsAdaptation a{};
  a.length = 1;
  return a;
}

TsAdaptation PcrAdaptation(uint64_t t) {
  TsAdaptation a{};
  a.pcrFlag = 1;
  a.length = 7;
  a.pcr = (t & kTsClock33Mask) * 300;
  return a;
}

// "dir/name.ts" -> "dir/name_<n>.ts"; the suffix goes at the end of a name
// without an extension.
std::string WithSuffix(const std::string& path, int n) {
  const size_t slash = path.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= nameStart) dot = path.size();
  return path.substr(0, dot) + "_" + std::to_string(n) + path.substr(dot);
}

void InitPes(TsPesRecord& r) {
  r.startCode = 0x000001;
  r.streamId = 0;
  r.pesLength = 0;
  r.flags1 = 0x80;
  r.flags2 = 0x80;
  r.headerDataLength = 5;
  r.payloadLength = 0;
}

// PES header (14 bytes):
//   00 00 01 | stream_id | PES_packet_length (16) | 0x80 | 0x80 (PTS only) |
//   PES_header_data_length 5 | PTS (5 bytes)
void WritePesHeader(uint8_t* p, const TsPesRecord& r, uint64_t t) {
  p[0] = static_cast<uint8_t>(r.startCode >> 16);
  p[1] = static_cast<uint8_t>(r.startCode >> 8);
  p[2] = static_cast<uint8_t>(r.startCode);
  p[3] = r.streamId;
  p[4] = static_cast<uint8_t>(r.pesLength >> 8);
  p[5] = static_cast<uint8_t>(r.pesLength);
  p[6] = r.flags1;
  p[7] = r.flags2;
  p[8] = r.headerDataLength;
  TsWritePts(p + 9, t);
}

}  // namespace

uint32_t TsCrc32(const uint8_t* data, int len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < len; ++i) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// PTS: '0010' | PTS[32..30] | 1 | PTS[29..15] | 1 | PTS[14..0] | 1
void TsWritePts(uint8_t* p, uint64_t pts) {
  pts &= kTsClock33Mask;
  p[0] = static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E));
  p[1] = static_cast<uint8_t>(pts >> 22);
  p[2] = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(pts >> 7);
  p[4] = static_cast<uint8_t>(((pts << 1) & 0xFE) | 1);
}

// Adaptation field:
//   adaptation_field_length | flags (discontinuity 0x80, random access 0x40,
//   ES priority 0x20, PCR 0x10, OPCR 0x08, splicing point 0x04, private data
//   0x02, extension 0x01) | PCR (6) | OPCR (6) | splice_countdown (1) |
//   private_data_length (1) + bytes | extension (2) | stuffing 0xFF
int CreateAdaptive_Ts(const TsAdaptation& a, uint8_t* dst) {
  const int length = std::min<int>(a.length, 183);
  dst[0] = static_cast<uint8_t>(length);
  if (length == 0) return 1;
  std::memset(dst + 1, 0xFF, static_cast<size_t>(length));
  const int end = 1 + length;
  int pos = 2;  // after the flags byte
  uint8_t flags = 0;
  if (a.discontinuity) flags |= 0x80;
  if (a.randomAccess) flags |= 0x40;
  if (a.esPriority) flags |= 0x20;
  if (a.pcrFlag && pos + 6 <= end) {
    flags |= 0x10;
    WriteClock(dst + pos, a.pcr, 0x7E);
    pos += 6;
  }
  if (a.opcrFlag && pos + 6 <= end) {
    flags |= 0x08;
    WriteClock(dst + pos, a.opcr, 0x00);
    pos += 6;
  }
  if (a.splicingPoint && pos + 1 <= end) {
    flags |= 0x04;
    dst[pos++] = a.spliceCountdown;
  }
  if (a.privateDataLength > 0) {
    if (pos + 1 + a.privateDataLength <= end &&
        a.privateDataLength <= static_cast<int>(sizeof(a.privateData))) {
      flags |= 0x02;
      dst[pos++] = a.privateDataLength;
      std::memcpy(dst + pos, a.privateData, a.privateDataLength);
      pos += a.privateDataLength;
    } else {
      LOGF_ERROR("CreateAdaptive_Ts fail, private_data_len:%d invalid!", a.privateDataLength);
    }
  }
  if (a.extensionFlag && pos + 2 <= end) {
    // adaptation_field_extension_length 1; ltw, piecewise rate and seamless
    // splice flags 0, five reserved bits 1.
    flags |= 0x01;
    dst[pos++] = 0x01;
    dst[pos++] = 0x1F;
  }
  dst[1] = flags;
  return end;
}

CTsMux::CTsMux()
    : m_nPacketCount(0),
      m_cc{0, 0, 0, 0},
      m_pFile(nullptr),
      m_fileBuf(new char[kTsFileBufferBytes]),
      m_pWriteLock(ZQ_CreateMutex()),
      m_pVideoLock(ZQ_CreateMutex()),
      m_pAudioLock(ZQ_CreateMutex()),
      m_bClosed(1),
      m_bVideoStarted(0),
      m_nBase(0),
      m_nLastVideoTs(0),
      m_nLastPsiTime(0),
      m_nLastFlushTime(0),
      m_bFlushed(false),
      m_nBytesWritten(0) {
  InitPes(m_videoPes);
  InitPes(m_audioPes);
  m_videoPes.payload.reset(new uint8_t[kTsMaxEsBytes + kTsAudDelimiterBytes]);
  m_audioPes.payload.reset(new uint8_t[kTsMaxEsBytes + kTsAudDelimiterBytes]);
}

CTsMux::~CTsMux() {
  CloseFile();
  ZQ_DestroyMutex(m_pAudioLock);
  ZQ_DestroyMutex(m_pVideoLock);
  ZQ_DestroyMutex(m_pWriteLock);
}

void CTsMux::ResetStreams() {
  InitPes(m_videoPes);
  InitPes(m_audioPes);
  std::memset(m_cc, 0, sizeof(m_cc));
  m_nPacketCount = 0;
  CloseFile();
}

void CTsMux::CloseFile() {
  if (m_pFile == nullptr) return;
  // The stream buffers up to kTsFileBufferBytes of packets: they reach the
  // file here, and a failure here loses them just as a failed fwrite does.
  if (std::fflush(m_pFile) != 0) LOGF_ERROR("fwrite ts packet to file failed!");
  std::fclose(m_pFile);
  m_pFile = nullptr;
}

int CTsMux::Open(const char* path) {
  CZQMutex video(m_pVideoLock);
  CZQMutex audio(m_pAudioLock);
  CZQMutex write(m_pWriteLock);
  ResetStreams();
  const std::string wanted = path != nullptr ? path : "";
  FILE* file = nullptr;
  std::string chosen;
  if (!wanted.empty()) {
    // Exclusive creation: a name taken by an earlier recording (or by a
    // recording started in the same second) moves on to the next suffix.
    for (int n = 0; n <= kTsMaxUniqueSuffix && file == nullptr; ++n) {
      chosen = n == 0 ? wanted : WithSuffix(wanted, n);
      file = std::fopen(chosen.c_str(), "wbx");
      if (file == nullptr && errno != EEXIST) break;
    }
  }
  if (file == nullptr) {
    LOGF_ERROR("Open ts file: %s failed!", wanted.c_str());
    m_bClosed = 1;
    return 0;
  }
  std::setvbuf(file, m_fileBuf.get(), _IOFBF, kTsFileBufferBytes);
  m_pFile = file;
  m_path = chosen;
  m_bClosed = 0;
  m_bVideoStarted = 0;
  m_nBase = 0;
  m_nLastVideoTs = 0;
  m_nLastPsiTime = 0;
  m_nLastFlushTime = 0;
  m_bFlushed = false;
  m_nBytesWritten = 0;
  return 1;
}

void CTsMux::Close() {
  CZQMutex video(m_pVideoLock);
  CZQMutex audio(m_pAudioLock);
  CZQMutex write(m_pWriteLock);
  m_bClosed = 1;
  m_bVideoStarted = 0;
  m_nBase = 0;
  m_nLastVideoTs = 0;
  CloseFile();
}

std::string CTsMux::GetFilePath() const {
  CZQMutex write(m_pWriteLock);
  return m_path;
}

void CTsMux::WriteTsHeader(uint8_t* p, uint16_t pid, int unitStart, int adaptationControl) {
  int index;
  switch (pid) {
    case kTsPidPat: index = 0; break;
    case kTsPidPmt: index = 1; break;
    case kTsPidVideo: index = 2; break;
    case kTsPidAudio: index = 3; break;
    default: index = -1; break;
  }
  uint8_t cc = 0;
  if (index < 0) {
    LOGF_ERROR("continuity_counter update failed, invalid packet type:%d", pid);
  } else {
    cc = m_cc[index];
    m_cc[index] = static_cast<uint8_t>((cc + 1) & 0x0F);
  }
  // 0x47 | TEI 0, PUSI, priority 0, PID[12..8] | PID[7..0] |
  // scrambling 00, adaptation_field_control, continuity_counter
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(((unitStart & 1) << 6) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(((adaptationControl & 3) << 4) | cc);
}

// PAT section: table_id 0 | 0xB0 0x0D | transport_stream_id 1 | 0xC1 | 0 | 0 |
// program_number 1 | 0xE000 | PMT PID 0x0FFF | CRC-32
void CTsMux::BuildPat(uint8_t* p) {
  std::memset(p, 0xFF, kTsPacketBytes);
  WriteTsHeader(p, kTsPidPat, 1, 1);
  static const uint8_t kSection[] = {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                                     0x00, 0x00, 0x00, 0x01, 0xEF, 0xFF};
  std::memcpy(p + 4, kSection, sizeof(kSection));  // pointer_field first
  const uint32_t crc = TsCrc32(p + 5, 12);
  p[17] = static_cast<uint8_t>(crc >> 24);
  p[18] = static_cast<uint8_t>(crc >> 16);
  p[19] = static_cast<uint8_t>(crc >> 8);
  p[20] = static_cast<uint8_t>(crc);
}

// PMT section: table_id 2 | 0xB0 0x17 | program_number 1 | 0xC1 | 0 | 0 |
// PCR PID 0x0100 | program_info_length 0 |
// H.264 (0x1B) on 0x0100 | AAC ADTS (0x0F) on 0x0101 | CRC-32
void CTsMux::BuildPmt(uint8_t* p) {
  std::memset(p, 0xFF, kTsPacketBytes);
  WriteTsHeader(p, kTsPidPmt, 1, 1);
  static const uint8_t kSection[] = {0x00, 0x02, 0xB0, 0x17, 0x00, 0x01, 0xC1, 0x00,
                                     0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00,
                                     0xF0, 0x00, 0x0F, 0xE1, 0x01, 0xF0, 0x00};
  std::memcpy(p + 4, kSection, sizeof(kSection));
  const uint32_t crc = TsCrc32(p + 5, 22);
  p[27] = static_cast<uint8_t>(crc >> 24);
  p[28] = static_cast<uint8_t>(crc >> 16);
  p[29] = static_cast<uint8_t>(crc >> 8);
  p[30] = static_cast<uint8_t>(crc);
}

int CTsMux::WritePat() {
  CZQMutex write(m_pWriteLock);
  uint8_t p[kTsPacketBytes];
  BuildPat(p);
  return WriteTsPacket(p);
}

int CTsMux::WritePmt() {
  CZQMutex write(m_pWriteLock);
  uint8_t p[kTsPacketBytes];
  BuildPmt(p);
  return WriteTsPacket(p);
}

uint64_t CTsMux::GetWrittenMiB() {
  CZQMutex write(m_pWriteLock);
  return m_nBytesWritten >> 20;
}

int CTsMux::WriteTsPacket(const uint8_t* packet) {
  ++m_nPacketCount;
  CZQMutex write(m_pWriteLock);
  if (m_pFile == nullptr) return 0;
  if (std::fwrite(packet, 1, kTsPacketBytes, m_pFile) == static_cast<size_t>(kTsPacketBytes)) {
    m_nBytesWritten += kTsPacketBytes;
    return 1;
  }
  LOGF_ERROR("fwrite ts packet to file failed!");
  return 0;
}

int CTsMux::MakeVideoPes(const uint8_t* au, uint32_t len, bool withDelimiter) {
  if (len > kTsMaxEsBytes) {
    LOGF_ERROR("Input video packet is too large:%d!", static_cast<int>(len));
    return 0;
  }
  TsPesRecord& r = m_videoPes;
  InitPes(r);
  r.streamId = kTsStreamIdVideo;
  uint32_t n = 0;
  if (withDelimiter) {
    std::memcpy(r.payload.get(), kAud, sizeof(kAud));
    n = sizeof(kAud);
  }
  std::memcpy(r.payload.get() + n, au, len);
  r.payloadLength = n + len;
  return 1;
}

int CTsMux::MakeAudioPes(const uint8_t* frame, uint32_t len) {
  if (len > kTsMaxEsBytes || len > kTsMaxAudioEsBytes) {
    LOGF_ERROR("Input audio packet is too large:%d!", static_cast<int>(len));
    return 0;
  }
  TsPesRecord& r = m_audioPes;
  InitPes(r);
  r.streamId = kTsStreamIdAudio;
  r.pesLength = static_cast<uint16_t>(3 + r.headerDataLength + len);
  std::memcpy(r.payload.get(), frame, len);
  r.payloadLength = len;
  return 1;
}

int CTsMux::PutVideoEsPacket(const uint8_t* au, uint32_t len, uint64_t ts) {
  CZQMutex video(m_pVideoLock);
  if (m_bClosed.load() != 0) return 0;
  if (au == nullptr || len <= 4) {
    LOGF_ERROR("PutVideoEsPacket fail, data len:%d invalid!", static_cast<int>(len));
    return 0;
  }
  int nalType;
  if (au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1) {
    nalType = au[4] & 0x1F;
  } else if (au[0] == 0 && au[1] == 0 && au[2] == 1) {
    nalType = au[3] & 0x1F;
  } else {
    return 0;
  }
  bool delimiter = false;
  if (ts != m_nLastVideoTs) {
    m_nLastVideoTs = ts;
    delimiter = true;
  }
  if (MakeVideoPes(au, len, delimiter) == 0) {
    LOGF_ERROR("PutVideoEsPacket fail, generate pes packet failed!");
    return 0;
  }
  if (m_bVideoStarted.load() == 0) {
    if (nalType != 7) return 1;  // wait for a stream that a decoder can start on
    m_nBase = ts;
    m_bVideoStarted = 1;
  }
  const uint64_t t = ts - m_nBase.load();
  const TsAdaptation a = (nalType == 1 || nalType == 5) ? PcrAdaptation(t) : EmptyAdaptation();
  WritePes(m_videoPes, kTsPidVideo, a, t);
  return 1;
}

int CTsMux::PutAudioEsPacket(uint64_t ts, const uint8_t* frame, uint32_t len) {
  CZQMutex audio(m_pAudioLock);
  if (m_bClosed.load() != 0) return 0;
  if (frame == nullptr || len < 7) {
    LOGF_ERROR("PutAudioEsPacket fail, data len:%d invalid!", static_cast<int>(len));
    return 0;
  }
  if (frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) {
    LOGF_ERROR("PutAudioEsPacket fail, data invalid!");
    return 0;
  }
  if (m_bVideoStarted.load() == 0) return 1;
  const uint64_t base = m_nBase.load();
  if (ts < base) return 1;
  if (MakeAudioPes(frame, len) == 0) {
    LOGF_ERROR("PutAudioEsPacket fail, generate pes packet failed!");
    return 0;
  }
  WritePes(m_audioPes, kTsPidAudio, EmptyAdaptation(), ts - base);
  return 1;
}

void CTsMux::WritePsiIfDue(uint64_t t) {
  CZQMutex write(m_pWriteLock);
  if (m_nLastPsiTime != 0 && t - m_nLastPsiTime <= kTsPsiIntervalTicks) return;
  m_nLastPsiTime = t;
  uint8_t p[kTsPacketBytes];
  BuildPat(p);
  WriteTsPacket(p);
  BuildPmt(p);
  WriteTsPacket(p);
}

void CTsMux::FlushIfDue(uint64_t t) {
  CZQMutex write(m_pWriteLock);
  if (m_pFile == nullptr) return;
  // Audio may lag the video a little: a time before the last flush is not due.
  if (m_bFlushed && t < m_nLastFlushTime + kTsFlushIntervalTicks) return;
  m_bFlushed = true;
  m_nLastFlushTime = t;
  if (std::fflush(m_pFile) != 0) LOGF_ERROR("fwrite ts packet to file failed!");
}

int CTsMux::WritePes(TsPesRecord& r, uint16_t pid, const TsAdaptation& a, uint64_t t) {
  const int ok = WritePesPackets(r, pid, a, t);
  FlushIfDue(t);
  return ok;
}

int CTsMux::WritePesPackets(TsPesRecord& r, uint16_t pid, const TsAdaptation& a, uint64_t t) {
  uint8_t p[kTsPacketBytes];
  const uint8_t* payload = r.payload.get();
  const uint32_t n = r.payloadLength;
  TsAdaptation first = a;
  first.length = static_cast<uint8_t>(std::min<int>(a.length, kTsFirstPayloadBase));
  const uint32_t firstRoom = static_cast<uint32_t>(kTsFirstPayloadBase - first.length);
  int ok = 1;

  if (n < firstRoom) {
    // One packet: the adaptation field takes up the room the payload leaves
    // (the requested fields, a PCR included, then stuffing), then the PES
    // header and the payload.
    std::memset(p, 0xFF, sizeof(p));
    WriteTsHeader(p, pid, 1, 3);
    const uint32_t afLength = kTsFirstPayloadBase - n;
    TsAdaptation single = a;
    single.length = static_cast<uint8_t>(afLength);
    CreateAdaptive_Ts(single, p + 4);
    uint8_t* pes = p + 5 + afLength;
    WritePesHeader(pes, r, t);
    std::memcpy(pes + kTsPesHeaderBytes, payload, n);
    return WriteTsPacket(p);
  }

  WritePsiIfDue(t);

  std::memset(p, 0xFF, sizeof(p));
  WriteTsHeader(p, pid, 1, 3);
  const int afBytes = CreateAdaptive_Ts(first, p + 4);
  WritePesHeader(p + 4 + afBytes, r, t);
  std::memcpy(p + 4 + afBytes + kTsPesHeaderBytes, payload, firstRoom);
  ok &= WriteTsPacket(p);

  uint32_t pos = firstRoom;
  while (pos < n) {
    const uint32_t m = n - pos;
    if (m >= static_cast<uint32_t>(kTsPayloadBytes)) {
      WriteTsHeader(p, pid, 0, 1);
      std::memcpy(p + 4, payload + pos, kTsPayloadBytes);
      pos += kTsPayloadBytes;
    } else if (m >= 182) {
      // 182 or 183 bytes: a one-byte adaptation field (flags only) and 182 bytes.
      WriteTsHeader(p, pid, 0, 3);
      p[4] = 1;
      p[5] = 0x00;
      std::memcpy(p + 6, payload + pos, 182);
      pos += 182;
    } else {
      WriteTsHeader(p, pid, 0, 3);
      p[4] = static_cast<uint8_t>(183 - m);
      p[5] = 0x00;
      std::memset(p + 6, 0xFF, 182 - m);
      std::memcpy(p + 188 - m, payload + pos, m);
      pos += m;
    }
    ok &= WriteTsPacket(p);
  }
  return ok;
}
