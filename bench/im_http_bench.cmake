# The stand-in service and its fixtures come from the source tree.
target_compile_definitions(${name} PRIVATE QZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
