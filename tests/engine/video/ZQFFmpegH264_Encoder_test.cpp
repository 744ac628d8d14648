/*
 * Tests the FFmpeg H.264 encoder through the seam. Each variant, Quick Sync fed NV12 and NVENC fed
 * yuv420p, runs on libx264 with a manual clock, so timestamps and key-frame timing follow
 * clock.now as the test advances it. The SeamEncoder fixture opens the encoder, draws colour bars,
 * converts them with the engine's scaler when the variant wants NV12, wraps them as frames and
 * splits the returned access units into NAL types. The remaining tests inject exact packets
 * through the rawvideo encoder and rename the encoder to one FFmpeg lacks, so that probing and
 * opening fail.
 */
#include "engine/video/ZQFFmpegH264_Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

#include "engine/video/HwEncoderSeam_test_helper.h"
#include "engine/video/ZQH264Stream_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "engine/picture/ZQBmpZoom.h"
#include "engine/video/ZQNvi264_Encoder.h"
#include "engine/video/ZQQsv264_Encoder.h"
#include "engine/video/ZQX264_Decoder.h"

namespace {

// H.264 nal_unit_type values, compared with the types that ListNals reports.
constexpr int kNalSlice = 1;
constexpr int kNalIdr = 5;
constexpr int kNalSei = 6;
constexpr int kNalAud = 9;

// One parameter row per variant; the log line for FFmpeg's EINVAL differs between the two
// variants, so each row carries its own.
struct VariantRow {
  const char* name;
  const FFmpegH264Variant& (*hardware)();
  const char* const* presets;
  int pixelFormat;  // what the seam feeds: the hardware's own input format
  const char* encodeFailLine;  // for FFmpeg's EINVAL
};

// gtest prints a row by its name in failure messages.
void PrintTo(const VariantRow& row, std::ostream* os) { *os << row.name; }

const VariantRow kVariants[] = {
    {"QuickSyncOnNv12", QsvH264Variant, kQsvPresets, AV_PIX_FMT_NV12,
     "[LOG_ERROR] avcodec_encode_video2 failed, return:-22 Invalid argument!"},
    {"NvencOnYuv420p", NvencH264Variant, kNvencPresets, AV_PIX_FMT_YUV420P,
     "[LOG_ERROR] avcodec_encode_video2 failed:-22!!!"},
};

// One seam encoder of a variant on a simulated clock; pictures are made as
// I420 colour bars and converted to the encoder's input format by the
// engine's scaler.
class SeamEncoder : public ::testing::TestWithParam<VariantRow> {
 protected:
  // The tick source is set before any Open, so every timestamp and key-frame decision reads
  // `clock`.
  SeamEncoder() : enc(OnSoftwareEncoder(GetParam().hardware(), GetParam().pixelFormat)) {
    enc.SetTickSource(ManualClock::Tick, &clock);
  }
  // Tests may end with the encoder or scaler still open; both are closed here.
  ~SeamEncoder() override {
    enc.Close();
    zoom.Close();
  }

  // The output buffer holds w*h*3 bytes, 230400 for 320x240, which is more than any packet these
  // tests produce; `quality` selects the preset through FillExternParams.
  bool Open(int w, int h, int quality = 2, int fps = 25, int kbps = 1024) {
    FillExternParams(&params, GetParam().presets, quality);
    width = w;
    height = h;
    out.assign(static_cast<size_t>(w) * h * 3, 0);
    return enc.Open(&params, w, h, fps, kbps);
  }

  // Colour bars number `i` in the encoder's input format.
  Bytes Picture(int i) {
    const Bytes i420 = ColourBarsI420(width, height, i);
    const int fmt = GetParam().pixelFormat;
    if (fmt == AV_PIX_FMT_YUV420P) return i420;
    // The scaler is recreated for each picture; it converts I420 to the variant's format at the
    // same size.
    EXPECT_TRUE(zoom.Create(fmt, AV_PIX_FMT_YUV420P, width, height, width, height, false));
    // Alignment 1 gives the same packed layout that WrapPacked expects, for example 320*240*3/2 =
    // 115200 bytes for NV12.
    Bytes packed(static_cast<size_t>(
        av_image_get_buffer_size(static_cast<AVPixelFormat>(fmt), width, height, 1)));
    EXPECT_TRUE(zoom.Zoom(i420.data(), packed.data(), width, height, width, height));
    return packed;
  }

