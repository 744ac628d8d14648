/*
 * Exercises CX264_Decoder on streams that CX264_Encoder makes from moving colour bars, one access
 * unit per picture. The decoder writes a picture only when the next unit arrives, so DecodeAll and
 * several tests feed a trailing access-unit delimiter to release the last picture. The tests cover
 * output sizes, refused inputs and buffers, packed RGB output, release of codecs on destruction
 * and reopening, and the row flip and lock callback. When the ffmpeg tool is installed, the output
 * is also compared byte for byte with its decode of the same stream.
 */
#include "engine/video/ZQX264_Decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/MediaTools_test_helper.h"
#include "engine/video/ZQH264Stream_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "base/ZQTestDir_test_helper.h"
#include "base/ZQThread.h"
#include "engine/video/ZQX264_Encoder.h"

namespace {

// An access-unit delimiter: lets the parser close the picture before it.
const Bytes kAud = {0, 0, 0, 1, 0x09, 0xF0};

// Encodes `frames` colour-bar pictures with our encoder, one access unit each.
std::vector<Bytes> EncodeBars(int w, int h, int frames, int quality = 2) {
  CX264_Encoder enc;
  ManualClock clock;
  // The clock advances 40 ms per picture, matching the 25 fps given to Open, so timestamps do not
  // depend on real time.
  enc.SetTickSource(ManualClock::Tick, &clock);
  ExternParams params;
  FillExternParams(&params, kX264Presets, quality);
  EXPECT_TRUE(enc.Open(&params, w, h, 25, 2048, 5));
  // Three bytes per pixel leaves ample room for one access unit, and sizes receives the length of
  // each unit.
  Bytes out(static_cast<size_t>(w) * h * 3);
  std::vector<uint32_t> sizes(kX264MaxNals);
  std::vector<Bytes> aus;
  for (int i = 0; i < frames; ++i) {
    const Bytes pic = ColourBarsI420(w, h, i);
    const int n = enc.Encode(pic.data(), out.data(), sizes.data(), nullptr, nullptr);
    EXPECT_GT(n, 0);
    aus.emplace_back(out.begin(), out.begin() + n);
    clock.now += 40;
  }
  enc.Close();
  return aus;
}

class Decoder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dec.Open()); }
  void TearDown() override { dec.Close(); }

  // Feeds every access unit, then a delimiter; returns the pictures written.
  std::vector<Bytes> DecodeAll(const std::vector<Bytes>& aus, int capacity = kX264DecoderOutBytes) {
    std::vector<Bytes> pictures;
    // The 64 extra bytes lie beyond the capacity the decoder is told about.
    Bytes out(static_cast<size_t>(capacity) + 64, 0);
    // The extra pass at i == aus.size() feeds kAud, which releases the last picture.
    for (size_t i = 0; i <= aus.size(); ++i) {
      const Bytes& in = i < aus.size() ? aus[i] : kAud;
      int w = 0, h = 0;
      const int n =
          dec.Decode(in.data(), static_cast<int>(in.size()), out.data(), &w, &h, capacity);
      if (n > 0) pictures.emplace_back(out.begin(), out.begin() + n);
    }
    return pictures;
  }

  CX264_Decoder dec;
};

TEST_F(Decoder, AFreshDecoderThatDecodesNothingReportsTheInitialSize) {
  const Bytes in = {0, 0, 1, 0x09, 0xF0, 0x00};
  Bytes out(16);
  int w = 0, h = 0;
  // A lone delimiter yields no picture, and the reported size is the 1920x1080 a fresh decoder
  // starts with.
  EXPECT_EQ(0, dec.Decode(in.data(), static_cast<int>(in.size()), out.data(), &w, &h));
  EXPECT_EQ(1920, w);
  EXPECT_EQ(1080, h);
}

TEST_F(Decoder, A1280x720StreamGivesOneI420PictureOf1382400BytesPerAccessUnit) {
  const std::vector<Bytes> aus = EncodeBars(1280, 720, 4);
  const std::vector<Bytes> pictures = DecodeAll(aus);
  ASSERT_EQ(aus.size(), pictures.size());
  // Each picture is 1280 * 720 * 3 / 2 = 1382400 bytes of I420.
  for (const Bytes& p : pictures) EXPECT_EQ(1382400u, p.size());
  int w = 0, h = 0;
  Bytes out(kX264DecoderOutBytes);
  // After the stream, the reported size has become that of the decoded pictures.
  dec.Decode(kAud.data(), static_cast<int>(kAud.size()), out.data(), &w, &h);
  EXPECT_EQ(1280, w);
  EXPECT_EQ(720, h);
}

