// The far end of the whole-program tests: our own receiving side listening
// on P, P + 2 and P + 3 of 127.0.0.1, reached through a relay that passes
// everything unchanged and notes when each quality report of the program
// goes by; and the checks made with FFmpeg's command-line tools on what
// arrived and on what the program recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/av/ZQAVProcess_test_helper.h"
#include "transport/av/ZQImpairRelay_test_helper.h"

class ProgramPeer {
 public:
  using Clock = std::chrono::steady_clock;

  ProgramPeer();
  ~ProgramPeer();
  ProgramPeer(const ProgramPeer&) = delete;
  ProgramPeer& operator=(const ProgramPeer&) = delete;

  // False when the sockets could not be opened.
  bool Ok() const { return m_base != 0 && m_relayBase != 0; }
  // The base port P the program is told to call ("127.0.0.1:P").
  uint16_t Port() const { return m_relayBase; }

  // When the program's quality reports of the video stream passed.
  std::vector<Clock::time_point> VideoReports() const;
  // Media datagrams of the video stream from the program (retransmissions
  // and parity included) since the relay started.
  uint64_t VideoDatagrams() const;

  RecordingAvProcess rx;

 private:
  ImpairRelay m_relay;
  uint16_t m_base = 0;
  uint16_t m_relayBase = 0;
  mutable std::mutex m_mutex;
  std::vector<Clock::time_point> m_reports;  // guarded by m_mutex
  uint64_t m_videoDatagrams = 0;             // guarded by m_mutex
};

// Writes the access units one after the other (an Annex-B stream).
void WriteAccessUnits(const std::vector<RecordingAvProcess::Frame>& frames, const std::string& path);
// ffprobe's "codec,width,height" of the first video stream of `path`.
std::string ProbeVideoStream(const std::string& path);
// Decodes the video file at `path` and returns its last picture as RGB24
// (width x height x 3 bytes); empty when it does not decode.
std::vector<uint8_t> LastPictureRgb(const std::string& path, int width, int height);
// The mean colour (R, G, B) of the rectangle of an RGB24 picture.
void MeanColour(const std::vector<uint8_t>& rgb, int width, int x0, int y0, int x1, int y1, double out[3]);
// Decodes the ADTS frames to 44.1 kHz stereo 16-bit PCM through FFmpeg;
// empty on failure (the tool's output in *error).
std::vector<int16_t> DecodeAdts(const std::vector<RecordingAvProcess::Frame>& frames, const std::string& dir,
                                std::string* error);
