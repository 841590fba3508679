# Its peers are a bare Qt Widgets window and xdotool; the display is read
# with Xlib, and the desktop session's helper names the build's folder.
target_link_libraries(ui_start_bench PRIVATE X11 Qt6::Widgets)
target_compile_definitions(ui_start_bench PRIVATE QZ_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
