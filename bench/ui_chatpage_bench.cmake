# The private X server's own calls.
target_link_libraries(ui_chatpage_bench PRIVATE X11)
