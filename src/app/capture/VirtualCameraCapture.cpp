/*
 * Reads the X display as a video device through FFmpeg's x11grab on a thread of its own, decodes
 * its video packets and hands some of the decoded pictures to the media engine.
 * InitVirtualCameraCapture first closes any earlier capture. It then opens the input under an
 * interrupt callback that has an open deadline, picks the first video stream, opens its decoder
 * and a frame, and starts "VideoCaptureThr" running ReadLoop. Packets are read while the capture
 * runs, but they are decoded only after StartCameraForward sets the forward flag;
 * StopCameraForward clears that flag without stopping the reader. CloseVirtualCameraCapture raises
 * the abort flag, closes the thread and frees the FFmpeg objects, and the destructor calls it.
 */
#include "app/capture/VirtualCameraCapture.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "app/capture/MediaFeedRules.h"
#include "base/zqlog/ZQLog.h"
#include "engine/MediaEngine.h"
#include "platform/PlatTime.h"

namespace {
// The camera is the X display, read as a video device through FFmpeg's
// "x11grab".
constexpr const char* kCameraInputFormat = "x11grab";
// snprintf truncates a device name longer than 127 characters to fit this buffer.
constexpr size_t kCameraUrlSize = 128;
// Pause between reads; x11grab itself paces the pictures.
constexpr uint32_t kCameraReadPauseMs = 3;

// Registers the devices before every lookup; the lookup gives null when FFmpeg has no input of
// that name.
const AVInputFormat* FindCameraInput(const char* name) {
  avdevice_register_all();
  return av_find_input_format(name);
}
}  // namespace

// A null or empty format falls back to x11grab. A null or empty device falls back to DISPLAY, then
// to ":0"; for example, DISPLAY ":1" gives the device ":1".
CVirtualCameraCapture::CVirtualCameraCapture(CMediaEngine* engine, const char* device, const char* inputFormat)
    : m_pEngine(engine),
      m_inputFormat(inputFormat != nullptr && inputFormat[0] != '\0' ? inputFormat : kCameraInputFormat) {
  if (device != nullptr && device[0] != '\0') {
    m_device = device;
  } else {
    const char* display = std::getenv("DISPLAY");
    m_device = display != nullptr ? display : ":0";
  }
}

CVirtualCameraCapture::~CVirtualCameraCapture() { CloseVirtualCameraCapture(); }

// Looks only for x11grab, whatever format the constructor chose.
bool CVirtualCameraCapture::CameraDriverAvailable() {
  if (FindCameraInput(kCameraInputFormat) == nullptr) {
    LOGF_ERROR("Cannot found dshow support!");
    return false;
  }
  return true;
}

// A non-zero return makes a blocked FFmpeg call give up. Abort is tested first, so a close also
// ends an open that is still in progress.
int CVirtualCameraCapture::InterruptCallback(void* dlg) {
  auto* self = static_cast<CVirtualCameraCapture*>(dlg);
  if (self->m_bCameraAbort.load() != 0) return 1;
  // While the device is being opened, FFmpeg reads pictures until it knows
  // the stream; a display that gives x11grab no picture (an X server
  // without shared memory) would hold the caller, the user-interface
  // thread, for ever. The open gives up at its deadline instead.
  if (self->m_bOpening.load() != 0 &&
      static_cast<uint32_t>(plat::TickMs() - self->m_nOpenStartMs.load()) >= kCameraOpenDeadlineMs) {
    self->m_bOpenTimedOut = 1;
    return 1;
  }
  return 0;
}

