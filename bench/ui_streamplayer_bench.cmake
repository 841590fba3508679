# The shader's child surface is found by its Qt type.
target_link_libraries(ui_streamplayer_bench PRIVATE Qt6::OpenGLWidgets)