TEST_F(Decoder, RefusesInputsTooShortTooLargeOrWithoutStartCode) {
  LogCapture log;
  Bytes out(64);
  int w = -1, h = -1;
  const Bytes five = {0, 0, 0, 1, 0x65};
  // Five bytes are too few to parse; six, as at the end of this test, are accepted.
  EXPECT_EQ(0, dec.Decode(five.data(), 5, out.data(), &w, &h));
  const Bytes badHead = {0, 0, 2, 0x65, 0x88, 0x84, 0x00};
  EXPECT_EQ(0, dec.Decode(badHead.data(), static_cast<int>(badHead.size()), out.data(), &w, &h));
  // This input is one byte over kX264DecoderWorkBytes and is logged as 2097153.
  Bytes huge(kX264DecoderWorkBytes + 1, 0);
  huge[2] = 1;
  EXPECT_EQ(0, dec.Decode(huge.data(), static_cast<int>(huge.size()), out.data(), &w, &h));
  EXPECT_EQ(-1, w);  // refusals report no size
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Invalid NALU with too short Head!!!"));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Invalid NALU Head!!!"));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Invalid NALU with too large size:2097153!"));
  // Six bytes behind 00 00 01 are parsed.
  const Bytes six = {0, 0, 1, 0x09, 0xF0, 0x00};
  EXPECT_EQ(0, dec.Decode(six.data(), 6, out.data(), &w, &h));
  EXPECT_EQ(1920, w);
}

TEST_F(Decoder, AnInputOfExactlyTheLimitIsParsedWithItsPaddingInPlace) {
  // A real picture, then filler up to exactly 2 MiB: the parser reads up to
  // the padding behind the copy.
  const std::vector<Bytes> aus = EncodeBars(320, 240, 1);
  // The filler unit ends the picture's data before the 0xFF padding, and big ends up exactly at
  // the limit.
  Bytes big(aus[0]);
  const Bytes filler = {0, 0, 0, 1, 0x0C};
  big.insert(big.end(), filler.begin(), filler.end());
  big.resize(kX264DecoderWorkBytes, 0xFF);
  Bytes out(kX264DecoderOutBytes);
  int w = 0, h = 0;
  EXPECT_EQ(0, dec.Decode(big.data(), static_cast<int>(big.size()), out.data(), &w, &h));
  // The first call only holds the picture; the delimiter releases it as 115200 bytes.
  EXPECT_EQ(320 * 240 * 3 / 2,
            dec.Decode(kAud.data(), static_cast<int>(kAud.size()), out.data(), &w, &h));
}

TEST_F(Decoder, APictureLargerThanTheCallersBufferIsRefusedAndNothingWritten) {
  LogCapture log;
  const std::vector<Bytes> aus = EncodeBars(320, 240, 2);
  // This is one byte short of the 115200 bytes a 320x240 picture needs.
  const int capacity = 320 * 240 * 3 / 2 - 1;
  Bytes out(static_cast<size_t>(capacity) + 32, 0x5A);
  int w = 0, h = 0;
  for (const Bytes& au : aus) {
    EXPECT_EQ(0, dec.Decode(au.data(), static_cast<int>(au.size()), out.data(), &w, &h, capacity));
  }
  // Every byte, including the 32 past the capacity, still holds 0x5A, so the refusal wrote
  // nothing.
  for (uint8_t b : out) ASSERT_EQ(0x5A, b);
  EXPECT_EQ(
      1, log.WaitFor(
             "[LOG_ERROR] Decoded picture 320x240 needs 115200 bytes, the buffer holds 115199!"));
}