  // Encodes picture `i` and returns the access unit (empty when none).
  Bytes EncodeOne(int i, int capacity = -1, int64_t* pts = nullptr, int* pictType = nullptr) {
    Bytes pic = Picture(i);
    FramePtr frame = WrapPacked(pic, GetParam().pixelFormat, width, height);
    // A negative capacity stands for the whole output buffer.
    const int n = enc.Encode(frame.get(), out.data(),
                             capacity < 0 ? static_cast<int>(out.size()) : capacity, pts, nullptr);
    // The encoder marks the frame it was given, so pict_type is read after Encode.
    if (pictType != nullptr) *pictType = frame->pict_type;
    EXPECT_GE(n, 0);
    // A return of 0 means no access unit and gives an empty vector.
    return n > 0 ? Bytes(out.begin(), out.begin() + n) : Bytes();
  }

  static bool Has(const Bytes& au, int type) {
    for (const NalInfo& n : ListNals(au.data(), static_cast<int>(au.size()))) {
      if (n.type == type) return true;
    }
    return false;
  }

  CFFmpegH264Encoder enc;
  ManualClock clock;
  ExternParams params{};
  CZQBmpZoom zoom;
  int width = 0;
  int height = 0;
  Bytes out;
};

TEST_P(SeamEncoder, ReportsTheInputFormatItWasOpenedWith) {
  ASSERT_TRUE(Open(320, 240));
  int fmt = -2, w = 0, h = 0;
  ASSERT_TRUE(enc.GetInputFormat(&fmt, &w, &h));
  EXPECT_EQ(GetParam().pixelFormat, fmt);
  EXPECT_EQ(320, w);
  EXPECT_EQ(240, h);
}

// Expected GOP is fps*3 clamped to [4, 200]: 25 gives 75, 100 gives 300 and is clamped to 200, 1
// gives 3 and is raised to 4, 67 gives 201 and is clamped to 200.
TEST_P(SeamEncoder, GopIsFrameRateTimesThreeSecondsBetween4And200) {
  const struct {
    int fps;
    int gop;
  } rows[] = {{25, 75}, {100, 200}, {30, 90}, {1, 4}, {67, 200}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fps);
    ASSERT_TRUE(Open(160, 120, 2, row.fps, 800));
    CFFmpegH264Encoder::CodecSettings s{};
    ASSERT_TRUE(enc.GetCodecSettings(&s));
    EXPECT_EQ(row.gop, s.gopSize);
    EXPECT_EQ(0, s.maxBFrames);
    EXPECT_EQ(1, s.timeBaseNum);
    EXPECT_EQ(row.fps, s.timeBaseDen);
    // 800 kbps shows up as 800000 bits per second.
    EXPECT_EQ(800000, s.bitRate);
    // Only variants flagged zeroMaxRate are expected to clear the maximum rate.
    if (GetParam().hardware().zeroMaxRate) {
      EXPECT_EQ(0, s.maxRate);
    }
    enc.Close();
  }
}

