#pragma once
// The io "hollin" (created by name through codecs/io/io.h): the desktop's
// audio device. It drives one device io for the call's speaker and
// microphone and, while the phone rings, mirrors the ring tone onto every
// other speaker, opened on a short-lived "Ringer" thread.
//
// The device io it wraps is "pulse".

// Test seam: the device io the wrapper creates in place of "pulse"
// ("clock_wav", "null_audio"); tests and test builds of the core set it
// before the first instance is made.
extern const char *io_hollin_device_io;
