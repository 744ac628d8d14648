#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/record/TsReader_test_helper.h"
#include "base/ZQTestDir_test_helper.h"
#include "engine/audio/AacCodecAdapter.h"
#include "engine/record/ZQTsMux.h"
#include "platform/PlatProc_test_helper.h"

namespace {

// An access unit of `len` bytes led by a NAL unit of `type`, its body marked
// with `tag`.
std::vector<uint8_t> TaggedAu(int type, size_t len, uint8_t tag) {
  std::vector<uint8_t> au(len, tag);
  au[0] = 0;
  au[1] = 0;
  au[2] = 0;
  au[3] = 1;
  au[4] = static_cast<uint8_t>(0x60 | type);
  return au;
}

std::vector<uint8_t> TaggedAdts(size_t len, uint8_t tag) {
  std::vector<uint8_t> f(len, tag);
  AacWriteAdtsHeader(f.data(), 2, 4, 2, static_cast<int>(len));
  return f;
}

// The last four bytes of a payload hold the index of the unit or frame.
void PutIndex(std::vector<uint8_t>* data, uint64_t index) {
  for (size_t k = 0; k < 4; ++k) {
    (*data)[data->size() - 1 - k] = static_cast<uint8_t>(index >> (8 * k));
  }
}

uint64_t IndexOf(const std::vector<uint8_t>& payload) {
  uint64_t index = 0;
  for (size_t k = 4; k > 0; --k) index = (index << 8) | payload[payload.size() - k];
  return index;
}

// Video and audio arrive on their own threads, as from the encode and the
// capture thread; PAT and PMT, which both paths may write, stay consistent.
TEST(TsMuxThreads, VideoAndAudioWrittenAtOnceKeepEveryPidContinuous) {
  ZQTestDir dir;
  const std::string path = dir.file("both.ts");
  CTsMux mux;
  ASSERT_EQ(1, mux.Open(path.c_str()));
  const std::vector<uint8_t> first = TaggedAu(7, 3000, 1);
  ASSERT_EQ(1, mux.PutVideoEsPacket(first.data(), 3000, 0));

  constexpr int kVideoUnits = 600;
  constexpr int kAudioFrames = 1000;
  std::thread video([&] {
    for (int i = 1; i <= kVideoUnits; ++i) {
      const int type = i % 25 == 0 ? 7 : 1;
      const std::vector<uint8_t> au = TaggedAu(type, 200 + (i * 997) % 6000, static_cast<uint8_t>(i));
      ASSERT_EQ(1, mux.PutVideoEsPacket(au.data(), static_cast<uint32_t>(au.size()),
                                        static_cast<uint64_t>(i) * 3600));
    }
  });
  std::thread audio([&] {
    for (int i = 0; i < kAudioFrames; ++i) {
      const std::vector<uint8_t> f = TaggedAdts(150 + (i * 31) % 250, static_cast<uint8_t>(i));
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
    ASSERT_EQ(static_cast<uint8_t>(i), a[i]->payload.back());
  }
  for (int i = 1; i <= kVideoUnits; ++i) {
    ASSERT_EQ(static_cast<uint64_t>(i) * 3600, v[i]->pts);
    ASSERT_EQ(static_cast<uint8_t>(i), v[i]->payload.back());
  }
  EXPECT_GT(ts.patCount, 10);
  EXPECT_EQ(ts.patCount, ts.pmtCount);
}

// The application closes the recording and opens the next one while the
// encode and capture threads keep delivering: every file is a whole stream
// of its own (counters from 0, PES never cut or mixed across files).
TEST(TsMuxThreads, RecordingsOpenedAndClosedWhileBothStreamsArriveStayWhole) {
  ZQTestDir dir;
  CTsMux mux;
  constexpr int kFiles = 12;
  std::vector<std::string> files;
  files.push_back(dir.file("rec_0.ts"));
  ASSERT_EQ(1, mux.Open(files.back().c_str()));
  LoopThread video([&](uint32_t n) {
    const uint64_t i = n;
    const int type = i % 5 == 0 ? 7 : 1;
    std::vector<uint8_t> au = TaggedAu(type, 300 + (i * 997) % 3000, 0);
    PutIndex(&au, i);
    mux.PutVideoEsPacket(au.data(), static_cast<uint32_t>(au.size()), i * 3600);
  });
  LoopThread audio([&](uint32_t n) {
    const uint64_t i = n;
    std::vector<uint8_t> f = TaggedAdts(150 + (i * 31) % 250, 0);
    PutIndex(&f, i);
    mux.PutAudioEsPacket(i * 2090, f.data(), static_cast<uint32_t>(f.size()));
  });
  // Each file gets a few hundred packets of both streams before the switch.
  auto waitForPackets = [&] {
    for (int spin = 0; spin < 10000000 && mux.GetPacketCount() < 300; ++spin) {
      std::this_thread::yield();
    }
  };
  for (int n = 1; n < kFiles; ++n) {
    waitForPackets();
    if (n % 2 == 0) mux.Close();
    files.push_back(dir.file("rec_" + std::to_string(n) + ".ts"));
    ASSERT_EQ(1, mux.Open(files.back().c_str()));
  }
  waitForPackets();
  video.Stop();
  audio.Stop();
  mux.Close();

  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const TsParse ts = TsParseBytes(ZQTestDir::read(f));
    for (const std::string& e : ts.errors) ADD_FAILURE() << e;
    const auto v = ts.PesOf(0x0100);
    ASSERT_FALSE(v.empty());
    for (uint16_t pid : {0x0000, 0x0FFF, 0x0100, 0x0101}) {
      const auto packets = ts.PacketsOf(pid);
      if (!packets.empty()) {
        EXPECT_EQ(0, packets.front()->cc) << "PID " << pid;
      }
    }
    EXPECT_GE(ts.patCount, 1);
    // Unit i ends in its index and is stamped 3600 i, frame j likewise at
    // 2090 j; the base is the time of the file's first (SPS-led) unit.
    EXPECT_EQ(0u, v.front()->pts);
    const uint64_t firstUnit = IndexOf(v.front()->payload);
    EXPECT_EQ(0u, firstUnit % 5);
    const uint64_t base = firstUnit * 3600;
    for (const TsPesView* pes : v) EXPECT_EQ(firstUnit + pes->pts / 3600, IndexOf(pes->payload));
    for (const TsPesView* pes : ts.PesOf(0x0101)) {
      EXPECT_EQ(0u, (base + pes->pts) % 2090);
      EXPECT_EQ((base + pes->pts) / 2090, IndexOf(pes->payload));
    }
  }
}

}  // namespace