TEST_P(SeamEncoder, AFrameOfAnotherSizeOrFormatIsRefusedWithoutTouchingTheEncoder) {
  LogCapture log;
  ASSERT_TRUE(Open(320, 240));
  const int fmt = GetParam().pixelFormat;
  // The wrong format is chosen so that it differs from the variant's own.
  const int other = (fmt == AV_PIX_FMT_NV12) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
  const struct {
    const char* name;
    int w;
    int h;
    int fmt;
  } rows[] = {{"wider", 322, 240, fmt}, {"taller", 320, 242, fmt}, {"other format", 320, 240, other}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // w*h*2 bytes cover the planes of either format at the wrong size.
    Bytes pic(static_cast<size_t>(row.w) * row.h * 2, 0x80);
    FramePtr frame = WrapPacked(pic, row.fmt, row.w, row.h);
    EXPECT_EQ(-1, enc.Encode(frame.get(), out.data(), static_cast<int>(out.size()), nullptr,
                             nullptr));
    const std::string line = "[LOG_ERROR] Input format " + std::to_string(row.w) + "x" +
                             std::to_string(row.h) + "-" + std::to_string(row.fmt) +
                             " is invalid(request: 320x240-" + std::to_string(fmt) + ")!";
    EXPECT_EQ(1, log.WaitFor(line)) << line;
    // The clock runs 1500 ms across the three refusals, yet the first frame that is accepted must
    // still get pts 0 and an IDR.
    clock.now += 500;
  }
  // The refused frames started no timestamps and took no key frame.
  int64_t pts = -1;
  const Bytes au = EncodeOne(0, -1, &pts);
  EXPECT_EQ(0, pts);
  EXPECT_TRUE(Has(au, kNalIdr));
}

TEST_P(SeamEncoder, NullArgumentsAndAClosedEncoderAreRefused) {
  LogCapture log;
  ASSERT_TRUE(Open(160, 120));
  Bytes pic = Picture(0);
  FramePtr frame = WrapPacked(pic, GetParam().pixelFormat, 160, 120);
  EXPECT_EQ(-1, enc.Encode(nullptr, out.data(), 100, nullptr, nullptr));
  // The two log substrings are the two halves of one line that names both null checks.
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] (ptEncFrame == 0) || (pRetData == "));
  EXPECT_EQ(-1, enc.Encode(frame.get(), nullptr, 100, nullptr, nullptr));
  EXPECT_EQ(1, log.WaitFor(") || (pRetData == 0)"));
  enc.Close();
  EXPECT_FALSE(enc.IsOpen());
  EXPECT_EQ(-1, enc.Encode(frame.get(), out.data(), static_cast<int>(out.size()), nullptr,
                           nullptr));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Already closed then call encode!"));
  int fmt = 0;
  EXPECT_FALSE(enc.GetInputFormat(&fmt, nullptr, nullptr));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Already closed then call GetInputFormat!"));
}

TEST_P(SeamEncoder, OpenIsRefusedWhileOpenAndWithoutParameters) {
  LogCapture log;
  EXPECT_FALSE(enc.Open(nullptr, 160, 120, 25, 512));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] pExternParams is invalid NULL!"));
  ASSERT_TRUE(Open(160, 120));
  EXPECT_FALSE(enc.Open(&params, 160, 120, 25, 512));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Already opened then call open, should closed first!"));
  EXPECT_TRUE(enc.IsOpen());
}

// A buffer of exactly the packet's size is refused, so the output capacity must exceed the packet
// size.
TEST_P(SeamEncoder, APacketOfExactlyTheCapacityIsRefusedAndOneByteMoreIsTaken) {
  // The same pictures on the same clock give the same packets, so a first
  // encoder measures the packet and two more meet the boundary.
  ASSERT_TRUE(Open(320, 240));
  ASSERT_FALSE(EncodeOne(0).empty());
  const int packet = enc.LastPacketBytes();
  ASSERT_GT(packet, 0);
  enc.Close();

  LogCapture log;
  ASSERT_TRUE(Open(320, 240));
  std::fill(out.begin(), out.end(), 0xAB);
  Bytes pic = Picture(0);
  FramePtr frame = WrapPacked(pic, GetParam().pixelFormat, width, height);
  // The capacity equals the packet measured by the first encoder, so this encode hits the
  // boundary.
  EXPECT_EQ(-1, enc.Encode(frame.get(), out.data(), packet, nullptr, nullptr));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Output stream buf is too small:" + std::to_string(packet) +
                           " (" + std::to_string(packet) + ")!"));
  // A refused packet leaves every byte of the output as it was.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(0xAB, out[i]) << i;
  // The picture after the dropped one is a key frame: later pictures must not
  // refer to one the peer never got.
  clock.now += 40;
  int type = -1;
  EXPECT_TRUE(Has(EncodeOne(1, -1, nullptr, &type), kNalIdr));
  EXPECT_EQ(AV_PICTURE_TYPE_I, type);
  enc.Close();

  ASSERT_TRUE(Open(320, 240));
  // One byte more is accepted; the access unit can be shorter than the raw packet because SEI and
  // delimiters are filtered out.
  const int n = enc.Encode(WrapPacked(pic, GetParam().pixelFormat, width, height).get(),
                           out.data(), packet + 1, nullptr, nullptr);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, packet);
}

