// Linked into the call-audio test builds of the core: options of those
// builds only that put the clock-paced devices under the desktop audio io,
// so that a call's audio runs from and into WAV files on a machine without
// a sound system.
#include "base/cmdline/cmdline.h"
#include "base/qzc/os/initdata.h"
#include "codecs/io/audio/io_clock_device.h"
#include "phone/media/io/io_hollin.h"

QZ_INITDATA(callaudio_device_seam) {
  cmdline_option_register("audio_device_io", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &io_hollin_device_io,
                          "Device io under the desktop audio io (clock_wav, null_audio)", io_hollin_device_io);
  cmdline_option_register("audio_wav_in", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &io_clock_wav_input,
                          "WAV file (48 kHz mono) the clock_wav device captures from", nullptr);
  cmdline_option_register("audio_wav_out", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &io_clock_wav_output,
                          "WAV file the clock_wav device plays into", nullptr);
}
