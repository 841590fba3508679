#pragma once
// One entry of the screen-share picker: a screen or a window of the X
// server, or, under Wayland, the desktop portal's own chooser.

#include <QImage>
#include <QString>
#include <cstdint>
#include <optional>

struct ShareInfo {
  enum class ShareType { screen, window, portal };
  QString name;
  ShareType type = ShareType::screen;
  std::optional<QImage> image;  // windows only: the program's icon
  uint32_t handle = 0;          // a monitor's name atom or a client window's id
};
