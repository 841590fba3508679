#pragma once
// The io "hollin" (created by name through codecs/io/io.h): the desktop's
// audio device. It drives one device io for the call's speaker and
// microphone and, while the phone rings, mirrors the ring tone onto every
// other speaker, opened on a short-lived "Ringer" thread.
//
// The device io it wraps is "pulse"; the option `audio_device_io` names
// another ("clock_wav", "null_audio") for tests and machines without sound.

extern const char *opt_audio_device_io;
