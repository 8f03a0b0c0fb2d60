// The program's version, in one place: the C++ code and the Windows version
// resource (arcadel.rc) both take it from here.
#pragma once

#define ARCADEL_VERSION_MAJOR 0
#define ARCADEL_VERSION_MINOR 3
#define ARCADEL_VERSION_PATCH 1

#define ARCADEL_STR2(x) #x
#define ARCADEL_STR(x) ARCADEL_STR2(x)
#define ARCADEL_VERSION \
  ARCADEL_STR(ARCADEL_VERSION_MAJOR) "." ARCADEL_STR(ARCADEL_VERSION_MINOR) "." ARCADEL_STR(ARCADEL_VERSION_PATCH)
