/*
 * Splits a byte string into 188-byte transport packets, records each packet's header and
 * adaptation-field values, and routes payloads by PID. PID 0, and the PMT PID once a PAT has set
 * it, go to CheckSection. Every other PID's payload is gathered into a PES that FinishPes decodes
 * when the next unit start on that PID arrives or the input ends. A PMT packet read before any PAT
 * is therefore handled as PES data. Faults are appended to errors as text and parsing goes on.
 */
#include "engine/record/TsReader_test_helper.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string Where(int index, uint16_t pid) {
  char text[64];
  std::snprintf(text, sizeof(text), "packet %d (PID 0x%04X): ", index, pid);
  return text;
}

// avail counts bytes from table_id to the end of the packet, so a section that continues into a
// later packet is reported as out of the packet.
void CheckSection(TsParse& out, const uint8_t* sec, size_t avail, int index, uint16_t pid,
                  bool isPat) {
  if (avail < 3) {
    out.errors.push_back(Where(index, pid) + "section header cut");
    return;
  }
  // section_length is 12 bits: sec[1]=0xB0 and sec[2]=0x0D give 13, so total is 16. The minimum of
  // 9 covers the five header bytes after the length plus the four CRC bytes.
  const size_t sectionLength = ((sec[1] & 0x0F) << 8) | sec[2];
  if ((sec[1] & 0x80) == 0) out.errors.push_back(Where(index, pid) + "section_syntax_indicator 0");
  if (3 + sectionLength > avail || sectionLength < 9) {
    out.errors.push_back(Where(index, pid) + "section length out of the packet");
    return;
  }
  const size_t total = 3 + sectionLength;
  // The CRC is the last four bytes, big-endian, and is compared with one computed over every byte
  // before it.
  const uint32_t stored = (uint32_t{sec[total - 4]} << 24) | (uint32_t{sec[total - 3]} << 16) |
                          (uint32_t{sec[total - 2]} << 8) | sec[total - 1];
  const uint32_t computed = TsTestCrc32(sec, total - 4);
  if (stored != computed) out.errors.push_back(Where(index, pid) + "section CRC mismatch");
  // Whatever follows the section in the packet must be stuffing.
  for (size_t i = total; i < avail; ++i) {
    if (sec[i] != 0xFF) {
      out.errors.push_back(Where(index, pid) + "bytes after the section are not 0xFF");
      break;
    }
  }
  if (isPat) {
    if (sec[0] != 0x00) out.errors.push_back(Where(index, pid) + "PAT table_id not 0");
    out.transportStreamId = static_cast<uint16_t>((sec[3] << 8) | sec[4]);
    // PAT entries are four bytes from offset 8 up to the CRC. With total 16 only p=8 runs. Program
    // 0 is skipped, and a later nonzero program overwrites an earlier one.
    for (size_t p = 8; p + 4 <= total - 4; p += 4) {
      const uint16_t program = static_cast<uint16_t>((sec[p] << 8) | sec[p + 1]);
      const uint16_t mapPid = static_cast<uint16_t>(((sec[p + 2] & 0x1F) << 8) | sec[p + 3]);
      if (program != 0) {
        out.programNumber = program;
        out.pmtPid = mapPid;
      }
    }
    out.patCrc = stored;
    out.patSectionCrc = computed;
    ++out.patCount;
  } else {
    if (sec[0] != 0x02) out.errors.push_back(Where(index, pid) + "PMT table_id not 2");
    // PCR_PID sits at offsets 8-9. The ES loop starts after program_info_length bytes of
    // descriptors.
    out.pcrPid = static_cast<uint16_t>(((sec[8] & 0x1F) << 8) | sec[9]);
    const size_t infoLength = ((sec[10] & 0x0F) << 8) | sec[11];
    // Each ES entry is five bytes plus its ES_info_length. A PID listed twice keeps the last
    // stream_type.
    for (size_t p = 12 + infoLength; p + 5 <= total - 4;) {
      const uint8_t type = sec[p];
      const uint16_t esPid = static_cast<uint16_t>(((sec[p + 1] & 0x1F) << 8) | sec[p + 2]);
      const size_t esInfo = ((sec[p + 3] & 0x0F) << 8) | sec[p + 4];
      out.streamTypes[esPid] = type;
      p += 5 + esInfo;
    }
    out.pmtCrc = stored;
    out.pmtSectionCrc = computed;
    ++out.pmtCount;
  }
}