TEST_F(Decoder, PackedRgbSelectorsConvertThePicture) {
  const int w = 320, h = 240;
  const std::vector<Bytes> aus = EncodeBars(w, h, 1, 5);
  const Bytes bars = ColourBarsBgr24(w, h);
  // Each row gives where blue, green and red sit in one output pixel. The RGB selectors put red
  // first and the BGR selectors put blue first.
  const struct {
    int selector;
    int bpp;
    int b, g, r;  // byte offsets of blue, green and red in a pixel
  } rows[] = {{kDecodeOutRgba, 4, 2, 1, 0},
              {kDecodeOutBgra, 4, 0, 1, 2},
              {kDecodeOutRgb24, 3, 2, 1, 0},
              {kDecodeOutBgr24, 3, 0, 1, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    CX264_Decoder d;
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(d.SetOutputSelector(row.selector));
    // Four bytes per pixel fits every selector.
    Bytes out(static_cast<size_t>(w) * h * 4);
    int ow = 0, oh = 0;
    d.Decode(aus[0].data(), static_cast<int>(aus[0].size()), out.data(), &ow, &oh);
    // The first call holds the picture, and the delimiter releases w * h * bpp bytes, for example
    // 320 * 240 * 4 = 307200 for RGBA.
    ASSERT_EQ(w * h * row.bpp, d.Decode(kAud.data(), 6, out.data(), &ow, &oh));
    // The middle of each bar, away from the moving square, within 12 levels.
    for (int bar = 0; bar < 7; ++bar) {
      // For width 320, bar 0's centre is at x = 22 and bar 6's at x = 297. Row y = 60 lies above
      // the moving square, which starts at row 120.
      const int x = (2 * bar + 1) * w / 14;
      const int y = h / 4;
      const uint8_t* px = &out[(static_cast<size_t>(y) * w + x) * row.bpp];
      const uint8_t* want = &bars[(static_cast<size_t>(y) * w + x) * 3];
      EXPECT_NEAR(want[0], px[row.b], 12) << "bar " << bar;
      EXPECT_NEAR(want[1], px[row.g], 12) << "bar " << bar;
      EXPECT_NEAR(want[2], px[row.r], 12) << "bar " << bar;
    }
    d.Close();
  }
  // An unknown selector is refused and leaves the output at I420.
  EXPECT_FALSE(dec.SetOutputSelector(5));
  EXPECT_EQ(kDecodeOutI420, dec.OutputSelector());
}

TEST_F(Decoder, DecodeSafeGivesTheResultOfDecode) {
  const std::vector<Bytes> aus = EncodeBars(160, 120, 2);
  Bytes out(kX264DecoderOutBytes);
  int w = 0, h = 0;
  // As with Decode, the first unit gives 0 and the second releases the first picture.
  EXPECT_EQ(0, dec.DecodeSafe(aus[0].data(), static_cast<int>(aus[0].size()), out.data(), &w, &h));
  EXPECT_EQ(160 * 120 * 3 / 2,
            dec.DecodeSafe(aus[1].data(), static_cast<int>(aus[1].size()), out.data(), &w, &h));
}

TEST(DecoderLifetime, ADecoderDestroyedWhileOpenReleasesItsCodec) {
  // The leak checker of the address-sanitizer build sees a codec left open.
  const std::vector<Bytes> aus = EncodeBars(160, 120, 2);
  // The decoder is deleted after decoding without Close, so its destructor must free the codec.
  auto* dec = new CX264_Decoder();
  ASSERT_TRUE(dec->Open());
  Bytes out(kX264DecoderOutBytes);
  int w = 0, h = 0;
  for (const Bytes& au : aus)
    dec->Decode(au.data(), static_cast<int>(au.size()), out.data(), &w, &h);
  delete dec;
}

TEST(DecoderLifetime, OpeningAnOpenDecoderAgainReleasesTheEarlierCodec) {
  // The leak checker of the address-sanitizer build sees the first codec,
  // frame and parser if the second open drops them.
  const std::vector<Bytes> aus = EncodeBars(160, 120, 2);
  CX264_Decoder dec;
  ASSERT_TRUE(dec.Open());
  ASSERT_TRUE(dec.SetOutputSelector(kDecodeOutRgb24));
  Bytes out(kX264DecoderOutBytes);
  int w = 0, h = 0;
  dec.Decode(aus[0].data(), static_cast<int>(aus[0].size()), out.data(), &w, &h);
  ASSERT_TRUE(dec.Open());
  // Reopening resets the selector to I420.
  EXPECT_EQ(kDecodeOutI420, dec.OutputSelector());
  // The new codec starts afresh: the first access unit decodes again.
  dec.Decode(aus[0].data(), static_cast<int>(aus[0].size()), out.data(), &w, &h);
  EXPECT_EQ(160 * 120 * 3 / 2,
            dec.Decode(aus[1].data(), static_cast<int>(aus[1].size()), out.data(), &w, &h));
  dec.Close();
}

TEST(DecoderFlip, FlipVertical24ReversesPaddedRows) {
  const int w = 5, h = 3;  // rows of 15 bytes padded to 16
  Bytes pic(16 * h);
  for (int row = 0; row < h; ++row) {
    for (int i = 0; i < 16; ++i)
      pic[static_cast<size_t>(row * 16 + i)] = static_cast<uint8_t>(row * 100 + i);
  }
  Bytes flipped = pic;
  // FlipVertical24 steps by the padded stride, so padding bytes move with their row; row 0 of the
  // result holds the bytes of row 2.
  CX264_Decoder::FlipVertical24(flipped.data(), w, h);
  for (int row = 0; row < h; ++row) {
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(pic[static_cast<size_t>((h - 1 - row) * 16 + i)],
                flipped[static_cast<size_t>(row * 16 + i)]);
    }
  }
}

