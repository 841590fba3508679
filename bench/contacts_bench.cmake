# RapidJSON is header-only third-party code; the contact request is answered
# by the benchmark itself.
target_include_directories(${name} SYSTEM PRIVATE /usr/include)
target_link_options(${name} PRIVATE "LINKER:--wrap=_Z29controller_pbx_fetch_contactsjjjiiPKjjjj")
