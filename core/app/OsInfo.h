// What the program knows of the system it runs on, built before main.
#pragma once

#include <QString>

class OsInfo {
public:
    static int osCode;             // the build's platform code
    static QString description;    // "Linux v" plus the kernel release
    static bool fadeSupported;     // window fading; never on this platform

    // Builds the description from a kernel release ("Linux" when unknown).
    static QString DescribeRelease(const char* release);
};
