#include "build-number.h"

#include <cstdio>

int main()
{
    std::printf("Modbus OPC UA Server 1.0.1.%d\n", RVX_BUILD_NUMBER);
    return 0;
}
