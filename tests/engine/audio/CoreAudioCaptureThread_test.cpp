/*
 * Checks the pieces of the capture thread that can run without a device: the CQueueBuffer ring
 * against a bounded-deque model, MixPcm16's in-place mix, and Deliver, which writes packets into
 * the ring and passes at most one full chunk per call to CallBack_AudioCollect and on to a
 * ChunkRecorder. A last test lists devices next to a loaded null sink and is skipped when no sound
 * server answers.
 */
#include "engine/audio/CoreAudioCaptureThread.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Defined under GCC's address-sanitizer macro or Clang's __has_feature, so the refused-chunk test
// can run a leak check.
#define ZQ_TEST_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_TEST_HAS_LSAN 1
#endif
#endif
#ifdef ZQ_TEST_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "engine/audio/AudioCollect_test_helper.h"
#include "platform/NullSink_test_helper.h"

namespace {

// Each byte depends on its absolute stream position first + i, including its high bits through >>
// 8, so a dropped, repeated or reordered run fails the comparison.
std::vector<uint8_t> Counting(size_t n, uint32_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((first + i) * 7 + ((first + i) >> 8));
  return v;
}

// A seeded generator makes the 20000 steps repeatable. Half the steps write and half read. The
// model drops from the front whatever exceeds kCapacity, which is the ring's overwrite-oldest
// rule.
TEST(QueueBuffer, KeepsTheNewestBytesInOrderLikeABoundedDeque) {
  CQueueBuffer ring;
  std::deque<uint8_t> model;
  std::mt19937 rng(20240611);
  uint32_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    if (rng() % 2 == 0) {
      // Mostly small writes, now and then one that overflows or fills the whole ring.
      const int pick = static_cast<int>(rng() % 100);
      // 90% of writes are 1 to 3000 bytes, 8% are up to kCapacity, and 2% are exactly kCapacity.
      const int length = pick < 90 ? static_cast<int>(rng() % 3000) + 1
                                   : pick < 98 ? static_cast<int>(rng() % CQueueBuffer::kCapacity) + 1
                                               : CQueueBuffer::kCapacity;
      const auto bytes = Counting(static_cast<size_t>(length), next);
      next += static_cast<uint32_t>(length);
      ring.Write(bytes.data(), length);
      model.insert(model.end(), bytes.begin(), bytes.end());
      while (model.size() > CQueueBuffer::kCapacity) model.pop_front();
    } else {
      const int length = static_cast<int>(rng() % 5000);
      // The extra sentinel byte detects a Read that writes more than it returns.
      std::vector<uint8_t> out(static_cast<size_t>(length) + 1, 0xEE);
      const int taken = ring.Read(out.data(), length);
      // Read returns the smaller of the bytes asked for and the bytes held, including 0 when the
      // ring is empty.
      const int expected = std::min(length, static_cast<int>(model.size()));
      ASSERT_EQ(taken, expected);
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + taken, model.begin()));
      EXPECT_EQ(out[static_cast<size_t>(taken)], 0xEE) << "read past the length asked for";
      model.erase(model.begin(), model.begin() + taken);
    }
    ASSERT_EQ(ring.GetDataLen(), static_cast<int>(model.size()));
    ASSERT_EQ(ring.GetFreeLen(), CQueueBuffer::kCapacity - static_cast<int>(model.size()));
  }
}

