// Texts a hardware phone sends back (dialled entries, DTMF digits): carried
// to the GUI thread without a crash, and an entry resolves to a number of the
// contact list or to nothing.
#include "core/calls/HWPhoneInterface.h"
#include "core/calls/SoftphoneContactlist.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Checks what the adapter asks for: abort() turns a broken rule into a crash that the fuzzer
// reports.
struct Actions : IHWPhoneActions {
    // Must be set before events are delivered, because DialPhonebookEntry uses it without a null
    // check.
    const SoftphoneContactlist* contacts = nullptr;
    void ShowStatusMessage(const QString&) override {}
    bool DialPhonebookEntry(const QString& entry) override {
        const QString number = contacts->GetNumberForEntry(entry);
        if (number.isEmpty()) return true;
        // A resolved number must be one of the four numbers of some contact; anything else reaches
        // the abort below.
        for (const ContactEntry& c : contacts->Entries())
            if (number == c.username || number == c.home_phone || number == c.cellular ||
                number == c.business_phone)
                return true;
        abort();
    }
    bool Dial(const QString&, const QString&) override { return true; }
    bool Hangup() override { return true; }
    bool SendDtmf(const QString& digits) override {
        // Empty digit texts are to be dropped by the adapter and must not get this far.
        if (digits.isEmpty()) abort();
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "hwphone_device_fuzz";
    static char* argv[] = {name, nullptr};
    // A process may hold only one application object, so it is static and serves every input. The
    // contact list is loaded once and not altered afterwards, which keeps the inputs independent.
    static QCoreApplication app(argc, argv);
    static SoftphoneContactlist contacts;
    static bool loaded = false;
    if (!loaded) {
        // The first two names agree in their first 17 characters, so their shortened entries
        // collide.
        contacts.LoadFromString(QByteArray(
            "<softphone><list_contact><group>"
            "<contact><name>Alexandra Fitzgerald-Smith</name><home_phone>1</home_phone></contact>"
            "<contact><name>Alexandra Fitzgerald-Jones</name><cellular>2</cellular></contact>"
            "<contact><name>b</name><username>3</username><business_phone>4</business_phone></contact>"
            "</group></list_contact></softphone>"));
        loaded = true;
    }
    // Declared before the adapter, so it is destroyed after it and the adapter's pointer stays
    // valid.
    Actions actions;
    actions.contacts = &contacts;
    HWPhoneInterface phone;
    phone.SetActions(&actions);
    // Each line is one device event: its first byte picks it, the rest is the text.
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(at, end - at);
        // Skips the newline: for "ab\nc" the first line is "ab", end is 2 and the next line starts
        // at 3.
        at = end + 1;
        if (line.empty()) continue;
        // A line of one byte gives an empty text, and a zero byte inside the line ends the text
        // early.
        const char* text = line.c_str() + 1;
        IPhoneEventHandler* h = &phone;
        // The character '0' is 48 and 48 % 6 is 0, so "0b<I>" dials "b<I>". The cast keeps bytes
        // above 127 from giving a negative remainder.
        switch (static_cast<unsigned char>(line[0]) % 6) {
            case 0: h->OnDial(text); break;
            case 1: h->OnDtmf(text); break;
            case 2: h->OnAnswer(); break;
            case 3: h->OnHangup(); break;
            case 4: h->OnIdle(); break;
            default: h->OnUnplugged(); break;
        }
        // Looks the text up directly as well, so texts on lines for other keys, or dropped by the
        // adapter, still reach the lookup.
        contacts.GetNumberForEntry(QString::fromLatin1(text));
    }
    // The handlers only queue their events. They are delivered here, while the adapter and its
    // actions still exist.
    QCoreApplication::sendPostedEvents(&phone);
    return 0;
}
