// MPEG-2 transport-stream writer for one H.264 and one AAC (ADTS) stream.
//
// Writes access units and ADTS frames into a .ts file as they are produced,
// one PES packet each: video on PID 0x0100 (which also carries the PCR),
// audio on PID 0x0101, a PAT on PID 0 and a PMT on PID 0x0FFF repeated before
// a multi-packet PES once more than 0.35 s of stream time has passed since
// the last pair.
//
// Timestamps are 90-kHz ticks since the recording start, 64 bits wide. Every
// PTS and PCR is relative to the timestamp of the first written video access
// unit (the base) and written as a 33-bit field, wrapping like any MPEG-2
// clock after about 26.5 hours.
//
// Video access units led by a slice (IDR or not) carry a PCR in their first
// packet, the same value as their PTS.
//
// Video waits for an access unit led by an SPS: earlier access units, and
// audio frames before it or older than the base, are dropped (result 1).
//
// The file's stream buffers packets, and what it holds goes to the file with
// the first PES and then at least once per second of stream time: a still
// screen without sound gives about 2 KB of packets a second, and a recording
// that reached the file only when the buffer filled would stay empty for
// minutes and be lost whole if the program ended without closing it.
//
// Locks: video calls run under the video lock, audio calls under the audio
// lock, Open and Close under both; every packet write, the PSI timing and the
// PAT and PMT continuity counters under the write lock. Order: video, audio,
// write. Every failure is logged at ERROR level and returns 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/ZQThread.h"

constexpr int kTsPacketBytes = 188;
constexpr int kTsPesHeaderBytes = 14;
constexpr uint32_t kTsMaxEsBytes = 1048576;   // largest access unit or ADTS frame
constexpr int kTsAudDelimiterBytes = 6;       // 00 00 00 01 09 F0
constexpr uint16_t kTsPidPat = 0x0000;
constexpr uint16_t kTsPidPmt = 0x0FFF;
constexpr uint16_t kTsPidVideo = 0x0100;
constexpr uint16_t kTsPidAudio = 0x0101;
constexpr uint8_t kTsStreamIdVideo = 0xE0;
constexpr uint8_t kTsStreamIdAudio = 0xC0;
constexpr uint64_t kTsPsiIntervalTicks = 31500;  // 0.35 s at 90 kHz
constexpr uint64_t kTsFlushIntervalTicks = 90000;  // buffered packets reach the file after 1 s of stream time
constexpr uint64_t kTsClock33Mask = (uint64_t{1} << 33) - 1;
constexpr int kTsMaxUniqueSuffix = 9999;       // "_1" .. "_9999"

// The PES of one stream, reused for every access unit or frame.
struct TsPesRecord {
  uint32_t startCode;       // 24 bits, 0x000001
  uint8_t streamId;         // 0xE0 video, 0xC0 audio
  uint16_t pesLength;       // 0 (unbounded) for video, the real length for audio
  uint8_t flags1;           // '10' marker, no flags: 0x80
  uint8_t flags2;           // PTS only: 0x80
  uint8_t headerDataLength; // 5
  std::unique_ptr<uint8_t[]> payload;  // kTsMaxEsBytes + kTsAudDelimiterBytes
  uint32_t payloadLength;
};

// Adaptation field request for the first packet of a PES.
struct TsAdaptation {
  uint8_t discontinuity;
  uint8_t randomAccess;
  uint8_t esPriority;
  uint8_t pcrFlag;
  uint8_t opcrFlag;
  uint8_t splicingPoint;
  uint8_t extensionFlag;
  uint8_t length;            // adaptation_field_length to write
  uint64_t pcr;              // 27-MHz units
  uint64_t opcr;             // 27-MHz units
  uint8_t spliceCountdown;
  uint8_t privateDataLength; // bytes of privateData to write
  uint8_t privateData[182];
};

// Writes the adaptation field of `a` at `dst` (the packet's byte 4): the
// length byte `a.length`, then, when it is above 0, the flags byte and every
// field asked for (PCR and OPCR as 33-bit base / 6 reserved bits / 9-bit
// extension, the splice countdown, the private data with its length byte,
// a 2-byte adaptation extension with no flags set), then 0xFF stuffing up to
// 1 + a.length bytes. A field that does not fit the length is left out with
// its flag cleared; private data that does not fit is logged. `a.length`
// above 183 is written as 183. Returns the bytes written (1 + length).
int CreateAdaptive_Ts(const TsAdaptation& a, uint8_t* dst);

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection,
// no final inversion.
uint32_t TsCrc32(const uint8_t* data, int len);

// The five PTS bytes (prefix '0010') of the low 33 bits of `pts`.
void TsWritePts(uint8_t* p, uint64_t pts);

