# Its peers: OpenSSL's AES-128-CTR and RapidJSON.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
# RapidJSON is header-only third-party code.
target_include_directories(${name} SYSTEM PRIVATE /usr/include)
