# The path bench shares the integration tests' TUN harness (gtest's
# assertion macros, libcrypto digests).
find_package(GTest REQUIRED)
target_link_libraries(${name} PRIVATE GTest::gtest crypto)
