// The hardware phone adapter driven through a scripted device: what the
// handset is given (ring, phone book, call lists) and what its keys do.
#include "core/calls/HWPhoneInterface.h"

#include "core/calls/MyEvent.h"
#include "core/calls/SoftphoneCallHistory.h"
#include "core/calls/SoftphoneContactlist.h"
#include "tests/core/calls/FakeHWPhoneDevice.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Creates the one application object on first use. Its arguments are static because Qt requires
// argc and argv to stay valid as long as the application does.
QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "hwphone_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The application's side, as the main window will carry it out: a phone-book
// entry is resolved through the contact list and dialled.
class RecordingActions : public IHWPhoneActions {
public:
    explicit RecordingActions(const SoftphoneContactlist* contacts = nullptr) : contacts_(contacts) {}

    std::vector<std::string> done;
    // The threads on which actions ran, so that a test can prove they all ran on one.
    std::set<QThread*> threads;

    void ShowStatusMessage(const QString& text) override { Note("status " + text); }
    bool DialPhonebookEntry(const QString& entry) override {
        const QString number = contacts_ ? contacts_->GetNumberForEntry(entry) : QString();
        // A found number is dialled with the entry as its name; otherwise the entry itself is the
        // number and the name stays empty.
        return number.isEmpty() ? Dial(entry, QString()) : Dial(number, entry);
    }
    bool Dial(const QString& number, const QString& name) override {
        return Note("dial " + number + "|" + name);
    }
    bool Hangup() override { return Note("hangup"); }
    bool SendDtmf(const QString& digits) override { return Note("dtmf " + digits); }

private:
    // Shared by all actions: records the text and the running thread, and reports success.
    bool Note(const QString& what) {
        done.push_back(what.toStdString());
        threads.insert(QThread::currentThread());
        return true;
    }
    const SoftphoneContactlist* contacts_;
};

// An adapter whose probe finds a scripted device.
struct Connected {
    // Declared before the adapter, so it is destroyed after it: the adapter's destructor closes
    // the device, which still writes here.
    DeviceLog log;
    // Not owned. The adapter owns the device, so this pointer is stale once the device is closed,
    // and a further probe replaces it.
    FakeDevice* device = nullptr;
    QString probedModel;
    IPhoneEventHandler* handedHandler = nullptr;
    HWPhoneInterface phone;

    Connected() {
        App();
        phone.SetDeviceFinder([this](const QString& model, IPhoneEventHandler* handler) {
            probedModel = model;
            handedHandler = handler;
            auto d = std::make_unique<FakeDevice>(&log);
            device = d.get();
            // The lambda's return type is deduced, so the pointer is converted to the interface
            // type here.
            return std::unique_ptr<IHWPhoneDevice>(std::move(d));
        });
    }
};

// Keeps running the event loop for the given real time, so that timers such as the ring's repeat
// can fire.
void ProcessEventsFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void LoadContacts(SoftphoneContactlist& list, const char* contacts) {
    list.LoadFromString(QByteArray("<softphone><list_contact><group>") + contacts +
                        "</group></list_contact></softphone>");
}

QDateTime At(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

}  // namespace

TEST(HWPhone, WithoutADeviceEverythingIsRefusedAndTheProbeSaysSo) {
    App();
    HWPhoneInterface phone;
    std::string out;
    bool found = true;
    out = zvtest::CaptureStdout([&] { found = phone.ProbeAtStartup(); });
    EXPECT_FALSE(found);
    EXPECT_NE(out.find("Startup: Could not connect to hardware phone, probe failed"), std::string::npos) << out;
    EXPECT_FALSE(phone.IsConnected());
    EXPECT_EQ(phone.GetDeviceName(), QString());

    SoftphoneCallHistory history(QString(), 10, false);
    // The history and the contact list are not empty, so the refusals below come from the absent
    // device and not from a lack of data.
    history.Add({"100", "x", QDateTime::currentDateTime()});
    SoftphoneContactlist contacts;
    LoadContacts(contacts, "<contact><name>A</name><home_phone>1</home_phone></contact>");
    EXPECT_FALSE(phone.StartRing("caller"));
    EXPECT_FALSE(phone.IsRinging());
    EXPECT_FALSE(phone.StopRing());
    EXPECT_FALSE(phone.NotifyCallAnswered());
    EXPECT_FALSE(phone.NotifyCallEnded());
    EXPECT_FALSE(phone.UploadPhonebook({"a<H>"}));
    EXPECT_FALSE(contacts.UpdatePhonebook(&phone));
    // A null adapter is refused just like one without a device.
    EXPECT_FALSE(contacts.UpdatePhonebook(nullptr));
    EXPECT_FALSE(phone.UploadOutgoingCalls(history, contacts));
    EXPECT_FALSE(phone.UploadIncomingCalls(history, contacts));
    phone.Close();
    // The refused StartRing must not leave the repeat timer running.
    EXPECT_FALSE(phone.findChild<QTimer*>()->isActive());
}

