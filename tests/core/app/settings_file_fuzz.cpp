// Arbitrary bytes as "appBoot.conf" and as the main store of a portable
// install: reading the install kind and every key must not crash.
#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/app/SettingsStores.h"

#include <QSettings>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
// Plain storage: it outlives the clean-up run at exit.
char gDir[64];

void RemoveDir() {
    const std::string base = gDir;
    for (const char* f : {"/appBoot.conf", "/Zorvelin.conf"}) unlink((base + f).c_str());
    rmdir(gDir);
}

std::string Dir() {
    if (!gDir[0]) {
        snprintf(gDir, sizeof(gDir), "/tmp/zv-settings-fuzz.XXXXXX");
        if (!mkdtemp(gDir)) abort();
        atexit(RemoveDir);
    }
    return gDir;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = Dir();
    Write(dir + "/appBoot.conf", data, size);
    Write(dir + "/Zorvelin.conf", data, size);
    SettingsStores stores(QString::fromStdString(dir));
    try {
        stores.ReadBootConfig();
    } catch (const MyException&) {
    }
    stores.SetPortable(true);
    QSettings* s = stores.OpenSettings();
    for (const SettingsKeys::KeyInfo& info : SettingsKeys::MainStoreKeys()) {
        SettingsKeys::ReadBool(*s, info.key);
        SettingsKeys::ReadInt(*s, info.key);
        SettingsKeys::ReadText(*s, info.key);
        SettingsKeys::ReadDouble(*s, info.key);
    }
    for (const QString& key : s->allKeys()) s->value(key).toString();
    SettingsStores::CloseSettings(s);
    return 0;
}