// Checks the PES that has just ended (its length field against its bytes).
void FinishPes(TsParse& out, TsPesView& pes, std::vector<uint8_t>& raw) {
  // -1 appears only if no packet was recorded for this PES.
  const int first = pes.packets.empty() ? -1 : pes.packets.front();
  if (raw.size() < 9 || raw[0] != 0 || raw[1] != 0 || raw[2] != 1) {
    out.errors.push_back(Where(first, pes.pid) + "PES start code missing");
    return;
  }
  pes.streamId = raw[3];
  // A PES_packet_length of 0 means unbounded, so the length check below is skipped for it.
  pes.pesLength = (raw[4] << 8) | raw[5];
  if ((raw[6] & 0xC0) != 0x80) out.errors.push_back(Where(first, pes.pid) + "PES marker bits");
  const int headerLength = raw[8];
  if (raw.size() < static_cast<size_t>(9 + headerLength)) {
    out.errors.push_back(Where(first, pes.pid) + "PES header cut");
    return;
  }
  if (raw[7] & 0x80) {
    const uint8_t* p = raw.data() + 9;
    for (int i = 0; i < 5; ++i) pes.ptsBytes[i] = p[i];
    // The first PTS byte must have the prefix 0010 in its top nibble and a 1 in bit 0. Bytes 2 and
    // 4 must end in a marker 1.
    if ((p[0] & 0xF1) != 0x21 || (p[2] & 1) != 1 || (p[4] & 1) != 1) {
      out.errors.push_back(Where(first, pes.pid) + "PTS marker bits");
    }
    pes.hasPts = true;
    // The 33-bit PTS takes 3 bits from p[0], 15 from p[1..2] and 15 from p[3..4], with each marker
    // bit shifted out.
    pes.pts = (uint64_t{static_cast<uint8_t>((p[0] >> 1) & 7)} << 30) | (uint64_t{p[1]} << 22) |
              (uint64_t{static_cast<uint8_t>(p[2] >> 1)} << 15) | (uint64_t{p[3]} << 7) |
              (p[4] >> 1);
  }
  if (pes.pesLength != 0 && static_cast<size_t>(pes.pesLength) + 6 != raw.size()) {
    out.errors.push_back(Where(first, pes.pid) + "PES_packet_length " +
                         std::to_string(pes.pesLength) + " but " + std::to_string(raw.size() - 6) +
                         " bytes follow it");
  }
  // The stored payload excludes the 9 fixed bytes and headerLength optional bytes.
  pes.payload.assign(raw.begin() + 9 + headerLength, raw.end());
  out.pes.push_back(pes);
}

}  // namespace