TEST(HWPhone, ProbeConnectsTheFoundDeviceAndHandsItTheAdapter) {
    Connected c;
    std::string out = zvtest::CaptureStdout([&] { EXPECT_TRUE(c.phone.ProbeAtStartup()); });
    EXPECT_EQ(c.probedModel, "Halvenor 4012");
    // The cast yields the address of the handler part of the adapter, which need not equal the
    // address of the whole object.
    EXPECT_EQ(c.handedHandler, static_cast<IPhoneEventHandler*>(&c.phone));
    EXPECT_EQ(c.phone.GetDeviceName(), "Halvenor 4012 Dect");
    EXPECT_NE(out.find("Startup: Successfully connected to device Halvenor 4012 Dect"), std::string::npos) << out;

    // A second probe closes the first device rather than leaking it.
    DeviceLog* first = &c.log;
    // Both devices write to the same log. The flag is set by the first one's destructor, while the
    // second is still held by the adapter.
    EXPECT_TRUE(c.phone.ProbeDevice("Halvenor 4012"));
    EXPECT_TRUE(first->deleted);
}

TEST(HWPhone, RingRepeatsWithTheFirstCallersTextUntilStopped) {
    Connected c;
    ASSERT_TRUE(c.phone.ProbeDevice("Halvenor 4012"));
    // At 20 ms the 120 ms below leave room for several repeats.
    c.phone.SetRingInterval(20);
    c.device->result = false;  // the device's result is what the caller gets
    // The device gets Latin-1, so the two UTF-8 bytes c3 a9 become the single byte e9. Although
    // the device refuses this ring, the adapter counts as ringing and goes on repeating.
    EXPECT_FALSE(c.phone.StartRing(QString::fromUtf8("Jos\xc3\xa9")));
    c.device->result = true;
    EXPECT_TRUE(c.phone.IsRinging());
    EXPECT_TRUE(c.phone.StartRing("Someone else"));  // already ringing: no restart, same text
    ProcessEventsFor(120);
    // The first ring and at least two repeats. The bound is well below the possible number, so a
    // slow machine still passes.
    ASSERT_GE(c.log.calls.size(), 3u);
    for (const std::string& call : c.log.calls) EXPECT_EQ(call, "Ring Jos\xe9");

    EXPECT_TRUE(c.phone.StopRing());
    EXPECT_EQ(c.log.calls.back(), "StopRing");
    const size_t n = c.log.calls.size();
    ProcessEventsFor(80);
    EXPECT_EQ(c.log.calls.size(), n);  // no ring after the stop
    EXPECT_TRUE(c.phone.StopRing());   // not ringing: nothing asked of the device
    EXPECT_EQ(c.log.calls.size(), n);

    EXPECT_TRUE(c.phone.NotifyCallAnswered());
    c.device->result = false;
    EXPECT_FALSE(c.phone.NotifyCallEnded());
    // Only the last two calls are compared, since the number of rings before them depends on
    // timing.
    EXPECT_EQ(std::vector<std::string>(c.log.calls.end() - 2, c.log.calls.end()),
              (std::vector<std::string>{"Answered", "Ended"}));
}

TEST(HWPhone, PhonebookIsCutTo128EntriesInLatin1) {
    Connected c;
    ASSERT_TRUE(c.phone.ProbeDevice("Halvenor 4012"));
    QStringList entries;
    // Two entries more than the limit of 128.
    for (int i = 0; i < 130; ++i) entries << QString("Contact %1<H>").arg(i);
    // The accented letter has a Latin-1 byte, e9. The euro sign, e2 82 ac in UTF-8, has none and
    // arrives as a question mark.
    entries[0] = QString::fromUtf8("Ren\xc3\xa9\xe2\x82\xac<M>");
    EXPECT_TRUE(c.phone.UploadPhonebook(entries));
    ASSERT_EQ(c.log.phonebook.size(), 128u);
    EXPECT_TRUE(c.log.phonebookNullTerminated);
    EXPECT_EQ(c.log.phonebook[0], "Ren\xe9?<M>");
    // Index 127 holds the 128th entry; "Contact 128" and "Contact 129" are cut off.
    EXPECT_EQ(c.log.phonebook[127], "Contact 127<H>");

    // An empty list is a valid upload that clears the phone book, and the array passed must still
    // end in a null pointer.
    EXPECT_TRUE(c.phone.UploadPhonebook({}));
    EXPECT_TRUE(c.log.phonebook.empty());
    EXPECT_TRUE(c.log.phonebookNullTerminated);
}

