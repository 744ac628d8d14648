#include "app/capture/SdlSilentOutput.h"

#include <SDL.h>

#include <cstring>

#include "base/zqlog/ZQLog.h"
#include "platform/PlatAudioLoopback.h"

namespace {
constexpr int kSdlSampleRate = 44100;
constexpr int kSdlChannels = 2;
constexpr int kSdlSamplesPerCallback = 1024;
// SDL was initialised here; only then does the close pause and quit it.
bool g_bSdlStarted = false;

// SDL's PulseAudio back end crashes while it starts on a server that has no
// playback device (it reads the server's missing default sink name). SDL
// tries that back end unless SDL_AUDIODRIVER names others only.
bool SdlMayUsePulseAudio() {
  const char* driver = SDL_getenv("SDL_AUDIODRIVER");
  return driver == nullptr || driver[0] == '\0' || std::strstr(driver, "pulse") != nullptr;
}
}  // namespace

void SdlAudioCallback(void* /*user*/, uint8_t* stream, int length) {
  if (stream != nullptr && length > 0) SDL_memset(stream, 0, static_cast<size_t>(length));
}

int OpenSdlSilentOutput(void* user) {
  // SDL would catch SIGINT and SIGTERM and turn them into quit events that
  // nothing here reads: the program would no longer end on them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // The output only keeps a playback stream open; without a playback device
  // there is nothing to keep open. No server at all is fine: SDL then
  // settles on another back end.
  // A server that takes the connection but does not answer would hold SDL's
  // start for half a minute and its open after that, on the caller's
  // thread, the user-interface thread.
  if (SdlMayUsePulseAudio()) {
    const int sink = plat::AudioDefaultSinkPresent();
    if (sink == 0) {
      LOGF_WARN("The sound server has no playback device, the silent SDL output is not opened");
      return 0;
    }
    if (sink == plat::kAudioErrTimeout) {
      LOGF_WARN("The sound server does not answer, the silent SDL output is not opened");
      return 0;
    }
  }
  if (SDL_Init(SDL_INIT_AUDIO) != 0) {
    LOGF_ERROR("Could not initialize SDL - %s", SDL_GetError());
    return 0;
  }
  g_bSdlStarted = true;
  SDL_AudioSpec wanted;
  SDL_memset(&wanted, 0, sizeof(wanted));
  wanted.freq = kSdlSampleRate;
  wanted.format = AUDIO_S16LSB;
  wanted.channels = kSdlChannels;
  wanted.samples = kSdlSamplesPerCallback;
  wanted.callback = &SdlAudioCallback;
  wanted.userdata = user;
  int ok = 1;
  if (SDL_OpenAudio(&wanted, nullptr) != 0) {
    LOGF_ERROR("Could not SDL_OpenAudio - %s", SDL_GetError());
    ok = 0;
  }
  SDL_PauseAudio(0);
  return ok;
}

void PauseSdlSilentOutput() {
  if (g_bSdlStarted) SDL_PauseAudio(1);
}

void CloseSdlSilentOutput() {
  if (!g_bSdlStarted) return;
  SDL_PauseAudio(1);
  // SDL_Quit closes the legacy device too.
  SDL_Quit();
  g_bSdlStarted = false;
}
