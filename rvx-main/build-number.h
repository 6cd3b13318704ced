#pragma once

// Fourth part of the version, "1.0.1.<build>"; the text is made from the number, so the two
// cannot drift apart.
#define RVX_BUILD_NUMBER 217

#define RVX_BUILD_NUMBER_TEXT_(number) #number
#define RVX_BUILD_NUMBER_TEXT(number) RVX_BUILD_NUMBER_TEXT_(number)
#define RVX_BUILD_NUMBER_STRING RVX_BUILD_NUMBER_TEXT(RVX_BUILD_NUMBER)
