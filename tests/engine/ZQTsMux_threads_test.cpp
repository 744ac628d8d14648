/*
 * Writes video and audio into one transport stream mux from two threads at once, then parses the
 * file to check every PID's continuity, each unit's pts and trailing tag byte, and that PAT and
 * PMT were written equally often. TaggedAu and TaggedAdts make payloads whose last byte identifies
 * the unit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "TsReader_test_helper.h"
#include "base/ZQTestDir_test_helper.h"
#include "engine/AacCodecAdapter.h"
#include "engine/ZQTsMux.h"

namespace {

// An access unit of `len` bytes led by a NAL unit of `type`, its body marked
// with `tag`.
std::vector<uint8_t> TaggedAu(int type, size_t len, uint8_t tag) {
  std::vector<uint8_t> au(len, tag);
  // A 4-byte start code, then the NAL header 0x60 | type: type 7 gives 0x67.
  au[0] = 0;
  au[1] = 0;
  au[2] = 0;
  au[3] = 1;
  au[4] = static_cast<uint8_t>(0x60 | type);
  return au;
}

std::vector<uint8_t> TaggedAdts(size_t len, uint8_t tag) {
  std::vector<uint8_t> f(len, tag);
  // The header states len as the whole frame length, header included.
  AacWriteAdtsHeader(f.data(), 2, 4, 2, static_cast<int>(len));
  return f;
}

// Video and audio arrive on their own threads, as from the encode and the
// capture thread; PAT and PMT, which both paths may write, stay consistent.
TEST(TsMuxThreads, VideoAndAudioWrittenAtOnceKeepEveryPidContinuous) {
  ZQTestDir dir;
  const std::string path = dir.file("both.ts");
  CTsMux mux;
  ASSERT_EQ(1, mux.Open(path.c_str()));
  // A type 7 unit at pts 0 goes in before the threads start, so the video stream begins with it;
  // this is why kVideoUnits + 1 video PES are expected.
  const std::vector<uint8_t> first = TaggedAu(7, 3000, 1);
  ASSERT_EQ(1, mux.PutVideoEsPacket(first.data(), 3000, 0));

  constexpr int kVideoUnits = 600;
  constexpr int kAudioFrames = 1000;
  std::thread video([&] {
    for (int i = 1; i <= kVideoUnits; ++i) {
      // Every 25th unit is type 7, and sizes vary from 200 to 6199 bytes: i = 1 gives 1197.
      const int type = i % 25 == 0 ? 7 : 1;
      const std::vector<uint8_t> au = TaggedAu(type, 200 + (i * 997) % 6000, static_cast<uint8_t>(i));
      ASSERT_EQ(1, mux.PutVideoEsPacket(au.data(), static_cast<uint32_t>(au.size()),
                                        static_cast<uint64_t>(i) * 3600));
    }
  });
  std::thread audio([&] {
    for (int i = 0; i < kAudioFrames; ++i) {
      const std::vector<uint8_t> f = TaggedAdts(150 + (i * 31) % 250, static_cast<uint8_t>(i));
      // Audio pts advances 2090 per frame and video pts 3600 per unit.
      ASSERT_EQ(1, mux.PutAudioEsPacket(static_cast<uint64_t>(i) * 2090, f.data(),
                                        static_cast<uint32_t>(f.size())));
    }
  });
  video.join();
  audio.join();
  mux.Close();

  const TsParse ts = TsParseBytes(ZQTestDir::read(path));
  for (const std::string& e : ts.errors) ADD_FAILURE() << e;
  const auto v = ts.PesOf(0x0100);
  const auto a = ts.PesOf(0x0101);
  ASSERT_EQ(static_cast<size_t>(kVideoUnits) + 1, v.size());
  ASSERT_EQ(static_cast<size_t>(kAudioFrames), a.size());
  for (int i = 0; i < kAudioFrames; ++i) {
    ASSERT_EQ(static_cast<uint64_t>(i) * 2090, a[i]->pts);
    // The tag byte ties each PES back to frame i, so a lost or reordered frame fails here.
    ASSERT_EQ(static_cast<uint8_t>(i), a[i]->payload.back());
  }
  for (int i = 1; i <= kVideoUnits; ++i) {
    ASSERT_EQ(static_cast<uint64_t>(i) * 3600, v[i]->pts);
    ASSERT_EQ(static_cast<uint8_t>(i), v[i]->payload.back());
  }
  EXPECT_GT(ts.patCount, 10);
  EXPECT_EQ(ts.patCount, ts.pmtCount);
}

}  // namespace
