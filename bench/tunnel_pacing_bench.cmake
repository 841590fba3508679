# The stand-in tunnel server is started from the source tree.
target_compile_definitions(${name} PRIVATE QZ_SOURCE_DIR="${QZ_SOURCE_ROOT}")
