// Contact list XML from the page or the profile file: a load either gives a
// sorted list of named contacts or raises, and never changes the list then.
#include "core/calls/SoftphoneContactlist.h"

#include "core/app/MyException.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SoftphoneContactlist list;
    list.LoadFromString(QByteArray("<softphone><list_contact><group><contact><name>keep</name>"
                                   "</contact></group></list_contact></softphone>"));
    try {
        list.LoadFromString(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    } catch (const MyException&) {
        if (list.Entries().size() != 1 || list.Entries()[0].name != QLatin1String("keep")) abort();
        return 0;
    }
    const auto& entries = list.Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name.isEmpty()) abort();
        if (i > 0 && QString::compare(entries[i - 1].name, entries[i].name, Qt::CaseInsensitive) > 0) abort();
    }
    for (const QString& entry : list.PhonebookEntries())
        if (list.GetNumberForEntry(entry).isEmpty()) abort();
    return 0;
}
