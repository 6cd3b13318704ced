#pragma once

// Fourth part of the version, "1.0.1.<build>".
#define RVX_BUILD_NUMBER 217
#define RVX_BUILD_NUMBER_STRING "217"
