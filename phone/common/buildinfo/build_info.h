#pragma once
// The version and build stamp of this build, shared by every program.

#define QZ_BUILD_VERSION "2.20.45"
#define QZ_BUILD_NUMBER 136821

// "Version <configuration> 2.20.45 (136821) (<date>) <builder>": one line,
// no line feed.
const char *build_stamp();

// This build's version as one word, in the layout %p{fw} prints.
unsigned quorvane_encoded_version();
