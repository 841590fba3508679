# RapidJSON and nlohmann are header-only; their headers are third-party code.
target_include_directories(${name} SYSTEM PRIVATE /usr/include)
target_compile_definitions(${name} PRIVATE RAPIDJSON_HAS_STDSTRING=1)
