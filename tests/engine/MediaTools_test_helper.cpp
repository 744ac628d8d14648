/*
 * Runs ffmpeg through the shell to make a test H.264 stream, cuts Annex-B bytes into access units
 * by scanning start codes and NAL types, and makes and measures interleaved 16-bit stereo sine
 * PCM. SplitAccessUnits builds on the start code positions FindNals returns; StereoSineChunks
 * slices one StereoSine signal; EstimateFrequency reads such PCM back after a codec round trip.
 * Two more helpers read and write whole binary files.
 */
#include "engine/MediaTools_test_helper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

bool MediaToolAvailable(const char* tool) {
  // command -v exits 0 only when the tool is found; its output is discarded.
  const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

int RunMediaCommand(const std::string& command, std::string* output) {
  const std::string full = command + " 2>&1";
  // popen runs the command with standard error joined in; -1 when no pipe opens, otherwise
  // pclose's raw wait status, where 0 means success.
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return status;
}

std::string MakeTestH264(const std::string& path, int seconds, int gop) {
  const std::string command =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t " +
      std::to_string(seconds) + " -pix_fmt yuv420p -c:v libx264 -bf 0 -g " + std::to_string(gop) +
      " -f h264 '" + path + "'";
  std::string output;
  const int rc = RunMediaCommand(command, &output);
  // A nonzero status with no text gets a message, because callers treat an empty result as
  // success.
  if (rc != 0 && output.empty()) output = "ffmpeg failed with status " + std::to_string(rc);
  return output;
}

namespace {

// Start code positions: the index of the first byte of each start code
// (a 4-byte code when a zero precedes 00 00 01) and the NAL header index.
struct NalPos {
  size_t start;
  size_t header;
};

std::vector<NalPos> FindNals(const std::string& s) {
  std::vector<NalPos> list;
  // Example: for 00 00 00 01 65, i = 1 finds 00 00 01, start is 0 because the byte before is zero,
  // and header is 4.
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      const size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      list.push_back({start, i + 3});
      // Skips past the 00 01 so the bytes of this start code are not scanned again.
      i += 2;
    }
  }
  return list;
}

}  // namespace

std::vector<std::string> SplitAccessUnits(const std::string& s) {
  std::vector<std::string> units;
  const std::vector<NalPos> nals = FindNals(s);
  // With no start code the whole input becomes one unit; otherwise bytes before the first start
  // code are dropped.
  size_t unitStart = nals.empty() ? 0 : nals[0].start;
  bool hasSlice = false;
  for (size_t k = 0; k < nals.size(); ++k) {
    // A start code at the very end has no header byte, so the scan stops there.
    if (nals[k].header >= s.size()) break;
    // The low five bits of the header are the NAL type; 1 and 5 are slices.
    const int type = static_cast<uint8_t>(s[nals[k].header]) & 0x1F;
    const bool slice = type == 1 || type == 5;
    bool boundary = false;
    if (hasSlice) {
      if (type == 9 || type == 7 || type == 8 || type == 6) boundary = true;
      if (slice && nals[k].header + 1 < s.size() &&
          (static_cast<uint8_t>(s[nals[k].header + 1]) & 0x80) != 0) {
        boundary = true;  // first_mb_in_slice ue(v) == 0 starts with bit 1
      }
    }
    if (boundary) {
      units.push_back(s.substr(unitStart, nals[k].start - unitStart));
      unitStart = nals[k].start;
      hasSlice = false;
    }
    if (slice) hasSlice = true;
  }
  // The tail from the last boundary is the final unit; empty input gives no unit.
  if (unitStart < s.size()) units.push_back(s.substr(unitStart));
  return units;
}

int FirstNalType(const std::string& au) {
  // The 4-byte form is checked first, since 00 00 00 01 would otherwise fail the 3-byte test at
  // offset 0.
  if (au.size() > 4 && au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1) {
    return static_cast<uint8_t>(au[4]) & 0x1F;
  }
  if (au.size() > 3 && au[0] == 0 && au[1] == 0 && au[2] == 1) {
    return static_cast<uint8_t>(au[3]) & 0x1F;
  }
  return -1;
}

std::vector<int16_t> StereoSine(double hz, int rate, int frames, double amp) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * 2);
  const double twoPi = 6.283185307179586;
  for (int i = 0; i < frames; ++i) {
    // Sample i is amp * 32767 * sin(2π·hz·i/rate), rounded; with amp 0.5 the peak is at most about
    // 16384, and both channels get the same value.
    const double v = amp * 32767.0 * std::sin(twoPi * hz * i / rate);
    const int16_t s = static_cast<int16_t>(std::lrint(v));
    pcm[static_cast<size_t>(i) * 2] = s;
    pcm[static_cast<size_t>(i) * 2 + 1] = s;
  }
  return pcm;
}

std::vector<std::vector<uint8_t>> StereoSineChunks(double hz, int chunks) {
  constexpr int kChunkFrames = 1024;
  constexpr size_t kChunkBytes = kChunkFrames * 4;
  // One continuous signal sliced into chunks keeps the phase running across chunk boundaries.
  const std::vector<int16_t> pcm = StereoSine(hz, 44100, chunks * kChunkFrames, 0.5);
  std::vector<std::vector<uint8_t>> out;
  for (int c = 0; c < chunks; ++c) {
    // Chunk c starts at byte c * 4096 of the interleaved signal.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pcm.data()) + c * kChunkBytes;
    out.emplace_back(p, p + kChunkBytes);
  }
  return out;
}

double EstimateFrequency(const std::vector<int16_t>& pcm, int channels, int channel, int rate,
                         size_t skipFrames) {
  const size_t frames = pcm.size() / static_cast<size_t>(channels);
  // Hysteresis: a rising crossing counts only after the signal has been below
  // a quarter of its peak, so that coding noise near zero adds none.
  double peak = 0.0;
  // Peak over the measured range sets the quarter-peak threshold that arms the next crossing.
  for (size_t i = skipFrames; i < frames; ++i) {
    peak = std::max(peak, std::fabs(static_cast<double>(pcm[i * channels + channel])));
  }
  const double low = -0.25 * peak;
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  bool armed = false;
  for (size_t i = skipFrames + 1; i < frames; ++i) {
    const double a = pcm[(i - 1) * channels + channel];
    const double b = pcm[i * channels + channel];
    if (b < low) armed = true;
    if (armed && a < 0.0 && b >= 0.0) {
      armed = false;
      // Linear interpolation of the zero: a = -100 and b = 300 with i - 1 = 10 give 10.25.
      const double at = static_cast<double>(i - 1) + (-a) / (b - a);
      if (first < 0.0) {
        first = at;
      } else {
        ++crossings;
      }
      last = at;
    }
  }
  // Fewer than two rising crossings give 0.
  if (crossings == 0) return 0.0;
  // Crossings after the first count whole periods: 10 periods over 441 frames at 44100 Hz give
  // 1000 Hz.
  return crossings * static_cast<double>(rate) / (last - first);
}

std::string MediaReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void MediaWriteFile(const std::string& path, const void* data, size_t len) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
}