int CVirtualCameraCapture::InitVirtualCameraCapture() {
  // Closing first lets a second call replace the running thread and FFmpeg objects instead of
  // leaking them; the counters then start again from zero.
  CloseVirtualCameraCapture();
  m_bCameraAbort = 0;
  m_nDecoded = 0;
  m_nForwarded = 0;

  const AVInputFormat* input = FindCameraInput(m_inputFormat.c_str());
  if (input == nullptr) {
    LOGF_ERROR("Cannot found dshow support!");
    return 1;
  }

  char url[kCameraUrlSize];
  std::snprintf(url, sizeof(url), "%s", m_device.c_str());
  m_pFormatContext_In = avformat_alloc_context();
  if (m_pFormatContext_In == nullptr) {
    LOGF_ERROR("avformat_open_input failed return:%d for virtual camera:%s!", AVERROR(ENOMEM), url);
    return 1;
  }
  m_pFormatContext_In->interrupt_callback.callback = &CVirtualCameraCapture::InterruptCallback;
  m_pFormatContext_In->interrupt_callback.opaque = this;
  // The deadline fields are set before m_bOpening, which the callback tests first, so the callback
  // never compares against an old start time.
  m_bOpenTimedOut = 0;
  m_nOpenStartMs = plat::TickMs();
  m_bOpening = 1;
  // On failure avformat_open_input frees the context and clears the pointer.
  int ret = avformat_open_input(&m_pFormatContext_In, url, input, nullptr);
  if (ret != 0) {
    m_bOpening = 0;
    LOGF_ERROR("avformat_open_input failed return:%d for virtual camera:%s!", ret, url);
    FreeFFmpegObjects();
    return 1;
  }

  ret = avformat_find_stream_info(m_pFormatContext_In, nullptr);
  // Cleared at once, so later reads in ReadLoop are cut short only by abort and never by the open
  // deadline.
  m_bOpening = 0;
  // Cut short at the deadline, the stream information may still come back
  // as found; but the device has given no picture in all that time.
  if (ret >= 0 && m_bOpenTimedOut.load() != 0) ret = AVERROR_EXIT;
  if (ret < 0) {
    LOGF_ERROR("avformat_find_stream_info failed return:%d for virtual camera:%s!", ret, url);
    if (m_bOpenTimedOut.load() != 0) {
      LOGF_ERROR("virtual camera:%s gave no picture within %u ms; not used", url, kCameraOpenDeadlineMs);
    }
    FreeFFmpegObjects();
    return 1;
  }

  // Without a video stream there is nothing to decode: opening a decoder on
  // whatever stream the index happens to name would feed it the wrong data.
  int videoIndex = -1;
  // The first video stream is taken; any later ones are ignored.
  for (unsigned i = 0; i < m_pFormatContext_In->nb_streams; ++i) {
    if (m_pFormatContext_In->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      videoIndex = static_cast<int>(i);
      break;
    }
  }
  if (videoIndex < 0) {
    LOGF_ERROR("m_pCodecContext_In(index:%d) get failed for virtual camera:%s!", videoIndex, url);
    FreeFFmpegObjects();
    return 1;
  }
  m_nVideoStreamIndex = videoIndex;
  const AVCodecParameters* par = m_pFormatContext_In->streams[videoIndex]->codecpar;

  m_pCodecContext_In = avcodec_alloc_context3(nullptr);
  if (m_pCodecContext_In == nullptr || avcodec_parameters_to_context(m_pCodecContext_In, par) < 0) {
    LOGF_ERROR("m_pCodecContext_In(index:%d) get failed for virtual camera:%s!", videoIndex, url);
    FreeFFmpegObjects();
    return 1;
  }

  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  // A missing decoder is mapped to an error code so that one log line covers both failures.
  ret = decoder == nullptr ? AVERROR_DECODER_NOT_FOUND : avcodec_open2(m_pCodecContext_In, decoder, nullptr);
  if (ret != 0) {
    LOGF_ERROR("avcodec_open2 failed:%d with codec id:%d!", ret, static_cast<int>(par->codec_id));
    FreeFFmpegObjects();
    return 1;
  }

  m_pFrame_In = av_frame_alloc();
  if (m_pFrame_In == nullptr) {
    LOGF_ERROR("av_frame_alloc failed for virtual camera capture!");
    FreeFFmpegObjects();
    return 1;
  }

  // Set before the thread exists, so ReadLoop sees running on its first test; forwarding stays off
  // until StartCameraForward.
  m_bCameraForward = 0;
  m_bCameraGotPacket = 0;
  m_bCameraRunning = 1;
  m_thVideoCapture.SetName("VideoCaptureThr");
  if (m_thVideoCapture.Create(&CVirtualCameraCapture::VideoCaptureThreadProc,
                              &CVirtualCameraCapture::OnVideoCaptureThreadStop, this) != 1) {
    LOGF_ERROR("Video capture thread create failed!");
    m_bCameraRunning = 0;
    FreeFFmpegObjects();
    return 1;
  }
  LOGF_INFO("Init virtual camera capture success!");
  return 1;
}