TEST_P(SeamEncoder, SeiAndDelimitersAreFilteredOutOfTheAccessUnit) {
  ASSERT_TRUE(Open(320, 240));
  const Bytes au = EncodeOne(0);
  ASSERT_FALSE(au.empty());
  // x264 writes its version SEI into the first packet.
  EXPECT_LT(static_cast<int>(au.size()), enc.LastPacketBytes());
  // After filtering, SPS and PPS lead the unit and at least one further NAL follows.
  std::vector<int> types;
  for (const NalInfo& n : ListNals(au.data(), static_cast<int>(au.size()))) types.push_back(n.type);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(7, types[0]);  // SPS
  EXPECT_EQ(8, types[1]);  // PPS
  for (int t : types) {
    EXPECT_NE(kNalSei, t);
    EXPECT_NE(kNalAud, t);
  }
}

TEST_P(SeamEncoder, FirstFrameThenEveryThreeSecondsAndOnRequestAreKeyFrames) {
  // 100 ms per picture at a nominal 25 fps: the clock decides, not the
  // encoder's own interval of 75 pictures.
  ASSERT_TRUE(Open(320, 240));
  std::vector<int> idr;
  std::vector<int> marked;
  for (int i = 0; i < 75; ++i) {
    // Requesting a key frame before picture 10 marks picture 10, and the three-second period
    // counts again from there.
    if (i == 10) {
      EXPECT_TRUE(enc.ForceIdr());
    }
    int type = -1;
    const Bytes au = EncodeOne(i, -1, nullptr, &type);
    ASSERT_FALSE(au.empty()) << i;
    if (Has(au, kNalIdr)) idr.push_back(i);
    // Frames that are not key frames keep AV_PICTURE_TYPE_NONE and carry an ordinary slice.
    if (type == AV_PICTURE_TYPE_I) {
      marked.push_back(i);
    } else {
      EXPECT_EQ(AV_PICTURE_TYPE_NONE, type) << i;
      EXPECT_TRUE(Has(au, kNalSlice)) << i;
    }
    clock.now += 100;
  }
  // 0; 10 on request; 40 (3000 ms after it); 70.
  EXPECT_EQ((std::vector<int>{0, 10, 40, 70}), marked);
  // IDR NAL units appear in exactly the frames the encoder marked as I.
  EXPECT_EQ(marked, idr);
}

TEST_P(SeamEncoder, KeyPeriodIsMeasuredAcrossTheWrapOfTheTick) {
  // Picture 3 is stamped 0xFFFFFFFF-1500+3000, which wraps to 1499; the expected mark there holds
  // only if 1499 minus the first tick is taken modulo 2^32, giving 3000 ms.
  clock.now = 0xFFFFFFFFu - 1500;
  ASSERT_TRUE(Open(160, 120));
  std::vector<int> marked;
  for (int i = 0; i < 8; ++i) {
    int type = -1;
    EncodeOne(i, -1, nullptr, &type);
    if (type == AV_PICTURE_TYPE_I) marked.push_back(i);
    clock.now += 1000;
  }
  EXPECT_EQ((std::vector<int>{0, 3, 6}), marked);
}

