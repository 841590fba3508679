# Peers: libre's RTP/RTCP codec, libsrtp2, OpenSSL EVP.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(RTP_BENCH_SRTP REQUIRED IMPORTED_TARGET libsrtp2)
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/rtp_libre_peer.cpp)
target_include_directories(${name} SYSTEM PRIVATE /usr/include/re)
target_compile_definitions(${name} PRIVATE HAVE_INTTYPES_H)
target_link_libraries(${name} PRIVATE re PkgConfig::RTP_BENCH_SRTP OpenSSL::Crypto)