void CVirtualCameraCapture::CloseVirtualCameraCapture() {
  m_bCameraForward = 0;
  m_bCameraRunning = 0;
  m_bCameraGotPacket = 0;
  // Abort is raised before Close so that an av_read_frame blocked on the thread returns through
  // the interrupt callback. The thread then ends before FreeFFmpegObjects releases the context it
  // reads.
  m_bCameraAbort = 1;
  m_bLastClosePrompt = m_thVideoCapture.Close() == 1;
  FreeFFmpegObjects();
}

// Each free call nulls its pointer, so calling this twice, or after a partial open, does nothing
// more.
void CVirtualCameraCapture::FreeFFmpegObjects() {
  if (m_pCodecContext_In != nullptr) avcodec_free_context(&m_pCodecContext_In);
  if (m_pFormatContext_In != nullptr) avformat_close_input(&m_pFormatContext_In);
  if (m_pFrame_In != nullptr) av_frame_free(&m_pFrame_In);
}

uint32_t CVirtualCameraCapture::VideoCaptureThreadProc(void* dlg) {
  if (dlg != nullptr) static_cast<CVirtualCameraCapture*>(dlg)->ReadLoop();
  return 0;
}

int CVirtualCameraCapture::OnVideoCaptureThreadStop(void* dlg) {
  if (dlg != nullptr) {
    auto* self = static_cast<CVirtualCameraCapture*>(dlg);
    self->m_bCameraRunning = 0;
    self->m_bCameraAbort = 1;
  }
  return 0;
}

// runs on "VideoCaptureThr"
void CVirtualCameraCapture::ReadLoop() {
  // Read once when the thread starts; a new frame rate takes effect only at the next
  // InitVirtualCameraCapture.
  const int every = Camera_ForwardEvery(m_nFrameRate.load());
  int64_t counter = 0;
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return;
  while (m_bCameraRunning.load() != 0) {
    // A failed read is not fatal: the loop pauses and reads again until running is cleared.
    if (av_read_frame(m_pFormatContext_In, packet) >= 0) {
      // The flag is tested again because the read may have blocked while a close was under way.
      if (m_bCameraRunning.load() == 0) {
        // The packet just read is freed before the reader ends.
        av_packet_unref(packet);
        break;
      }
      // Set for a packet of any stream, even while nothing is forwarded.
      m_bCameraGotPacket = 1;
      if (packet->stream_index == m_nVideoStreamIndex && m_bCameraForward.load() == 1)
        DecodePacket(packet, every, &counter);
      av_packet_unref(packet);
    }
    plat::SleepMs(kCameraReadPauseMs);
  }
  av_packet_free(&packet);
}

// The counter lives in ReadLoop, so the choice of forwarded pictures starts over with each thread.
void CVirtualCameraCapture::DecodePacket(AVPacket* packet, int every, int64_t* counter) {
  // A packet the decoder refuses is dropped without a log line.
  if (avcodec_send_packet(m_pCodecContext_In, packet) < 0) return;
  while (avcodec_receive_frame(m_pCodecContext_In, m_pFrame_In) == 0) {
    // Pictures decoded after running was cleared are still drained, but not counted or sent.
    if (m_bCameraRunning.load() != 0) {
      ++m_nDecoded;
      ++*counter;
      if (Camera_IsForwarded(*counter, every)) {
        ++m_nForwarded;
        if (m_pEngine != nullptr) m_pEngine->SendVideoData(m_pCodecContext_In->pix_fmt, m_pFrame_In);
      }
    }
    // Unreferenced each time so that the next receive can reuse the same frame.
    av_frame_unref(m_pFrame_In);
  }
}

int CVirtualCameraCapture::StartCameraForward() {
  m_bCameraForward = 1;
  return 1;
}

void CVirtualCameraCapture::StopCameraForward() { m_bCameraForward = 0; }