TEST_P(SeamEncoder, TimestampsCountMillisecondsFromTheFirstFrame) {
  const struct {
    const char* name;
    uint32_t start;
  } starts[] = {{"mid-run", 987654}, {"at tick 0", 0}, {"across the wrap", 0xFFFFFFFFu - 50}};
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    clock.now = start.start;
    ASSERT_TRUE(Open(160, 120));
    for (int i = 0; i < 4; ++i) {
      Bytes pic = Picture(i);
      FramePtr frame = WrapPacked(pic, GetParam().pixelFormat, width, height);
      int64_t pts = -1, dts = -1;
      ASSERT_GE(enc.Encode(frame.get(), out.data(), static_cast<int>(out.size()), &pts, &dts), 0);
      EXPECT_EQ(i * 40, pts);
      EXPECT_EQ(i * 40, dts);
      // The pts is also written into the frame that was passed in.
      EXPECT_EQ(i * 40, frame->pts);
      clock.now += 40;
    }
    // After four frames the clock stands 160 ms past the first, and GetPts reports that.
    EXPECT_EQ(160, enc.GetPts());
    // After the reset the next frame restarts at pts 0 and is a key frame, even 1000 ms later.
    enc.ResetTimestamps();
    clock.now += 1000;
    int64_t pts = -1;
    int type = -1;
    EncodeOne(9, -1, &pts, &type);
    EXPECT_EQ(0, pts);
    EXPECT_EQ(AV_PICTURE_TYPE_I, type);
    enc.Close();
  }
}

TEST_P(SeamEncoder, AFailedEncodeReturnsFFmpegsResultWithTheVariantsLine) {
  LogCapture log;
  ASSERT_TRUE(Open(160, 120));
  // The right size and format without picture memory: FFmpeg refuses it.
  FramePtr empty(av_frame_alloc());
  ASSERT_TRUE(empty);
  empty->width = 160;
  empty->height = 120;
  empty->format = GetParam().pixelFormat;
  // FFmpeg's negative error code is passed back unchanged.
  EXPECT_EQ(AVERROR(EINVAL),
            enc.Encode(empty.get(), out.data(), static_cast<int>(out.size()), nullptr, nullptr));
  EXPECT_EQ(1, log.WaitFor(GetParam().encodeFailLine)) << GetParam().encodeFailLine;
  // Nothing is retried and the encoder goes on with the next picture.
  clock.now += 40;
  // The failed frame does not close the encoder and is not retried.
  EXPECT_FALSE(EncodeOne(1).empty());
  EXPECT_TRUE(enc.IsOpen());
}

TEST_P(SeamEncoder, TheStreamDecodesToTheEncodedSizeAndPicture) {
  const int w = 352, h = 288, frames = 10;
  // Quality 5 at 2048 kbps.
  ASSERT_TRUE(Open(w, h, 5, 25, 2048));
  CX264_Decoder dec;
  ASSERT_TRUE(dec.Open());
  Bytes picture(kX264DecoderOutBytes);
  std::vector<Bytes> decoded;
  for (int i = 0; i < frames; ++i) {
    const Bytes au = EncodeOne(i);
    ASSERT_FALSE(au.empty()) << i;
    int dw = 0, dh = 0;
    // The decoder may hold a picture back, so some units give no output yet.
    const int n = dec.Decode(au.data(), static_cast<int>(au.size()), picture.data(), &dw, &dh);
    if (n > 0) {
      EXPECT_EQ(w, dw);
      EXPECT_EQ(h, dh);
      // Decoded output is I420: w*h*3/2 = 152064 bytes for 352x288.
      EXPECT_EQ(w * h * 3 / 2, n);
      decoded.emplace_back(picture.begin(), picture.begin() + n);
    }
    clock.now += 40;
  }
  // A lone access unit delimiter after the last unit pushes the decoder to give out its held
  // picture, so all ten are counted.
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  int dw = 0, dh = 0;
  const int n = dec.Decode(aud.data(), static_cast<int>(aud.size()), picture.data(), &dw, &dh);
  if (n > 0) decoded.emplace_back(picture.begin(), picture.begin() + n);
  dec.Close();
  ASSERT_EQ(static_cast<size_t>(frames), decoded.size());
  for (int i = 0; i < frames; ++i) {
    // Each decoded picture must stay above 30 dB PSNR against the bars it was made from.
    EXPECT_GT(PsnrI420(ColourBarsI420(w, h, i), decoded[static_cast<size_t>(i)], w, h), 30.0)
        << "picture " << i;
  }
}

