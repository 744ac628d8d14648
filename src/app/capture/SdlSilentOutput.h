// The silent sound output the main dialog keeps open from its
// initialisation to its teardown: SDL2's audio device at 44100 Hz, signed
// 16-bit little-endian stereo, 1024 sample frames per callback, fed zeros.
// Failures are only logged.
#pragma once

#include <cstdint>

// SDL_Init with audio, SDL_OpenAudio and unpause. 1 playing silence; 0 when
// SDL or the device failed ("Could not initialize SDL - %s", "Could not
// SDL_OpenAudio - %s"), or when SDL would go to a sound server that has no
// playback device or does not answer (one warning line; SDL is not started
// then). `user` is handed to the callback.
int OpenSdlSilentOutput(void* user);
// Pauses the output (SDL_PauseAudio with 1). Harmless when nothing was opened.
void PauseSdlSilentOutput();
// Pauses the output and quits SDL. Harmless when nothing was opened.
void CloseSdlSilentOutput();

// The SDL audio callback: fills the whole buffer with zero bytes.
void SdlAudioCallback(void* user, uint8_t* stream, int length);
