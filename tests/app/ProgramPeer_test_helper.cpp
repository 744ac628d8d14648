/*
 * Builds the whole-program test peer: a receiver opened on base port P, placed behind an
 * ImpairRelay whose filter watches datagrams on their way to the receiver. The filter counts video
 * media datagrams and timestamps quality reports; the accessors return these values. Free helpers
 * use ffprobe and ffmpeg to check received or recorded media. The filter and the accessors share
 * m_mutex for the counters.
 */
#include "app/ProgramPeer_test_helper.h"

#include <cstring>
#include <fstream>

#include "engine/MediaTools_test_helper.h"
#include "transport/rtp/ZQRtp.h"

namespace {
// A fixed seed is handed to the relay, so runs are repeatable in whatever the relay draws from it.
constexpr uint64_t kRelaySeed = 20261212;
}

ProgramPeer::ProgramPeer() : m_relay(kRelaySeed) {
  // A base port of 0 means the receiver failed to open. The relay is then left unset, and Ok()
  // stays false.
  m_base = OpenReceiver(&rx, 1, 30);
  if (m_base == 0) return;
  // The receiver listens on P, P + 2 and P + 3; a base of 40000 gives 40000, 40002 and 40003.
  m_relay.SetReceiverPorts(m_base, static_cast<uint16_t>(m_base + 2), static_cast<uint16_t>(m_base + 3));
  m_relay.SetFilter([this](const RelayDatagram& d) {
    int pt = 0;
    uint16_t seq = 0;
    // Only datagrams bound for the receiver on the video stream, with RTP fields that parse, are
    // looked at. All others pass through uncounted.
    if (d.dir == RelayDir::kToReceiver && d.stream == RelayStream::kVideo && RelayRtpFields(*d.bytes, &pt, &seq)) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (pt == kRtpPtQosReport) {
        m_reports.push_back(Clock::now());
      } else {
        ++m_videoDatagrams;
      }
    }
    // Every datagram is forwarded unchanged, whether or not it was counted.
    return RelayVerdict::kForward;
  });
  // The sender-side base is read only after a successful start; otherwise m_relayBase stays 0 and
  // Ok() is false.
  if (m_relay.Start()) m_relayBase = m_relay.SenderSideBase();
}

ProgramPeer::~ProgramPeer() {
  m_relay.Stop();
  rx.Close();
}

std::vector<ProgramPeer::Clock::time_point> ProgramPeer::VideoReports() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Returns a copy made under the lock, so the caller can walk it while the filter keeps
  // appending.
  return m_reports;
}

uint64_t ProgramPeer::VideoDatagrams() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_videoDatagrams;
}

void WriteAccessUnits(const std::vector<RecordingAvProcess::Frame>& frames, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
}

std::string ProbeVideoStream(const std::string& path) {
  std::string out;
  RunMediaCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                      path + "'",
                  &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<uint8_t> LastPictureRgb(const std::string& path, int width, int height) {
  const std::string raw = path + ".rgb";
  std::string out;
  if (RunMediaCommand("ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt rgb24 '" + raw + "'", &out) != 0) {
    return {};
  }
  const std::string bytes = MediaReadFile(raw);
  // Bytes in one RGB24 picture; 320 x 240 gives 230400.
  const size_t picture = static_cast<size_t>(width) * height * 3;
  // The output must hold a whole number of pictures, at least one; anything else gives an empty
  // result.
  if (bytes.size() < picture || bytes.size() % picture != 0) return {};
  return std::vector<uint8_t>(bytes.end() - static_cast<std::ptrdiff_t>(picture), bytes.end());
}

void MeanColour(const std::vector<uint8_t>& rgb, int width, int x0, int y0, int x1, int y1, double out[3]) {
  double sum[3] = {0, 0, 0};
  double n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      // Pixels are stored row by row, so (x, y) starts at (y * width + x) * 3; with width 4, (1,
      // 2) starts at byte 27.
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
      n += 1;
    }
  }
  // An empty rectangle gives 0 for every channel instead of dividing by zero.
  for (int c = 0; c < 3; ++c) out[c] = n > 0 ? sum[c] / n : 0;
}

std::vector<int16_t> DecodeAdts(const std::vector<RecordingAvProcess::Frame>& frames, const std::string& dir,
                                std::string* error) {
  const std::string aac = dir + "/received.aac";
  const std::string pcmPath = dir + "/received.pcm";
  WriteAccessUnits(frames, aac);
  if (RunMediaCommand("ffmpeg -v error -y -i '" + aac + "' -f s16le -ac 2 -ar 44100 '" + pcmPath + "'", error) != 0) {
    return {};
  }
  const std::string bytes = MediaReadFile(pcmPath);
  // Two bytes per s16le sample; an odd trailing byte is dropped, and samples are read in host byte
  // order.
  std::vector<int16_t> pcm(bytes.size() / 2);
  if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}