TEST(HWPhone, ContactListPhonebookAndDialFromTheHandset) {
    Connected c;
    ASSERT_TRUE(c.phone.ProbeDevice("Halvenor 4012"));
    SoftphoneContactlist contacts;
    LoadContacts(contacts, 
        "<contact><name>Alexandra Fitzgerald-Smith</name><home_phone>0301</home_phone>"
        "<business_phone>0302</business_phone></contact>"
        "<contact><name>bob</name><username>b0b</username><cellular>0170</cellular></contact>");
    EXPECT_TRUE(contacts.UpdatePhonebook(&c.phone));
    EXPECT_EQ(c.log.phonebook, (std::vector<std::string>{"Alexandra Fitzger<H>", "Alexandra Fitzger<B>",
                                                         "bob<I>", "bob<M>"}));

    RecordingActions actions(&contacts);
    c.phone.SetActions(&actions);
    // Sends back exactly what was uploaded, so each entry must lead to the number it was made
    // from.
    for (const std::string& entry : c.log.phonebook) c.handedHandler->OnDial(entry.c_str());
    c.handedHandler->OnDial("bob");         // no tag: the contact's first number
    c.handedHandler->OnDial("0049301234");  // no contact: dialled as it is
    c.handedHandler->OnDial("bob<X>");      // unknown tag: dialled as it is
    // The eight dials above are only queued; they are carried out here, in the order of the key
    // presses.
    QCoreApplication::processEvents();
    EXPECT_EQ(actions.done, (std::vector<std::string>{
                                "dial 0301|Alexandra Fitzger<H>", "dial 0302|Alexandra Fitzger<B>",
                                "dial b0b|bob<I>", "dial 0170|bob<M>", "dial b0b|bob",
                                "dial 0049301234|", "dial bob<X>|"}));
}

// An entry is also the key by which a dialled number is found, so two contacts may not share one.
// A clashing name gives up its last characters for a counter: "Alexandra Fitzg" and "~2" are again
// 17 characters.
TEST(HWPhone, NamesSharingTheirFirst17CharactersStillDialTheirOwnContact) {
    Connected c;
    ASSERT_TRUE(c.phone.ProbeDevice("Halvenor 4012"));
    SoftphoneContactlist contacts;
    LoadContacts(contacts, 
        "<contact><name>Alexandra Fitzgerald-Smith</name><home_phone>111</home_phone></contact>"
        "<contact><name>Alexandra Fitzgerald-Jones</name><home_phone>222</home_phone></contact>"
        "<contact><name>Alexandra Fitzg~2</name><home_phone>333</home_phone></contact>"
        "<contact><name>Alexandra Fitzgerald-Brown</name><home_phone>444</home_phone></contact>");
    EXPECT_TRUE(contacts.UpdatePhonebook(&c.phone));
    // Store order: Brown, Jones, Smith, then "Fitzg~2" ('~' sorts after letters),
    // whose own name is a key already taken.
    EXPECT_EQ(c.log.phonebook, (std::vector<std::string>{"Alexandra Fitzger<H>", "Alexandra Fitzg~2<H>",
                                                         "Alexandra Fitzg~3<H>", "Alexandra Fitzg~4<H>"}));
    // Looks each entry up again. The numbers follow the store order, so 444 is Brown, 222 Jones,
    // 111 Smith and 333 the contact whose own name ends in "~2".
    std::vector<std::string> numbers;
    for (const std::string& entry : c.log.phonebook)
        numbers.push_back(contacts.GetNumberForEntry(QString::fromStdString(entry)).toStdString());
    EXPECT_EQ(numbers, (std::vector<std::string>{"444", "222", "111", "333"}));

    SoftphoneCallHistory history(QString(), 10, false);
    history.Add({"111", "", QDateTime::currentDateTime()});
    EXPECT_TRUE(c.phone.UploadOutgoingCalls(history, contacts));
    ASSERT_EQ(c.log.outgoing.size(), 1u);
    // The call list uses the same key as the phone book, so Smith's 111 shows as the "~3" entry
    // and can be dialled from the list.
    EXPECT_EQ(c.log.outgoing[0].text, "Alexandra Fitzg~3<H>");
}

