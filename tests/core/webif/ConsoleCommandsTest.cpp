// The console typed into the dial field of the real main page: every
// command with its reply box (captured), its effect on the program, and the
// "server" command held to hosts of the service's domain.
#include "tests/ui/windows/MainPageFixture.h"

#include "core/app/Autostart.h"
#include "core/app/OsInfo.h"
#include "core/webif/ConsoleCommands.h"
#include "engine/audio/voip_preprocessor.h"
#include "engine/iax2/iax_session.h"

#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace apptest;

namespace {

// One reply as the program would have shown it: its text and the flag that came with it.
struct Box {
    QString text;
    bool zorvelinButton = false;
};
// Global because Capture is a free function with no state of its own. The tests clear it before a
// command and then count its entries, so a missing box and a second one both fail.
std::vector<Box> gBoxes;

void Capture(const QString& text, bool zorvelinButton) { gBoxes.push_back({text, zorvelinButton}); }

// Puts Capture in place of the real reply box after the base fixture is set up, so a command does
// not stop the test with a window and its answer can be compared.
class ConsoleTest : public MainPageTest {
protected:
    void SetUp() override {
        MainPageTest::SetUp();
        SetConsoleReplyPresenter(&Capture);
        gBoxes.clear();
    }
    // Opens the settings afresh on each call, so it sees what the command wrote and not a value
    // kept by the test. A missing key gives -1, which matches neither the 0 nor the 1 the rows
    // expect.
    int StoredJitterbuffer() {
        QSettings* s = app_->OpenSettings();
        const int v = s->value(QStringLiteral("/Prefs/UseJitterbuffer"), -1).toInt();
        SoftphoneApp::CloseSettings(s);
        return v;
    }
};

// The state text for flags 5, that is 1 (noise reduction) plus 4 (echo cancellation). It is
// written out by hand, while other rows take their text from ConsoleFilterStateText, so the
// formatter itself is held to a fixed string here.
const char kState5[] =
    "Noise Reduction: ON\nAGC: OFF\nAAGC: OFF\nEcho Cancellation: ON\nComfort Noise: OFF\nBass Boost:\tOFF";

// Runs the whole table against one logged-in program. State carries over from row to row, so the
// rows cannot be reordered or removed one at a time: the "off" and "on" answers depend on what the
// rows before them set.
TEST_F(ConsoleTest, EveryCommandFromTheDialField) {
    // The peer gives the program something to log in to, and its record of received frames shows
    // at the end whether a command went out as a call.
    auto peer = StartPeer("silent", {"duration_ms=20000"});
    ASSERT_TRUE(peer);
    StartAndLogIn(*peer);
    // The host and the engine's jitter buffer switch are noted before the first command. Refused
    // "server" rows must leave the host as it was, and the "jb.enabled" rows must change the
    // stored setting but not the running engine.
    const QString host = app_->Account().callHost;
    const int engineJb = iax_use_jitterbuffer;
    const QString jbNow = engineJb ? "JitterBuffer is currently enabled" : "JitterBuffer is currently disabled";
    const QString version = QString("Zorvelin Zurareviv version 4.0.1119\nRunning on ") + OsInfo::description;
    const QString chatNow = Main()->GetJabberClient() ? "chat debug is off" : "chat is not connected";
    const auto st = [](int f) { return ConsoleFilterStateText(f); };
    const std::string entry = config_ + "/autostart/zorvelin.desktop";
    // The autostart entry names the running executable, which here is the test program, so the
    // expected Exec line is built from the same path and the same quoting.
    const std::string exec = Autostart::QuoteExec(QCoreApplication::applicationFilePath()).toStdString();
    // One command and what it must do. A null check means that the reply alone is compared.
    struct Row {
        const char* typed;
        QString reply;  // empty: no box at all
        bool zorvelin;
        std::function<void()> check;
    };
    // The filter rows form one chain of flags: 7 loses AGC (2) and becomes 5, and the three
    // rejected values leave it at 5. Bass boost (0x20) makes 0x25, noise reduction off 0x24, AAGC
    // (8) 0x2c, echo cancellation off 0x28, comfort noise (0x10) 0x38 and AGC 0x3a. Replies are
    // compared byte for byte, so a change to a message in the program needs the same change here,
    // spelling included.
    const std::vector<Row> table = {
        {" %version", version, false, nullptr},
        {" %Version = 12", version, false, nullptr},
        {" %help", "", false, nullptr},
        {" %=on", "", false, nullptr},
        {" %netstat", "", false, [&] { EXPECT_EQ(Main()->StatusDisplayMask() & 4, 0); }},
        {" %netstat=on", "Netstat display on", false, [&] { EXPECT_EQ(Main()->StatusDisplayMask() & 4, 4); }},
        {" %NetStat = OFF", "Netstat display off", false, [&] { EXPECT_EQ(Main()->StatusDisplayMask() & 4, 0); }},
        {" %netstat=", "Command syntax error", false, nullptr},
        {" %jb.enabled", jbNow, false, nullptr},
        {" %jb.enabled=off", "JitterBuffer disabled, please restart the application for the changes to take effect",
         false, [&] { EXPECT_EQ(StoredJitterbuffer(), 0); }},
        {" %jb.enabled=ON", "JitterBuffer enabled, please restart the application for the changes to take effect",
         false, [&] { EXPECT_EQ(StoredJitterbuffer(), 1); }},
        // The engine keeps its switch until the program restarts.
        {" %jb.enabled", jbNow, false, [&] { EXPECT_EQ(iax_use_jitterbuffer, engineJb); }},
        {" %jb.enabled=maybe", "Command syntax error", false, nullptr},
        {" %filters=7", "Filters successfully set\nFilter state:\n" + st(7), false,
         [] { EXPECT_EQ(voip_preprocessor_flags_get(), 7); }},
        {" %Filters . AGC = Off", QString("AGC fitler disabled. Current state of filters:\n") + kState5, false,
         [] { EXPECT_EQ(voip_preprocessor_flags_get(), 5); }},
        {" %filters=abc", "Number expected for filters", false, [] { EXPECT_EQ(voip_preprocessor_flags_get(), 5); }},
        {" %filters=-1", "Number expected for filters", false, [] { EXPECT_EQ(voip_preprocessor_flags_get(), 5); }},
        {" %filters=64", "Number expected for filters", false, [] { EXPECT_EQ(voip_preprocessor_flags_get(), 5); }},
        {" %filters", QString("Current state of filters:\n") + kState5, false, nullptr},
        {" %filters.bassboost=on", "Bass Boost fitler enabled. Current state of filters:\n" + st(0x25), false, nullptr},
        {" %filters.nr=off", "Noise Reduction fitler disabled. Current state of filters:\n" + st(0x24), false, nullptr},
        {" %filters.aagc=on", "AAGC fitler enabled. Current state of filters:\n" + st(0x2c), false, nullptr},
        {" %filters.ec=off", "EC fitler disabled. Current state of filters:\n" + st(0x28), false, nullptr},
        {" %filters.cn=on", "CN fitler enabled. Current state of filters:\n" + st(0x38), false, nullptr},
        {" %filters.agc=on", "AGC fitler enabled. Current state of filters:\n" + st(0x3a), false, nullptr},
        {" %filters.cn=x", "on/off must be specified", false, [] { EXPECT_EQ(voip_preprocessor_flags_get(), 0x3a); }},
        {" %filters=0", "Filters successfully set\nFilter state:\n" + st(0), false,
         [] { EXPECT_EQ(voip_preprocessor_flags_get(), 0); }},
        // Start at log-in is the autostart entry under the fixture's XDG_CONFIG_HOME.
        {" %startatboot", "Start at boot is curently disabled", true, nullptr},
        {" %startatboot=on", "Start at boot enabled", true,
         [&] { EXPECT_NE(zvtest::ReadFile(entry).find("\nExec=" + exec + "\n"), std::string::npos); }},
        {" %StartAtBoot", "Start at boot is curently enabled", true, nullptr},
        {" %startatboot=off", "Start at boot disabled", true, [&] { EXPECT_FALSE(zvtest::FileExists(entry)); }},
        {" %startatboot=1", "on/off expected", true, nullptr},
        // The codec settings as a fresh profile has them.
        {" %speexinfo",
         "Speex settings:\nSpeex is the preferred codec\nSpeex Tuning: enabled\nDecoding Enhancement: enabled\n"
         "Quality: 3.000000\nBitrate: 22000\nABR: 20000\nVBR: enabled\nComplexity: 3",
         true, nullptr},
        {" %codecinfo", "Allowed codecs:\nSpeex, \nPreferred Codec: Speex", true, nullptr},
        {" %chatdebug", chatNow, false, nullptr},
        // "server": a host of the service's domain, in memory only; anything
        // that would name another host or port is refused.
        {" %server=", "Command syntax error", false, [&] { EXPECT_EQ(app_->Account().callHost, host); }},
        {" %server=evil.example:4569", "Command syntax error", false, [&] { EXPECT_EQ(app_->Account().callHost, host); }},
        {" %server=evil.example/x", "Command syntax error", false, nullptr},
        {" %server=me@evil.example", "Command syntax error", false, nullptr},
        {" %server=ev il", "Command syntax error", false, [&] { EXPECT_EQ(app_->Account().callHost, host); }},
        {" %server=../../etc", "Command syntax error", false, nullptr},
        {" %Server = Alpha", "", false, [&] {
             // The typed "Alpha" is put in lower case and completed with the service's domain. The
             // next lines read the settings to see that the stored server did not follow.
             EXPECT_EQ(app_->Account().callHost.toStdString(), "alpha.zorvelin.net");
             QSettings* s = app_->OpenSettings();
             EXPECT_NE(s->value("/Servers/CallServer").toString().toStdString(), "alpha.zorvelin.net");
             SoftphoneApp::CloseSettings(s);
         }},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.typed);
        gBoxes.clear();
        DialFromPage(row.typed);
        Pump(20);
        if (row.reply.isEmpty()) {
            // The message is evaluated when the expectation fails, that is when gBoxes holds an
            // entry, so front() is not called on an empty vector.
            EXPECT_TRUE(gBoxes.empty()) << gBoxes.front().text.toStdString();
        } else {
            // An assertion that ends the test, because the lines below index the first entry.
            ASSERT_EQ(gBoxes.size(), 1u);
            EXPECT_EQ(gBoxes[0].text.toStdString(), row.reply.toStdString());
            EXPECT_EQ(gBoxes[0].zorvelinButton, row.zorvelin);
        }
        if (row.check) row.check();
        // A command is never a call and leaves the field empty.
        EXPECT_EQ(Js("$('dialField').value"), "");
    }
    // Looks for a call in three places after the whole table: the page's dial event, the outgoing
    // history, and the NEW frame with which an IAX2 call opens at the peer.
    EXPECT_FALSE(HasPrefix("onDial(")) << Dump();
    EXPECT_TRUE(app_->OutgoingHistory().Entries().empty());
    EXPECT_EQ(peer->Frames("rx", "IAX", "NEW").size(), 0u);
    // What a page hands over directly answers the same way.
    gBoxes.clear();
    // The direct entry point takes the command without the blank and percent sign of the dial
    // field. String() turns the script's boolean into text that Js can hand back for comparison.
    EXPECT_EQ(Js("String(softphone.executeInternalCommand('netstat = on'))"), "true");
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].text.toStdString(), "Netstat display on");
    // An unknown name answers false, so the page can tell it from a command that was handled.
    EXPECT_EQ(Js("String(softphone.executeInternalCommand('nosuch'))"), "false");
    // The flags are set through a free function and not through the fixture, so they are put back
    // to 0 for whatever runs later in this process.
    voip_preprocessor_flags_set(0);
}

