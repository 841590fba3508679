# The TUN bench shares the integration tests' harness, which reports through
# gtest's assertion macros; digests come from libcrypto.
find_package(GTest REQUIRED)
target_link_libraries(${name} PRIVATE GTest::gtest crypto)
# lwIP, the peer stack, from its Debian package (headers as third-party).
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/qzinki_lwip_peer.cpp)
target_include_directories(${name} SYSTEM PRIVATE /usr/include/lwip)
target_link_libraries(${name} PRIVATE lwip)