TEST(QueueBuffer, WriteIntoAFullishRingDropsExactlyTheOldestOverflow) {
  CQueueBuffer ring;
  // 18000 + 5000 = 23000 bytes into a 20000-byte ring must drop exactly the first 3000 and keep
  // the rest in order.
  const auto first = Counting(18000, 0);
  ring.Write(first.data(), 18000);
  const auto second = Counting(5000, 18000);
  ring.Write(second.data(), 5000);
  EXPECT_EQ(ring.GetDataLen(), 20000);
  EXPECT_EQ(ring.GetFreeLen(), 0);
  std::vector<uint8_t> out(20000);
  ASSERT_EQ(ring.Read(out.data(), 20000), 20000);
  std::vector<uint8_t> expected(first.begin() + 3000, first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(out, expected);
  EXPECT_EQ(ring.GetDataLen(), 0);
  EXPECT_EQ(ring.GetFreeLen(), 20000);
}

// After 12000 bytes in and out, both pointers sit at 12000. Writing 12000 + 8000 wraps around onto
// the read pointer, and the ring must then report 20000 held, not empty.
TEST(QueueBuffer, PointersThatMeetAfterAWriteMeanFullAndAfterAReadMeanEmpty) {
  CQueueBuffer ring;
  const auto bytes = Counting(12000, 0);
  ring.Write(bytes.data(), 12000);
  std::vector<uint8_t> out(20000);
  ASSERT_EQ(ring.Read(out.data(), 12000), 12000);
  ring.Write(bytes.data(), 12000);
  ring.Write(bytes.data(), 8000);  // wraps and meets the read pointer
  EXPECT_EQ(ring.GetDataLen(), 20000);
  ASSERT_EQ(ring.Read(out.data(), 20000), 20000);
  EXPECT_EQ(ring.GetDataLen(), 0);
  EXPECT_EQ(ring.Read(out.data(), 1), 0);
}

TEST(QueueBuffer, WritingNothingLeavesAnEmptyRingEmpty) {
  CQueueBuffer ring;
  const uint8_t byte = 1;
  ring.Write(&byte, 0);
  EXPECT_EQ(ring.GetDataLen(), 0);
  EXPECT_EQ(ring.GetFreeLen(), CQueueBuffer::kCapacity);
}

struct MixRow {
  const char* name;
  std::vector<int16_t> a;
  std::vector<int16_t> b;
  bool resultIsB;
  std::vector<int16_t> result;
};

// The mix is written into the longer buffer, which is returned; on a tie, b is chosen. Samples are
// averaged with truncation: (100 + 1) / 2 = 50, (-101 + 1) / 2 = -50. Averaging 32767 with itself
// stays 32767 without wrapping. Past the shorter length, the longer buffer's samples stay as they
// were.
TEST(MixPcm16, MixesIntoTheLongerBufferAndKeepsItsTail) {
  const MixRow rows[] = {
      {"b longer", {100, -101}, {1, 1, 5}, true, {50, -50, 5}},
      {"a longer", {1, 1, 5}, {100, -101}, false, {50, -50, 5}},
      {"tie goes to b", {3, -3}, {0, 0}, true, {1, -1}},
      {"extremes do not overflow", {32767, -32768}, {32767, -32768}, true, {32767, -32768}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = row.a;
    auto b = row.b;
    int16_t* out = MixPcm16(a.data(), static_cast<int>(a.size()), static_cast<int>(b.size()), b.data());
    EXPECT_EQ(out, row.resultIsB ? b.data() : a.data());
    EXPECT_EQ(row.resultIsB ? b : a, row.result);
    EXPECT_EQ(row.resultIsB ? a : b, row.resultIsB ? row.a : row.b) << "the shorter buffer is left alone";
  }
}

class DeliverTest : public ::testing::Test {
 protected:
  // The parameters are 44100 Hz, 16 bits, 2 channels and 4096-byte chunks. The capture is given
  // the recorder as its user, with the two mode flags set to 0 and 1. Only the ring is created, so
  // Deliver runs on the test thread.
  DeliverTest() : params{44100, 16, 2, 4096}, capture(&params, &recorder, 0, 1) { capture.CreateRing(); }
  ~DeliverTest() override { capture.DeleteRing(); }

  AudioCaptureParams params;
  ChunkRecorder recorder;
  CCoreAudioCaptureThread capture;
};

// Ring fill per packet: 1764, then 3528, then 5292, which sends one chunk and leaves 1196; then
// 2960; then 4724, which sends a second chunk. That leaves 628 bytes.
TEST_F(DeliverTest, TenMillisecondPacketsGiveOneWholeChunkAtATimeInOrder) {
  constexpr int kPacket = 1764;  // 10 ms of 44100 Hz stereo
  std::vector<uint8_t> sent;
  std::vector<int> chunksAfter;
  for (int i = 0; i < 5; ++i) {
    const auto packet = Counting(kPacket, static_cast<uint32_t>(sent.size()));
    sent.insert(sent.end(), packet.begin(), packet.end());
    capture.Deliver(packet.data(), kPacket);
    chunksAfter.push_back(recorder.Chunks());
  }
  EXPECT_EQ(chunksAfter, (std::vector<int>{0, 0, 1, 1, 2}));
  EXPECT_EQ(capture.Ring()->GetDataLen(), 5 * kPacket - 2 * 4096);
  EXPECT_EQ(recorder.Lengths(), (std::vector<uint32_t>{4096, 4096}));
  EXPECT_EQ(recorder.Bytes(), std::vector<uint8_t>(sent.begin(), sent.begin() + 2 * 4096));
}

// 9000 bytes send one chunk and leave 4904. The empty call sends a second chunk and leaves 808,
// which the third call cannot make into a chunk.
TEST_F(DeliverTest, AtMostOneChunkLeavesPerCall) {
  const auto big = Counting(9000, 0);
  capture.Deliver(big.data(), 9000);
  EXPECT_EQ(recorder.Chunks(), 1);
  capture.Deliver(nullptr, 0);
  EXPECT_EQ(recorder.Chunks(), 2);
  capture.Deliver(nullptr, 0);
  EXPECT_EQ(recorder.Chunks(), 2);
  EXPECT_EQ(recorder.Bytes(), std::vector<uint8_t>(big.begin(), big.begin() + 8192));
}

// 12288 bytes arrive. The first chunk is taken from the ring and then thrown at, and the empty
// Deliver passes on bytes 4096 to 8191.
TEST_F(DeliverTest, ChunkRefusedByAThrowingCallbackIsFreedAndTheNextChunkFollows) {
  const auto bytes = Counting(3 * 4096, 0);
  recorder.ThrowOnNextChunk();
  EXPECT_THROW(capture.Deliver(bytes.data(), 3 * 4096), std::runtime_error);
  capture.Deliver(nullptr, 0);
  ASSERT_EQ(recorder.Chunks(), 1);
  EXPECT_EQ(recorder.Bytes(), std::vector<uint8_t>(bytes.begin() + 4096, bytes.begin() + 8192))
      << "only the refused chunk is lost";
#ifdef ZQ_TEST_HAS_LSAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the refused chunk's block was not freed";
#endif
}

// The loaded sink must appear among the playback devices with a non-empty value, while its monitor
// must not appear among the recording devices. The "stale" entry must be gone after enumeration.
TEST(CoreAudioCaptureDevice, ListsThePlaybackSinkAndNoMonitorAmongRecordingDevices) {
  if (!SoundServerReachable()) GTEST_SKIP() << kNoSoundServerMessage;
  NullSink sink(44100, "s16le", 2);
  ASSERT_TRUE(sink.Loaded());
  CoreAudioCaptureDevice devices;
  std::map<std::string, std::string> playback;
  std::map<std::string, std::string> recording = {{"stale", "entry"}};
  ASSERT_EQ(devices.EnumRenderDevices(playback), 0);
  ASSERT_EQ(devices.EnumCaptureDevices(recording), 0);
  EXPECT_EQ(playback.count(sink.Name()), 1u);
  EXPECT_FALSE(playback[sink.Name()].empty());
  EXPECT_EQ(recording.count(sink.Name() + ".monitor"), 0u);
  EXPECT_EQ(recording.count("stale"), 0u) << "the map is cleared first";
}

}  // namespace