// "speexinfo" and "codecinfo" follow the stored codec settings.
struct CodecSetup {
    // Settings written before the program starts. Keys not listed keep their defaults, which the
    // expected texts rely on: the first setup does not mention AllowSpeex, yet Speex is in its
    // list of allowed codecs.
    std::vector<std::pair<const char*, QVariant>> values;
    const char* speex;
    const char* codecs;
};
// The first setup turns every tuning value away from its default, and an ABR of 0 must read
// "disabled" while the bitrate is printed as a number. The second forbids Speex and stores 3 as
// the preferred codec, which matches no known codec and must be named as such. Its tuning lines
// show the defaults.
const CodecSetup kCodecSetups[] = {
    {{{"/Codecs/AllowiLBC", 1}, {"/Codecs/AllowGSM", 1}, {"/Codecs/AllowuLaw", 1}, {"/Codecs/AllowaLaw", 1},
      {"/Codecs/Preferred", 1024}, {"/Codecs/SpeexTune/SPXTune", 0}, {"/Codecs/SpeexTune/SPXEnhance", 0},
      {"/Codecs/SpeexTune/SPXQuality", 2.7}, {"/Codecs/SpeexTune/SPXBitrate", 8000},
      {"/Codecs/SpeexTune/SPXABR", 0}, {"/Codecs/SpeexTune/SPXVBR", 0}, {"/Codecs/SpeexTune/SPXComplexity", 5}},
     "Speex settings:\nSpeex is allowed, but is NOT the preferred codec\nSpeex Tuning: disabled\n"
     "Decoding Enhancement: disabled\nQuality: 2.700000\nBitrate: 8000\nABR: disabled\nVBR: disabled\n"
     "Complexity: 5",
     "Allowed codecs:\niLBC, GSM, Speex, uLaw, aLaw, \nPreferred Codec: iLBC"},
    {{{"/Codecs/AllowSpeex", 0}, {"/Codecs/AllowGSM", 1}, {"/Codecs/Preferred", 3}},
     "Speex settings:\nSpeex is currently NOT allowed\nSpeex Tuning: enabled\nDecoding Enhancement: enabled\n"
     "Quality: 3.000000\nBitrate: 22000\nABR: 20000\nVBR: enabled\nComplexity: 3",
     "Allowed codecs:\nGSM, \nPreferred Codec: <unknown codec>"},
};