TEST_P(SeamEncoder, ControlReopensWithNewValuesAndTheStoredParameters) {
  LogCapture log;
  ASSERT_TRUE(Open(320, 240, 6));
  EncodeOne(0);
  // Control reopens at 30 fps, 2048 kbps and 640x480.
  ASSERT_TRUE(enc.Control(30, 2048, 2, 640, 480));
  CFFmpegH264Encoder::CodecSettings s{};
  ASSERT_TRUE(enc.GetCodecSettings(&s));
  EXPECT_EQ(60, s.gopSize);
  EXPECT_EQ(640, s.width);
  EXPECT_EQ(480, s.height);
  EXPECT_EQ(2048000, s.bitRate);
  EXPECT_EQ(30, s.timeBaseDen);
  // The preset chosen at Open (quality 6) and the high profile are kept in the stored parameters
  // across the reopen.
  EXPECT_STREQ(GetParam().presets[6], enc.StoredParams().szPreset);
  EXPECT_EQ(1, enc.StoredParams().nHighProfile);
  int fmt = 0, w = 0, h = 0;
  ASSERT_TRUE(enc.GetInputFormat(&fmt, &w, &h));
  EXPECT_EQ(640, w);
  EXPECT_EQ(480, h);
  // The fixture's own Open was not called, so its size and buffer are updated by hand for the new
  // pictures.
  width = 640;
  height = 480;
  out.assign(640 * 480 * 3, 0);
  int type = -1;
  // The first frame after the reopen is an IDR.
  EXPECT_TRUE(Has(EncodeOne(1, -1, nullptr, &type), kNalIdr));
  EXPECT_EQ(AV_PICTURE_TYPE_I, type);
  enc.Close();
  EXPECT_FALSE(enc.Control(30, 2048, 2, 640, 480));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Already closed then call Control!"));
}

TEST_P(SeamEncoder, AnEncoderDestroyedWhileOpenReleasesItsCodec) {
  // The leak checker of the address-sanitizer build sees a context left open.
  auto* other = new CFFmpegH264Encoder(OnSoftwareEncoder(GetParam().hardware(), -1));
  ExternParams p;
  FillExternParams(&p, GetParam().presets, 5);
  ASSERT_TRUE(other->Open(&p, 160, 120, 25, 512));
  Bytes pic = ColourBarsI420(160, 120, 0);
  FramePtr frame = WrapPacked(pic, AV_PIX_FMT_YUV420P, 160, 120);
  Bytes au(160 * 120 * 3);
  EXPECT_GT(other->Encode(frame.get(), au.data(), static_cast<int>(au.size()), nullptr, nullptr),
            0);
  delete other;
}

TEST_P(SeamEncoder, TheProbeOpensAndClosesTheEncoderWithoutLeavingAnythingOpen) {
  const int before = OpenFdCount();
  // Three probes in a row must leave the count of open descriptors unchanged.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(CFFmpegH264Encoder::Probe(enc.Variant()));
  EXPECT_EQ(before, OpenFdCount());
  LogCapture log;
  EXPECT_TRUE(CFFmpegH264Encoder::Probe(enc.Variant()));
  // The support line names the variant by its encoder name.
  const std::string support =
      GetParam().hardware().encoderName == std::string("h264_qsv") ? "Qsv Hardware Enc is support!!"
                                                                   : "Nvi Hardware Enc is support!!";
  EXPECT_EQ(1, log.WaitFor("[LOG_INFO] " + support));
}

// Each instantiated test is named after its row.
INSTANTIATE_TEST_SUITE_P(Variants, SeamEncoder, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<VariantRow>& info) {
                           return std::string(info.param.name);
                         });

