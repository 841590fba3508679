/*
 * Joins the build macros into one stamp at compile time; the static array stays valid for the
 * whole run.
 */
#include "phone/common/buildinfo/build_info.h"

#include "phone/common/buildinfo/build_stamp.h"

// Two steps are needed: #x alone would give "QZ_BUILD_NUMBER" instead of "136821".
#define QZ_STR2(x) #x
#define QZ_STR(x) QZ_STR2(x)

const char *build_stamp() {
  static const char stamp[] = "Version " QZ_BUILD_CONFIGURATION " " QZ_BUILD_VERSION
                              " (" QZ_STR(QZ_BUILD_NUMBER) ") (" QZ_BUILD_DATE ") " QZ_BUILDER;
  return stamp;
}
