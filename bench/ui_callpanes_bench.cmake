# Its far end is nginx and its peer a bare libcurl POST; the X server is its own.
target_link_libraries(${name} PRIVATE CURL::libcurl X11)
