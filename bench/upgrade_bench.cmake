# The packing tool makes the benchmark's signed image.
target_compile_definitions(${name} PRIVATE QZ_SOURCE_DIR="${QZ_SOURCE_ROOT}")
