#pragma once
// Which window the application shows. The sign-in flow's model sets it;
// work that is only wanted while the main window shows (such as fetching
// the sidebar lists) reads it from any thread.

enum class AppWindow { upgrade, startup, signin, main, none };

AppWindow currentAppWindow();
void setCurrentAppWindow(AppWindow window);
