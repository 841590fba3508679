# RapidJSON is header-only third-party code; the document is a golden file.
target_include_directories(${name} SYSTEM PRIVATE /usr/include)
target_compile_definitions(${name} PRIVATE QZ_SOURCE_DIR="${QZ_SOURCE_ROOT}")