class CTsMux {
 public:
  CTsMux();
  // Destroys the locks; the owner closes the file first.
  virtual ~CTsMux();
  CTsMux(const CTsMux&) = delete;
  CTsMux& operator=(const CTsMux&) = delete;

  // Creates the file `path` and starts a new stream in it. When a file of that
  // name exists, the name gets "_1", "_2", ... before its extension (the first
  // free one), so an earlier recording is never appended to. A file left open
  // is closed first. 1 on success; 0 (closed) with a log line on failure.
  int Open(const char* path);

  // Closes the file; the next Open starts a new base.
  void Close();

  // The name of the file opened last (with its unique suffix, if any).
  std::string GetFilePath() const;

  // One H.264 access unit in Annex-B form, its first NAL unit starting at
  // byte 0 with a 3- or 4-byte start code. 1 written or dropped (before the
  // first SPS-led access unit), 0 on failure.
  // Runs on the video producer's thread.
  int PutVideoEsPacket(const uint8_t* au, uint32_t len, uint64_t ts);

  // One ADTS frame. 1 written or dropped, 0 on failure (closed, shorter than 7
  // bytes, no ADTS sync, longer than a PES packet length can express).
  // Runs on the audio producer's thread.
  int PutAudioEsPacket(uint64_t ts, const uint8_t* frame, uint32_t len);

  // Writes one 188-byte packet when a file is open. 1 written; 0 without a
  // file or when the write fails. Counts every packet handed in.
  int WriteTsPacket(const uint8_t* packet);

  // Build and write one PAT or PMT packet (under the write lock). 1/0 as
  // WriteTsPacket.
  int WritePat();
  int WritePmt();

  // Bytes written to the file since Open, in MiB (rounded down).
  uint64_t GetWrittenMiB();

  uint32_t GetPacketCount() const { return m_nPacketCount.load(); }
  bool IsClosed() const { return m_bClosed.load() != 0; }

 private:
  // Packet header (bytes 0..3) for `pid`; takes and advances its continuity
  // counter. Counters of PIDs 0 and 0x0FFF are used under the write lock.
  void WriteTsHeader(uint8_t* p, uint16_t pid, int unitStart, int adaptationControl);
  void BuildPat(uint8_t* p);
  void BuildPmt(uint8_t* p);
  int MakeVideoPes(const uint8_t* au, uint32_t len, bool withDelimiter);
  int MakeAudioPes(const uint8_t* frame, uint32_t len);
  // Writes PAT and PMT when they are due at relative time `t` (write lock).
  void WritePsiIfDue(uint64_t t);
  // Hands the buffered packets to the file when none have been handed yet
  // or `t` is kTsFlushIntervalTicks past the last time they were (write
  // lock). A failed write is logged like a failed packet write.
  void FlushIfDue(uint64_t t);
  // Writes the PES's packets, then flushes when due.
  int WritePes(TsPesRecord& r, uint16_t pid, const TsAdaptation& a, uint64_t t);
  int WritePesPackets(TsPesRecord& r, uint16_t pid, const TsAdaptation& a, uint64_t t);
  void ResetStreams();
  // Writes what the stream still buffers and closes the file (if open); a
  // failed write is logged like a failed packet write.
  void CloseFile();

  TsPesRecord m_videoPes;           // guarded by m_pVideoLock
  TsPesRecord m_audioPes;           // guarded by m_pAudioLock
  std::atomic<uint32_t> m_nPacketCount;
  // PAT, PMT, video, audio. The PSI counters are guarded by m_pWriteLock, the
  // video one by m_pVideoLock, the audio one by m_pAudioLock.
  uint8_t m_cc[4];
  FILE* m_pFile;                    // guarded by m_pWriteLock (changed under all three)
  std::unique_ptr<char[]> m_fileBuf;  // stdio buffer of m_pFile
  ZQSection* m_pWriteLock;
  ZQSection* m_pVideoLock;
  ZQSection* m_pAudioLock;
  std::atomic<int> m_bClosed;
  std::atomic<int> m_bVideoStarted;   // written under the video lock, read by audio
  std::atomic<uint64_t> m_nBase;      // written under the video lock, read by audio
  uint64_t m_nLastVideoTs;          // guarded by m_pVideoLock
  uint64_t m_nLastPsiTime;          // guarded by m_pWriteLock; 0: none yet
  uint64_t m_nLastFlushTime;        // guarded by m_pWriteLock
  bool m_bFlushed;                  // guarded by m_pWriteLock; false: no flush since Open
  uint64_t m_nBytesWritten;         // guarded by m_pWriteLock
  std::string m_path;               // guarded by m_pWriteLock
};
