target_link_libraries(${name} PRIVATE CURL::libcurl)
