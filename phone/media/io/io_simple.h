#pragma once
// The io "simple" (created by name through codecs/io/io.h): a polled audio
// device whose microphone plays DTMF digits 1 to 9 and whose speaker logs
// the digits it hears.

extern const char *opt_mic_wav;
extern bool opt_no_dtmf;
// Tests that feed the speaker straight from the microphone turn off the
// real-time pacing of the microphone.
extern bool simple_pace_enabled;