// The parameter is an index into kCodecSetups, and ConsoleTest brings the captured replies.
class CodecSummaries : public ConsoleTest, public ::testing::WithParamInterface<int> {};

TEST_P(CodecSummaries, FollowTheStoredSettings) {
    const CodecSetup& setup = kCodecSetups[GetParam()];
    // The values go in before StartApp, so the program comes up with them as it would with a
    // user's existing profile.
    for (const auto& v : setup.values) Set(v.first, v.second);
    ASSERT_TRUE(StartApp());
    const std::pair<const char*, const char*> rows[] = {{" %speexinfo", setup.speex}, {" %codecinfo", setup.codecs}};
    for (const auto& [typed, reply] : rows) {
        gBoxes.clear();
        // Calls the dial routine directly with the text as typed, leading blank and percent sign
        // included, since the way through the page is covered by the table test.
        Main()->Dial(QString::fromLatin1(typed), QString(), QString(), QString());
        ASSERT_EQ(gBoxes.size(), 1u) << typed;
        EXPECT_EQ(gBoxes[0].text.toStdString(), reply);
        EXPECT_TRUE(gBoxes[0].zorvelinButton);
    }
}

// These are indexes into kCodecSetups: a new setup there is not run until its index is added here.
INSTANTIATE_TEST_SUITE_P(Settings, CodecSummaries, ::testing::Values(0, 1));