// FFmpeg's "rawvideo" hands back a grey 16x16 frame's bytes as the packet, so
// these rows choose exactly which NAL units the encoder body gets.
TEST(FFmpegH264Packets, OnlySeiAndDelimitersGiveNothingAndASliceBehindThemIsKept) {
  constexpr int kSide = 16;
  // Sentinel meaning that no part of the packet is kept.
  constexpr size_t kNothingKept = SIZE_MAX;
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  const Bytes sei = {0, 0, 1, 0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80};
  const Bytes slice = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const struct {
    const char* name;
    std::vector<Bytes> units;
    size_t keptFrom;  // offset of what the access unit keeps; npos: nothing
  } rows[] = {
      {"only a delimiter and SEI", {aud, sei}, kNothingKept},
      {"a slice behind a delimiter and SEI", {aud, sei, slice}, aud.size() + sei.size()},
  };
  for (const VariantRow& variant : kVariants) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(variant.name) + ": " + row.name);
      Bytes packet;
      for (const Bytes& unit : row.units) packet.insert(packet.end(), unit.begin(), unit.end());
      // Padding to 256 bytes, the size of a 16x16 GRAY8 frame, makes the frame's bytes the packet;
      // in the second row 6 + 9 = 15 bytes of delimiter and SEI are dropped and 241 remain.
      packet.resize(kSide * kSide, 0x55);  // the last unit's payload runs to the end

      LogCapture log;
      CFFmpegH264Encoder enc(OnRawVideoEncoder(variant.hardware(), AV_PIX_FMT_GRAY8));
      ExternParams p;
      FillExternParams(&p, variant.presets, 2);
      ASSERT_TRUE(enc.Open(&p, kSide, kSide, 25, 512));
      Bytes pic = packet;
      FramePtr frame = WrapPacked(pic, AV_PIX_FMT_GRAY8, kSide, kSide);
      // One byte more than the packet, since a capacity equal to the packet is refused.
      Bytes out(packet.size() + 1, 0);
      const int n = enc.Encode(frame.get(), out.data(), static_cast<int>(out.size()), nullptr,
                               nullptr);
      // LastPacketBytes reports the raw packet before filtering: 256.
      EXPECT_EQ(static_cast<int>(packet.size()), enc.LastPacketBytes());
      enc.Close();
      if (row.keptFrom == kNothingKept) {
        EXPECT_EQ(0, n);
        EXPECT_EQ(1, log.FinalCount("[LOG_ERROR] AVCFilterNalUnits failed!!"));
      } else {
        ASSERT_EQ(static_cast<int>(packet.size() - row.keptFrom), n);
        EXPECT_EQ(Bytes(packet.begin() + static_cast<std::ptrdiff_t>(row.keptFrom), packet.end()),
                  Bytes(out.begin(), out.begin() + n));
        EXPECT_EQ(0, log.FinalCount("AVCFilterNalUnits failed!!"));
      }
    }
  }
}

TEST(FFmpegH264Variants, AnEncoderThisFFmpegLacksIsNotSupportedAndDoesNotOpen) {
  const struct {
    const char* name;
    const FFmpegH264Variant& (*hardware)();
    const char* notSupportLine;
    const char* notFoundLine;
  } rows[] = {
      {"Quick Sync", QsvH264Variant, "[LOG_INFO] Qsv Hardware Enc is not support!!",
       "[LOG_ERROR] avcodec_find_encoder_by_name find qsv failed!"},
      {"NVENC", NvencH264Variant, "[LOG_INFO] Nvi Hardware Enc is not support!!",
       "[LOG_ERROR] avcodec_find_encoder_by_name find h264_nvenc failed!"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FFmpegH264Variant missing = row.hardware();
    // With the name replaced, FFmpeg finds no encoder, while the log lines still name the variant.
    missing.encoderName = "zq_no_such_encoder";
    LogCapture log;
    EXPECT_FALSE(CFFmpegH264Encoder::Probe(missing));
    EXPECT_EQ(1, log.WaitFor(row.notSupportLine));
    CFFmpegH264Encoder enc(missing);
    ExternParams p;
    FillExternParams(&p, kQsvPresets, 5);
    EXPECT_FALSE(enc.Open(&p, 320, 240, 25, 1024));
    EXPECT_EQ(1, log.WaitFor(row.notFoundLine));
    EXPECT_FALSE(enc.IsOpen());
    int fmt = 0;
    EXPECT_FALSE(enc.GetInputFormat(&fmt, nullptr, nullptr));
  }
}

}  // namespace
