# The path bench shares the integration tests' TUN harness (gtest's
# assertion macros, libcrypto digests) and runs the stand-in service's
# tunnel server from the source tree.
find_package(GTest REQUIRED)
target_link_libraries(${name} PRIVATE GTest::gtest crypto)
target_compile_definitions(${name} PRIVATE QZ_SOURCE_DIR="${QZ_SOURCE_ROOT}")