TEST(HWPhone, CallListsCarryTextsAndDatesOfEveryEntry) {
    Connected c;
    ASSERT_TRUE(c.phone.ProbeDevice("Halvenor 4012"));
    // 0170 is carol's home and bob's cellular: store order decides (bob first);
    // 555 is dave's business and his user name: user name first.
    SoftphoneContactlist contacts;
    LoadContacts(contacts, 
        "<contact><name>carol</name><home_phone>0170</home_phone></contact>"
        "<contact><name>bob</name><cellular>0170</cellular></contact>"
        "<contact><name>dave</name><business_phone>555</business_phone><username>555</username></contact>");
    SoftphoneCallHistory history(QString(), 20, false);
    // Adds the numbers 90 to 911, one second apart, so that the order of the entries can be
    // checked. With the three below they make 15, within the history's limit of 20.
    for (int i = 0; i < 12; ++i) history.Add({QString("9%1").arg(i), "", At(2026, 1, 1, 0, 0, i)});
    history.Add({"017", "", At(2026, 1, 2, 0, 0, 0)});  // a prefix is not a match
    history.Add({"555", "", At(2026, 1, 3, 0, 0, 0)});
    history.Add({"0170", "n", At(2026, 3, 5, 14, 7, 9)});

    EXPECT_TRUE(c.phone.UploadIncomingCalls(history, contacts));
    ASSERT_EQ(c.log.incoming.size(), 15u);  // every entry, newest first
    const HWPhoneCallRecord& r = c.log.incoming[0];
    EXPECT_EQ(r.text, "bob<M>");
    // The year is counted from 2000, so 2026 becomes 26, while the month starts at 1, so March is
    // 3.
    EXPECT_EQ(std::vector<int>({r.year, r.month, r.day, r.hour, r.minute, r.second, r.flag}),
              std::vector<int>({26, 3, 5, 14, 7, 9, 1}));
    // The number is stored in two fields of dave; the tag shows that the user name won over the
    // business phone.
    EXPECT_EQ(c.log.incoming[1].text, "dave<I>");
    EXPECT_EQ(c.log.incoming[2].text, "017");
    // The oldest entry, number 90 at second 0, comes last and has no contact, so its bare number
    // is the text.
    EXPECT_EQ(c.log.incoming[14].text, "90");
    EXPECT_EQ(c.log.incoming[14].second, 0);
    // Uploading one list leaves the other alone.
    EXPECT_TRUE(c.log.outgoing.empty());

    SoftphoneCallHistory empty(QString(), 10, false);
    // An empty history is still uploaded, as a null pointer with count 0, so that the device's old
    // list is cleared.
    EXPECT_TRUE(c.phone.UploadOutgoingCalls(empty, contacts));
    EXPECT_TRUE(c.log.outgoingNull);
    EXPECT_TRUE(c.log.outgoing.empty());
    EXPECT_EQ(c.log.calls, (std::vector<std::string>{"SetIncomingCalls", "SetOutgoingCalls"}));
}

