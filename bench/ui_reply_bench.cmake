# RapidJSON is header-only third-party code.
target_include_directories(${name} SYSTEM PRIVATE /usr/include)
