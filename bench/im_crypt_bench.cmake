find_package(OpenSSL 3 REQUIRED)
target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
