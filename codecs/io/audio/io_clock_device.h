#pragma once
// The clock-paced audio devices "clock_wav" and "null_audio" (created by
// name through codecs/io/io.h).

// Test seam: the WAV files a "clock_wav" device made from now on captures
// from (48 kHz mono) and plays into; null for none. Tests and test builds
// of the core set them, as they pick the device itself through
// io_hollin_device_io.
extern const char *io_clock_wav_input;
extern const char *io_clock_wav_output;
