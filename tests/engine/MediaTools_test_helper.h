// Helpers shared by the engine tests: the ffmpeg/ffprobe command line, a
// small real H.264 stream cut into access units, and PCM test signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when `tool` (ffmpeg, ffprobe) is on the PATH.
bool MediaToolAvailable(const char* tool);

// Runs `command` through the shell with standard error joined to standard
// output; returns its exit status and the text through *output.
int RunMediaCommand(const std::string& command, std::string* output);

// Makes `seconds` of a 320x240 25-fps test picture as an Annex-B H.264
// stream (libx264, no B-frames, a key frame every `gop` frames) in `path`.
// The command's output, empty on success.
std::string MakeTestH264(const std::string& path, int seconds, int gop);

// Cuts an Annex-B stream into access units: a new unit begins at an access
// unit delimiter, SPS, PPS or SEI that follows a slice, and at a slice whose
// first_mb_in_slice is 0 that follows a slice.
std::vector<std::string> SplitAccessUnits(const std::string& annexB);

// Type of the first NAL unit of an access unit (after a 3- or 4-byte start
// code); -1 when there is no start code.
int FirstNalType(const std::string& au);

// `frames` stereo frames of a sine of `hz` at `rate` Hz, amplitude `amp` of
// full scale, interleaved 16-bit.
std::vector<int16_t> StereoSine(double hz, int rate, int frames, double amp);

// `chunks` consecutive chunks of 4096 bytes (1024 stereo frames) of a sine
// of `hz` at 44.1 kHz, half of full scale: what the sound capture hands on.
std::vector<std::vector<uint8_t>> StereoSineChunks(double hz, int chunks);

// Frequency of the signal on one channel of interleaved 16-bit PCM, from its
// rising zero crossings (interpolated, with hysteresis) between `skipFrames`
// and the end.
double EstimateFrequency(const std::vector<int16_t>& pcm, int channels, int channel, int rate,
                         size_t skipFrames);

std::string MediaReadFile(const std::string& path);
void MediaWriteFile(const std::string& path, const void* data, size_t len);