TEST(HWPhone, KeysFromAnyThreadAreCarriedOutOnTheGuiThread) {
    Connected c;
    ASSERT_TRUE(c.phone.ProbeDevice("Halvenor 4012"));
    RecordingActions actions;
    c.phone.SetActions(&actions);
    // One character over the limit is dropped, while a text of exactly the limit is still dialled.
    const std::string tooLong(HWPhoneInterface::kMaxDeviceTextLength + 1, '5');
    const std::string longest(HWPhoneInterface::kMaxDeviceTextLength, '6');
    // Presses the keys from a thread of its own, as a device driver may do. Every handler returns
    // true, even for texts that are then ignored, so the result does not tell whether an action
    // follows.
    std::thread device([&] {
        IPhoneEventHandler* h = c.handedHandler;
        EXPECT_TRUE(h->OnAnswer());
        EXPECT_TRUE(h->OnDtmf("12#*"));
        EXPECT_TRUE(h->OnIdle());
        EXPECT_TRUE(h->OnHangup());
        // Ignored: empty or missing texts, over-long texts, and console commands.
        EXPECT_TRUE(h->OnDial(""));
        EXPECT_TRUE(h->OnDial(nullptr));
        EXPECT_TRUE(h->OnDtmf(""));
        EXPECT_TRUE(h->OnDtmf(nullptr));
        EXPECT_TRUE(h->OnDial(tooLong.c_str()));
        // The blank in front of the percent sign makes no difference: the text is dropped all the
        // same.
        EXPECT_TRUE(h->OnDial(" %server evil.example"));
        EXPECT_TRUE(h->OnDial(longest.c_str()));
        // Device texts are read as Latin-1: e9 and ff become the UTF-8 pairs c3 a9 and c3 bf, and
        // the control byte 01 is kept.
        EXPECT_TRUE(h->OnDial("Jos\xe9\x01\xff"));
    });
    // Joined before the actions are looked at, so that all keys have been pressed and no other
    // thread is running.
    device.join();
    EXPECT_TRUE(actions.done.empty());  // nothing happens before the GUI thread runs
    QCoreApplication::processEvents();
    // The answer key arrives as a dial with empty number and name. The idle key leaves no action
    // behind.
    EXPECT_EQ(actions.done, (std::vector<std::string>{"dial |", "dtmf 12#*", "hangup", "dial " + longest + "|",
                                                      "dial Jos\xc3\xa9\x01\xc3\xbf|"}));
    // A set with just the application's thread in it proves that no action ran on the device's
    // thread.
    EXPECT_EQ(actions.threads, std::set<QThread*>{App().thread()});
}

TEST(HWPhone, UnplugClosesTheDeviceAndTellsTheUser) {
    Connected c;
    ASSERT_TRUE(c.phone.ProbeDevice("Halvenor 4012"));
    RecordingActions actions;
    c.phone.SetActions(&actions);
    c.phone.StartRing("caller");
    IPhoneEventHandler* h = c.handedHandler;
    h->OnUnplugged();
    // Queued before the first unplug is handled, so it arrives when the device is already gone. It
    // must neither close again nor show a second message.
    h->OnUnplugged();
    QCoreApplication::processEvents();
    // The ring is stopped while the device can still be asked, and only then is it closed.
    EXPECT_EQ(c.log.calls, (std::vector<std::string>{"Ring caller", "StopRing", "PrepareClose", "Close"}));
    EXPECT_TRUE(c.log.deleted);
    EXPECT_FALSE(c.phone.IsConnected());
    EXPECT_FALSE(c.phone.IsRinging());
    EXPECT_EQ(actions.done, std::vector<std::string>{"status Halvenor 4012 unplugged"});
    EXPECT_FALSE(c.phone.StartRing("again"));
}

TEST(HWPhone, DestructionClosesTheDeviceAndOtherEventsPassThrough) {
    App();
    DeviceLog log;
    {
        // Made with new because deleteLater() below destroys it. The log stands outside the block,
        // so it outlives adapter and device.
        auto* phone = new HWPhoneInterface;
        phone->SetDeviceFinder([&](const QString&, IPhoneEventHandler*) {
            return std::unique_ptr<IHWPhoneDevice>(new FakeDevice(&log));
        });
        ASSERT_TRUE(phone->ProbeDevice("Halvenor 4012"));
        phone->StartRing("x");
        QEvent unknown(static_cast<QEvent::Type>(QEvent::registerEventType()));
        // An event type the adapter does not know is reported as not handled.
        EXPECT_FALSE(phone->event(&unknown));
        MyEvent idle(HWPhoneIdleEventType);
        // The idle event counts as handled although nothing is asked of the device, so it leaves
        // no trace in the calls compared below.
        EXPECT_TRUE(phone->event(&idle));
        // Deferred deletion still works through the adapter's event handler.
        QPointer<HWPhoneInterface> guard(phone);
        phone->deleteLater();
        // Deferred deletions are asked for by type, because plain event processing outside a
        // running event loop does not carry them out. The adapter's event handler must pass this
        // event on to QObject, or the object would never be deleted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(guard.isNull());
    }
    // Destroying a ringing adapter asks the same of the device as unplugging it: stop the ring,
    // prepare, close, and then delete.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"Ring x", "StopRing", "PrepareClose", "Close"}));
    EXPECT_TRUE(log.deleted);
}