// When the autostart entry cannot be written, the command still counts as handled, but its reply
// must report the state that is really left and not claim success.
TEST_F(ConsoleTest, StartAtBootThatDoesNotTakeAnswersWithTheStateLeft) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    ASSERT_TRUE(StartApp());
    ASSERT_TRUE(Main()->IsPageLoaded());
    const std::string folder = config_ + "/autostart";
    // Mode 0500 lets the owner list and enter the folder but not create a file in it, so writing
    // the entry fails although the folder exists.
    ASSERT_EQ(mkdir(folder.c_str(), 0500), 0);
    gBoxes.clear();
    EXPECT_EQ(Js("String(softphone.executeInternalCommand('startatboot=on'))"), "true");
    // Write permission comes back before the next assertion that can end the test, so a failure
    // does not leave a folder behind that cannot be emptied.
    chmod(folder.c_str(), 0700);
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].text.toStdString(), "Start at boot is curently disabled");
    EXPECT_FALSE(zvtest::FileExists(folder + "/zorvelin.desktop"));
}

// Calls the command function without a program or page around it. The result says whether the name
// was recognised and not whether the command succeeded: "netstat=x" answers true and replies with
// a syntax error, while a bare "netstat" answers false without a box.
TEST(ConsoleParse, KnownNamesAnswerTrueUnknownFalse) {
    SetConsoleReplyPresenter(&Capture);
    int mask = 0;
    // A switch without callbacks stands for a program with no chat client, which is why
    // "chatdebug=on" answers that chat is not connected.
    const ConsoleChatSwitch none;
    bool debug = false;
    // Reads and writes the local variable, so the rows below can check the switch itself as well
    // as the reply.
    ConsoleChatSwitch chat{[&] { return debug; }, [&](bool on) { debug = on; }};
    const struct {
        const char* command;
        bool known;
        const char* reply;
    } table[] = {
        {"", false, nullptr},          {"  \t ", false, nullptr},    {"netstat", false, nullptr},
        {"help", false, nullptr},      {"netstat=x", true, "Command syntax error"},
        {"chatdebug=on", true, "chat is not connected"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.command);
        gBoxes.clear();
        EXPECT_EQ(ExecuteConsoleCommand(row.command, mask, none), row.known);
        if (row.reply) {
            ASSERT_EQ(gBoxes.size(), 1u);
            EXPECT_EQ(gBoxes[0].text.toStdString(), row.reply);
        } else {
            EXPECT_TRUE(gBoxes.empty());
        }
    }
    // With a chat client the switch is read and set.
    const struct {
        const char* command;
        const char* reply;
        // The value of debug once the row has run. It carries over: "chatdebug=" is refused while
        // the switch is on and must leave it on for the "off" row to turn it off.
        bool after;
    } chatRows[] = {{"chatdebug", "chat debug is off", false},   {"chatdebug=on", "chat debug enabled", true},
                    {"ChatDebug", "chat debug is on", true},     {"chatdebug=", "on/off expected", true},
                    {"chatdebug=off", "chat debug disabled", false}};
    for (const auto& row : chatRows) {
        SCOPED_TRACE(row.command);
        gBoxes.clear();
        EXPECT_TRUE(ExecuteConsoleCommand(row.command, mask, chat));
        ASSERT_EQ(gBoxes.size(), 1u);
        EXPECT_EQ(gBoxes[0].text.toStdString(), row.reply);
        EXPECT_EQ(debug, row.after);
    }
    // Takes Capture out again, as this test has no fixture to do so.
    SetConsoleReplyPresenter(nullptr);
}

}  // namespace
