# RapidJSON is header-only third-party code; the pages are built from the
# core's golden renderings.
target_include_directories(${name} SYSTEM PRIVATE /usr/include)
target_compile_definitions(${name} PRIVATE QZ_SOURCE_DIR="${QZ_SOURCE_ROOT}")
