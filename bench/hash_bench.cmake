find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(${name} PRIVATE ZLIB::ZLIB OpenSSL::Crypto)