TEST(DecoderLockManager, CreatesLocksTakesThemAndDestroysThem) {
  void* slot = nullptr;
  // Create stores a new lock in the slot, and obtain and release return 0. An unknown operation
  // such as 4 returns 1, and destroy clears the slot.
  ASSERT_EQ(0, LockManagerCallback(&slot, kLockCreate));
  ASSERT_NE(nullptr, slot);
  EXPECT_EQ(0, LockManagerCallback(&slot, kLockObtain));
  EXPECT_EQ(0, LockManagerCallback(&slot, kLockRelease));
  EXPECT_EQ(1, LockManagerCallback(&slot, 4));
  EXPECT_EQ(0, LockManagerCallback(&slot, kLockDestroy));
  EXPECT_EQ(nullptr, slot);
  // A null lock is taken and released as nothing.
  EXPECT_EQ(0, LockManagerCallback(&slot, kLockObtain));
  EXPECT_EQ(0, LockManagerCallback(&slot, kLockRelease));
  // Create with no slot to fill returns 1.
  EXPECT_EQ(1, LockManagerCallback(nullptr, kLockCreate));
}

// ---- Compared with FFmpeg's own decode ----

class DecoderOutside : public Decoder {
 protected:
  void SetUp() override {
    // The skip happens before the decoder is opened, so a skipped test opens nothing.
    if (!MediaToolAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed: no reference decode";
    Decoder::SetUp();
  }
  ZQTestDir dir;
};

TEST_F(DecoderOutside, OutputEqualsFfmpegsDecodeOfTheSameStream) {
  const int w = 640, h = 360;
  const std::vector<Bytes> aus = EncodeBars(w, h, 30, 5);
  const std::string path = dir.file("bars.h264");
  FILE* f = fopen(path.c_str(), "wb");
  for (const Bytes& au : aus) fwrite(au.data(), 1, au.size(), f);
  fclose(f);

  const std::vector<Bytes> pictures = DecodeAll(aus);
  ASSERT_EQ(aus.size(), pictures.size());
  Bytes ours;
  for (const Bytes& p : pictures) ours.insert(ours.end(), p.begin(), p.end());
  const std::string oursPath = dir.file("ours.yuv");
  ZQTestDir::write(oursPath, std::string(ours.begin(), ours.end()));

  int status = 0;
  std::string md5;
  // Both md5sum calls read standard input, so the two lines end in the same spaces and dash and
  // can be compared whole.
  status =
      RunMediaCommand("ffmpeg -v error -i '" + path +
                          "' -f rawvideo -pix_fmt yuv420p - | md5sum; md5sum < '" + oursPath + "'",
                      &md5);
  ASSERT_EQ(0, status);
  const size_t nl = md5.find('\n');
  ASSERT_NE(std::string::npos, nl);
  // The second line is taken up to, but not including, its final newline.
  EXPECT_EQ(md5.substr(0, nl), md5.substr(nl + 1, md5.size() - nl - 2)) << md5;
}

TEST_F(DecoderOutside, PicturesOtherThan8Bit420AreRefusedWithALine) {
  LogCapture log;
  const std::string path = dir.file("444.h264");
  // Builds a two-frame 4:4:4 stream from FFmpeg's test source with no B-frames.
  const int status = RunMediaCommand(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=5 -frames:v 2 -c:v libx264 -bf 0 "
      "-pix_fmt yuv444p -f h264 '" +
          path + "'",
      nullptr);
  ASSERT_EQ(0, status);
  const std::string stream = ZQTestDir::read(path);
  ASSERT_GT(stream.size(), 6u);
  const Bytes in(stream.begin(), stream.end());
  // The buffer is filled with 0x33 so that any write into the 64x48 area shows.
  Bytes out(kX264DecoderOutBytes, 0x33);
  int w = 0, h = 0;
  EXPECT_EQ(0, dec.Decode(in.data(), static_cast<int>(in.size()), out.data(), &w, &h));
  // The delimiter releases the first picture, but its format is refused, so neither call returns
  // bytes.
  EXPECT_EQ(0, dec.Decode(kAud.data(), 6, out.data(), &w, &h));
  for (size_t i = 0; i < 64 * 48 * 3; ++i) ASSERT_EQ(0x33, out[i]);
  EXPECT_GE(
      log.WaitFor("[LOG_ERROR] Decoded picture 64x48 has format:5, only 8-bit 4:2:0 is written!"),
      1);
}

}  // namespace
