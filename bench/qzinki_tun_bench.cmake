# The TUN bench shares the integration tests' harness, which reports through
# gtest's assertion macros; digests come from libcrypto.
find_package(GTest REQUIRED)
target_link_libraries(${name} PRIVATE GTest::gtest crypto)
