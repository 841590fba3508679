#pragma once
// Whether GL on this display would be drawn by the processor. Nothing of
// the interface gains from such GL (video is then painted, and the chat
// page's engine composes in software), while loading it brings Mesa's
// rasteriser with its compiler, about 50 MB, and a thread per core.

// True where the X display offers no direct rendering (neither DRI3 nor
// DRI2, as on Xvfb) or Mesa is told to draw in software; false on Wayland
// and where no X display is named. Opens a connection of its own.
bool glWouldBeDrawnByTheCpu();

// Until it ends, the X platform of an application made meanwhile takes no
// GL integration where glWouldBeDrawnByTheCpu(), and Qt Quick draws in
// software for the process; a user's own choice of integration stands.
// Programs started later do not inherit the choice.
class CpuDrawnGlLeftOut {
 public:
  CpuDrawnGlLeftOut();
  ~CpuDrawnGlLeftOut();
  CpuDrawnGlLeftOut(const CpuDrawnGlLeftOut &) = delete;
  CpuDrawnGlLeftOut &operator=(const CpuDrawnGlLeftOut &) = delete;
  bool leftOut() const { return leftOut_; }

 private:
  bool leftOut_ = false;
};
