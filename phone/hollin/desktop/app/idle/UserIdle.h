#pragma once
// The seconds since the user's last input of any kind. Under X it is the
// server's own count (the screen-saver extension), so input to any program
// counts; elsewhere only input to this program counts. Main thread; needs a
// QGuiApplication.

double secondsSinceLastInput();
