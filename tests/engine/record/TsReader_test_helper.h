// A small MPEG-2 transport-stream reader for the tests, written from the
// format (ISO/IEC 13818-1) and not from the writer: it splits a file into
// 188-byte packets, checks sync bytes, continuity counters per PID, the PSI
// sections and their CRC, adaptation-field stuffing and PES lengths, and
// reassembles every PES with its PTS. Every violation is collected as a text
// in `errors`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TsPacketView {
  int index = 0;
  uint16_t pid = 0;
  bool unitStart = false;
  int adaptationControl = 0;  // 1 payload, 2 adaptation, 3 both
  int cc = 0;
  int afLength = -1;          // adaptation_field_length; -1 without a field
  uint8_t afFlags = 0;
  bool hasPcr = false;
  uint64_t pcrBase = 0;
  int pcrExt = 0;
  int payloadBytes = 0;
};

struct TsPesView {
  uint16_t pid = 0;
  uint8_t streamId = 0;
  int pesLength = 0;          // PES_packet_length as written
  bool hasPts = false;
  uint64_t pts = 0;
  uint8_t ptsBytes[5] = {0, 0, 0, 0, 0};
  std::vector<uint8_t> payload;
  std::vector<int> packets;   // indices of the packets that carried it
};

struct TsParse {
  std::vector<std::string> errors;
  std::vector<TsPacketView> packets;
  std::vector<TsPesView> pes;    // in order of their first packet
  int patCount = 0;
  int pmtCount = 0;
  uint16_t pmtPid = 0xFFFF;
  uint16_t pcrPid = 0xFFFF;
  uint16_t transportStreamId = 0;
  uint16_t programNumber = 0;
  std::map<uint16_t, uint8_t> streamTypes;  // elementary PID -> stream_type
  uint32_t patCrc = 0;           // CRC field of the last PAT
  uint32_t patSectionCrc = 0;    // CRC of the last PAT computed over its section
  uint32_t pmtCrc = 0;
  uint32_t pmtSectionCrc = 0;

  // PES of one PID, in order.
  std::vector<const TsPesView*> PesOf(uint16_t pid) const;
  // Packets of one PID, in order.
  std::vector<const TsPacketView*> PacketsOf(uint16_t pid) const;
};

TsParse TsParseBytes(const std::string& bytes);

// CRC-32/MPEG-2, bit by bit.
uint32_t TsTestCrc32(const uint8_t* data, size_t len);
