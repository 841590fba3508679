#pragma once
// Device and power notifications: cameras and audio devices appearing or
// going, and the machine going to sleep or waking. The callbacks run on the
// notification threads and should only post loop messages.

// Called with which kinds of device changed; a burst of device nodes (one
// camera makes several) gives one call.
void mac_notify_register_media_device_change(void (*callback)(bool video, bool audio));
// Called with 0 before the machine sleeps and 1 once it woke.
void mac_notify_register_power_notifications(void (*callback)(int woke));

// Where device nodes are watched ("/dev" and "/dev/snd" unless a test says);
// set before registering.
void mac_notify_set_device_folders(const char *video_folder, const char *audio_folder);
