/*
 * Works out the kernel description and the fading flag before main, in the constructor of a
 * file-scope object.
 */
#include "core/app/OsInfo.h"

#include <sys/utsname.h>

int OsInfo::osCode = 299;
QString OsInfo::description;
bool OsInfo::fadeSupported = false;

QString OsInfo::DescribeRelease(const char* release) {
    if (!release || !*release) return QStringLiteral("Linux");
    return QStringLiteral("Linux v") + QString::fromUtf8(release);
}

namespace {

// Must stay below the statics: a file's objects are initialised top to bottom.
struct OsInfoBuilder {
    OsInfoBuilder() {
        struct utsname u;
        OsInfo::description = OsInfo::DescribeRelease(uname(&u) == 0 ? u.release : nullptr);
        OsInfo::fadeSupported = OsInfo::osCode == 3 || OsInfo::osCode == 4 || OsInfo::osCode == 6;
    }
} gOsInfoBuilder;

}  // namespace