// Processes each byte MSB first, with no reflection and no final XOR.
uint32_t TsTestCrc32(const uint8_t* data, size_t len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool in = ((data[i] >> bit) & 1) != 0;
      const bool top = (crc & 0x80000000u) != 0;
      crc <<= 1;
      // The polynomial is applied when the input bit differs from the bit shifted out of the top.
      if (in != top) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

// The pointers point into pes and are valid only while that vector is left unchanged.
std::vector<const TsPesView*> TsParse::PesOf(uint16_t pid) const {
  std::vector<const TsPesView*> list;
  for (const TsPesView& p : pes) {
    if (p.pid == pid) list.push_back(&p);
  }
  return list;
}

std::vector<const TsPacketView*> TsParse::PacketsOf(uint16_t pid) const {
  std::vector<const TsPacketView*> list;
  for (const TsPacketView& p : packets) {
    if (p.pid == pid) list.push_back(&p);
  }
  return list;
}

TsParse TsParseBytes(const std::string& bytes) {
  TsParse out;
  // A trailing partial packet is left unparsed, because count rounds down.
  if (bytes.size() % 188 != 0) out.errors.push_back("file size is not a multiple of 188");
  std::map<uint16_t, int> lastCc;
  struct Open {
    TsPesView pes;
    std::vector<uint8_t> raw;
  };
  std::map<uint16_t, Open> open;  // PES in progress per PID

  const size_t count = bytes.size() / 188;
  for (size_t n = 0; n < count; ++n) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + n * 188;
    TsPacketView v;
    v.index = static_cast<int>(n);
    v.pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    // The other header fields are still decoded after a bad sync byte, so a misaligned file
    // produces further errors.
    if (p[0] != 0x47) out.errors.push_back(Where(v.index, v.pid) + "sync byte");
    if (p[1] & 0x80) out.errors.push_back(Where(v.index, v.pid) + "transport_error_indicator");
    if (p[3] & 0xC0) out.errors.push_back(Where(v.index, v.pid) + "scrambled");
    v.unitStart = (p[1] & 0x40) != 0;
    v.adaptationControl = (p[3] >> 4) & 3;
    v.cc = p[3] & 0x0F;
    if (v.adaptationControl == 0) out.errors.push_back(Where(v.index, v.pid) + "reserved adaptation_field_control");

    size_t pos = 4;
    if (v.adaptationControl & 2) {
      v.afLength = p[4];
      // The limit is 183 when the field fills the packet and 182 when payload follows. 4+1+182
      // leaves one payload byte.
      const size_t maxLength = v.adaptationControl == 2 ? 183 : 182;
      if (static_cast<size_t>(v.afLength) > maxLength) {
        out.errors.push_back(Where(v.index, v.pid) + "adaptation field too long");
        v.afLength = static_cast<int>(maxLength);
      }
      size_t end = 5 + static_cast<size_t>(v.afLength);
      if (v.afLength > 0) {
        v.afFlags = p[5];
        size_t f = 6;
        if (v.afFlags & 0x10) {
          v.hasPcr = true;
          // The PCR base is 33 bits: four bytes plus the top bit of the fifth. The 9-bit extension
          // is the fifth byte's low bit plus the sixth byte.
          v.pcrBase = (uint64_t{p[f]} << 25) | (uint64_t{p[f + 1]} << 17) | (uint64_t{p[f + 2]} << 9) |
                      (uint64_t{p[f + 3]} << 1) | (p[f + 4] >> 7);
          v.pcrExt = ((p[f + 4] & 1) << 8) | p[f + 5];
          f += 6;
        }
        // Skips OPCR (6), splice countdown (1), and the length-prefixed private data and extension
        // to find where stuffing begins.
        if (v.afFlags & 0x08) f += 6;
        if (v.afFlags & 0x04) f += 1;
        if (v.afFlags & 0x02) f += 1 + p[f];
        if (v.afFlags & 0x01) f += 1 + p[f];
        if (f > end) out.errors.push_back(Where(v.index, v.pid) + "adaptation fields overrun");
        for (size_t i = f; i < end; ++i) {
          if (p[i] != 0xFF) {
            out.errors.push_back(Where(v.index, v.pid) + "adaptation stuffing not 0xFF");
            break;
          }
        }
      }
      pos = end;
    }
    // Zero for adaptation-only packets, which carry no payload.
    v.payloadBytes = (v.adaptationControl & 1) ? static_cast<int>(188 - pos) : 0;

    // Continuity: packets with payload advance the counter by one.
    if (v.adaptationControl & 1) {
      auto it = lastCc.find(v.pid);
      // The first packet of a PID is not checked. A repeated counter is also reported, because
      // only last+1 modulo 16 is accepted.
      if (it != lastCc.end() && v.cc != ((it->second + 1) & 0x0F)) {
        out.errors.push_back(Where(v.index, v.pid) + "continuity counter " + std::to_string(v.cc) +
                             " after " + std::to_string(it->second));
      }
      lastCc[v.pid] = v.cc;
    }
    out.packets.push_back(v);
    if (!(v.adaptationControl & 1)) continue;

    const uint8_t* payload = p + pos;
    const size_t payloadBytes = 188 - pos;
    // A section is read only from a packet that starts one. pointer_field bytes before the section
    // are skipped.
    if (v.pid == 0 || (out.pmtPid != 0xFFFF && v.pid == out.pmtPid)) {
      if (!v.unitStart) {
        out.errors.push_back(Where(v.index, v.pid) + "PSI continuation not expected");
        continue;
      }
      const size_t pointer = payload[0];
      // Rejects a pointer that leaves no byte for the section.
      if (1 + pointer >= payloadBytes) {
        out.errors.push_back(Where(v.index, v.pid) + "pointer_field");
        continue;
      }
      CheckSection(out, payload + 1 + pointer, payloadBytes - 1 - pointer, v.index, v.pid, v.pid == 0);
      continue;
    }
    // A unit start closes the PES already open on this PID before opening a new one.
    if (v.unitStart) {
      auto it = open.find(v.pid);
      if (it != open.end()) {
        FinishPes(out, it->second.pes, it->second.raw);
        open.erase(it);
      }
      Open& o = open[v.pid];
      o.pes.pid = v.pid;
      o.pes.packets.push_back(v.index);
      o.raw.assign(payload, payload + payloadBytes);
    } else {
      auto it = open.find(v.pid);
      if (it == open.end()) {
        out.errors.push_back(Where(v.index, v.pid) + "payload without a PES start");
        continue;
      }
      it->second.pes.packets.push_back(v.index);
      it->second.raw.insert(it->second.raw.end(), payload, payload + payloadBytes);
    }
  }
  // PES still open at the end are finished in PID order, which is why the sort below is needed.
  for (auto& [pid, o] : open) FinishPes(out, o.pes, o.raw);
  // Keep the PES in the order of their first packet.
  std::vector<TsPesView> sorted = out.pes;
  // The first packet indices are distinct across PES, so the order is fully determined.
  std::sort(sorted.begin(), sorted.end(), [](const TsPesView& a, const TsPesView& b) {
    return a.packets.front() < b.packets.front();
  });
  out.pes = sorted;
  return out;
}
