/*
 * Tests the Base64 helpers, the protected form of a stored password and its way into and out of
 * the settings file. The early tests hand a FixedKeyStore to EncodeStoredPassword and
 * DecodeStoredPassword, so the conversions and their failures run without a keyring. The
 * SecretServiceTest cases call the forms without a key store argument, which need the session
 * started once for that suite, and go on to the settings file through SettingsStores. The case
 * without any secret service needs a different environment, so this binary runs itself again as a
 * child with one filtered test.
 */
#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/app/SettingsStores.h"
#include "core/services/PasswordStore.h"
#include "tests/core/services/SecretServiceSession.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QSettings>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WriteFile;

namespace {

// Encodes and checks the length contract on the way: Base64EncodeLen counts the closing NUL, so
// the return value must equal it and the last counted byte must be zero. The '#' filling makes a
// missing terminator visible, since a zeroed buffer would hide it.
std::string Encode(const std::string& bytes) {
    std::vector<char> out(static_cast<size_t>(Base64EncodeLen(static_cast<int>(bytes.size()))) + 2, '#');
    int written = Base64Encode(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()));
    EXPECT_EQ(written, Base64EncodeLen(static_cast<int>(bytes.size())));
    EXPECT_EQ(out[static_cast<size_t>(written) - 1], '\0');
    return std::string(out.data());
}

// Decodes and checks that Base64DecodeLen was large enough. That length is an upper bound
// including one terminator, so the byte count may be at most cap - 1. The 0xEE filling proves that
// the zero after the last byte was written by the decoder.
std::string Decode(const std::string& text) {
    const int cap = Base64DecodeLen(text.c_str());
    std::vector<unsigned char> out(static_cast<size_t>(cap) + 2, 0xEE);
    int n = Base64Decode(out.data(), text.c_str());
    EXPECT_LE(n, cap - 1);
    EXPECT_EQ(out[static_cast<size_t>(n)], 0);
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

TEST(Base64, Rfc4648VectorsBothWays) {
    const struct { const char* plain; const char* encoded; } vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(Encode(v.plain), v.encoded) << v.plain;
        EXPECT_EQ(Decode(v.encoded), v.plain) << v.encoded;
    }
}

TEST(Base64, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
    // decodeLen is the room to reserve, not the exact result: the valid characters before the
    // stop, rounded up to groups of four, times three, plus one. "Zm9vYg" has 6 characters, so two
    // groups give 2 * 3 + 1 = 7, although only the 4 bytes of "foob" come out. Text that stops at
    // once still needs 1 for the terminator.
    const struct { const char* text; std::string bytes; int decodeLen; } cases[] = {
        {"QUJD\nREVG", "ABC", 4},     // a line break ends the text
        {"Zm9v*YmFy", "foo", 4},
        {"Zm9v YmFy", "foo", 4},
        {"Zg==Zm9v", "f", 4},         // "=" is not in the alphabet
        {"Z", "", 4},                 // a lone character carries no whole byte
        {"Zm", "f", 4},
        {"Zm8", "fo", 4},
        {"Zm9vYg", "foob", 7},
        {"", "", 1},
        {"=", "", 1},
        {"\xC3\xA9QUJD", "", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
        EXPECT_EQ(Base64DecodeLen(c.text), c.decodeLen) << c.text;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    // The fixed seed repeats the same bytes on each run, so a failure can be reproduced. Lengths 0
    // to 69 pass many times through the three remainders modulo 3, which decide the padding.
    std::mt19937 rng(4648);
    for (int len = 0; len < 70; ++len) {
        std::string bytes;
        for (int i = 0; i < len; ++i) bytes.push_back(static_cast<char>(rng() & 0xFF));
        std::string text = Encode(bytes);
        EXPECT_EQ(text.size(), static_cast<size_t>(Base64EncodeLen(len) - 1));
        EXPECT_EQ(Decode(text), bytes) << len;
    }
}

// A key held in memory: lets the conversions be tested without a desktop.
class FixedKeyStore : public IPasswordKeyStore {
public:
    // The key is 32 bytes, the size AES-256 takes. Another fill character gives a store with a
    // different but equally valid key.
    explicit FixedKeyStore(char fill = 'k') : key(32, fill) {}
    QByteArray GetKey(bool create) override {
        // Counted before the possible throw, so that a refused request also shows up in calls.
        ++calls;
        lastCreate = create;
        if (unreachable) throw MyException("no secret store here");
        return key;
    }
    // Public so that a test can protect a value by hand under the same key the store returns.
    QByteArray key;
    bool unreachable = false;
    bool lastCreate = false;
    int calls = 0;
};

bool OnlyBase64Text(const QString& s) {
    for (QChar c : s) {
        // A character outside Latin-1 becomes 0 here, which falls in none of the ranges and is
        // rejected. An empty string passes.
        const char l = c.toLatin1();
        if (!((l >= 'A' && l <= 'Z') || (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '+' ||
              l == '/' || l == '='))
            return false;
    }
    return true;
}

TEST(StoredPassword, ProtectedFormRoundTripsAndHidesThePassword) {
    FixedKeyStore keys;
    const QString passwords[] = {QStringLiteral("secret"), QString::fromLatin1("p\xE4sswort\xFF"),
                                 QString(300, QLatin1Char('x')), QStringLiteral("a")};
    for (const QString& pw : passwords) {
        const QString stored = EncodeStoredPassword(pw, keys);
        ASSERT_TRUE(IsProtectedStoredPassword(stored));
        EXPECT_TRUE(stored.startsWith(QLatin1String("$zv1$")));
        // The mark "$zv1$" is five characters long, so the Base64 body begins at index 5. The "$"
        // lies outside the Base64 alphabet, which keeps the mark distinct from a plain Base64
        // value.
        EXPECT_TRUE(OnlyBase64Text(stored.mid(5))) << stored.toStdString();
        EXPECT_FALSE(stored.contains(QString::fromLatin1(pw.toLatin1().toBase64())));
        EXPECT_EQ(DecodeStoredPassword(stored, keys), pw);
        // A fresh nonce each time: equal passwords do not give equal values.
        EXPECT_NE(EncodeStoredPassword(pw, keys), stored);
    }
    // lastCreate remembers just the latest request, and the loop ends with an encoding. A decoding
    // therefore has to come last before the check.
    DecodeStoredPassword(EncodeStoredPassword(QStringLiteral("x"), keys), keys);
    EXPECT_FALSE(keys.lastCreate);  // decoding never creates a key
}

TEST(StoredPassword, EmptyPasswordIsStoredEmptyWithoutTheKey) {
    FixedKeyStore keys;
    // With this set, a request for the key would throw. The check of calls below also catches a
    // request whose exception was swallowed.
    keys.unreachable = true;
    EXPECT_EQ(EncodeStoredPassword(QString(), keys), QString());
    EXPECT_EQ(DecodeStoredPassword(QString(), keys), QString());
    EXPECT_EQ(keys.calls, 0);
}

TEST(StoredPassword, OlderPlainFormIsReadWithoutTheKey) {
    FixedKeyStore keys;
    keys.unreachable = true;
    // Values without the mark are plain Base64 and follow the rules of the decoder above: reading
    // stops at the first foreign character, so "!!!" gives an empty password and not an error.
    const struct { const char* stored; const char* password; } cases[] = {
        {"c2VjcmV0", "secret"},
        {"c2XfmpA2\nLAl6wpG=", "secret"},  // only the part before the line break
        {"YWIAY2Q=", "ab"},                // up to the first NUL byte
        {"cORzcw==", "p\xE4ss"},          // 8-bit text
        {"!!!", ""},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(IsProtectedStoredPassword(QLatin1String(c.stored)));
        EXPECT_EQ(DecodeStoredPassword(QLatin1String(c.stored), keys), QString::fromLatin1(c.password))
            << c.stored;
    }
    EXPECT_EQ(keys.calls, 0);
}

// A value protected the way earlier versions did it: the password's Latin-1
// bytes under the same key, nonce, tag and associated data.
QString ProtectLikeEarlierVersions(const QByteArray& plain, const QByteArray& key) {
    // The associated data is not stored in the value but enters the tag. It must match the
    // decoder's string byte for byte, or the tag check fails.
    const char aad[] = "Zorvelin/Accounts/Default/Password";
    // Layout: 12 bytes nonce, the ciphertext, 16 bytes tag. GCM keeps the length of the plain
    // text, so "plain" gives 12 + 5 + 16 = 33 bytes, which is 44 Base64 characters after the mark.
    QByteArray out(12 + plain.size() + 16, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    RAND_bytes(nonce, 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce itself is handed over.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), nonce);
    // A null output buffer feeds the bytes in as associated data, which must happen before any
    // plain text. sizeof counts the closing NUL, hence the - 1.
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad), sizeof(aad) - 1);
    EVP_EncryptUpdate(ctx, nonce + 12, &len, reinterpret_cast<const unsigned char*>(plain.constData()),
                      plain.size());
    // GCM writes no further bytes here, but the tag can be fetched only after this call.
    EVP_EncryptFinal_ex(ctx, nonce + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, nonce + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return QStringLiteral("$zv1$") + QString::fromLatin1(out.toBase64());
}

TEST(StoredPassword, EveryCharacterSurvivesAndEarlierLatin1ValuesStillRead) {
    FixedKeyStore keys;
    // None of these strings fits into Latin-1, and the last one starts with a character that takes
    // two QChars. They come back whole only if the protected bytes use a wider encoding.
    const QString passwords[] = {QString::fromUtf8("\xE2\x82\xAC" "uro"),                  // "€uro"
                                 QString::fromUtf8("\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87-7\xC3\xBC"),  // "Ключ-7ü"
                                 QString::fromUtf8("\xF0\x9F\x94\x91 key")};
    for (const QString& pw : passwords)
        EXPECT_EQ(DecodeStoredPassword(EncodeStoredPassword(pw, keys), keys), pw) << pw.toStdString();
    // Earlier versions protected Latin-1 bytes; those that are no valid UTF-8 read as before.
    EXPECT_EQ(DecodeStoredPassword(ProtectLikeEarlierVersions("p\xE4sswort\xFF", keys.key), keys),
              QString::fromLatin1("p\xE4sswort\xFF"));
    // Plain ASCII has the same bytes in Latin-1 and UTF-8, so it reads the same whichever way the
    // decoder takes it.
    EXPECT_EQ(DecodeStoredPassword(ProtectLikeEarlierVersions("plain", keys.key), keys), QStringLiteral("plain"));
}

TEST(StoredPassword, ChangedValuesGiveAnErrorNeverAnotherPassword) {
    FixedKeyStore keys;
    const QString stored = EncodeStoredPassword(QStringLiteral("correct horse"), keys);
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    int changed = 0;
    // Counts the positions visited, from behind the mark up to the padding. With the layout of
    // ProtectLikeEarlierVersions, 13 password bytes make 41 bytes in all, thus 55 characters and
    // one "=".
    int tried = 0;
    // Every character of the Base64 body replaced by another alphabet character.
    for (int i = 5; i < stored.size() && stored[i] != QLatin1Char('='); ++i, ++tried) {
        QString bad = stored;
        int pos = alphabet.indexOf(bad[i]);
        // A step of 17 modulo 64 always lands on another alphabet character: "A" at 0 becomes "R"
        // at 17, and "/" at 63 becomes "Q" at 16.
        bad[i] = alphabet[(pos + 17) % 64];
        try {
            QString out = DecodeStoredPassword(bad, keys);
            // Only the unused low bits of the last character can change nothing.
            EXPECT_EQ(out, QStringLiteral("correct horse")) << i;
        } catch (const MyException& e) {
            EXPECT_NE(std::string(e.what()).find("DecodeStoredPassword"), std::string::npos);
            ++changed;
        }
    }
    // Without this count a decoder that ignored the changes would pass, since returning the right
    // password is accepted above. Just one position may go unnoticed.
    EXPECT_GE(changed, tried - 1);

    // The last entry is 12 + 16 = 28 bytes, exactly nonce and tag with no room for ciphertext.
    const QString broken[] = {
        stored.left(stored.size() - 6),     // cut short
        QStringLiteral("$zv1$"),            // mark only
        QStringLiteral("$zv1$AAAA"),        // shorter than nonce and tag
        QStringLiteral("$zv1$") + QString::fromLatin1(QByteArray(28, '\0').toBase64()),
    };
    for (const QString& b : broken) EXPECT_THROW(DecodeStoredPassword(b, keys), MyException) << b.toStdString();

    FixedKeyStore otherKey('o');
    EXPECT_THROW(DecodeStoredPassword(stored, otherKey), MyException);
}

TEST(StoredPassword, UnreachableKeyStoreRefusesToStore) {
    FixedKeyStore keys;
    keys.unreachable = true;
    try {
        EncodeStoredPassword(QStringLiteral("secret"), keys);
        FAIL() << "stored without a key";
    } catch (const MyException& e) {
        // The message must hold both parts: the refusal for the user and the key store's own
        // reason, which would otherwise be lost.
        EXPECT_NE(std::string(e.what()).find("cannot be stored securely"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("no secret store here"), std::string::npos) << e.what();
    }
    FixedKeyStore good;
    const QString stored = EncodeStoredPassword(QStringLiteral("secret"), good);
    EXPECT_THROW(DecodeStoredPassword(stored, keys), MyException);
}

// ------------------------------------------------------------ with the Secret Service

std::string SelfPath() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A portable install in a temporary folder: all files stay in it.
struct PortableProgram {
    // Declared before stores, whose initializer uses its path. Destruction runs in reverse, so the
    // folder outlives the stores.
    TempDir dir;
    SettingsStores stores{QString::fromStdString(dir.path())};
    PortableProgram() {
        // Must be on disk before ReadBootConfig runs, as that call is what picks up the portable
        // setting.
        WriteFile(dir.file("appBoot.conf"), "IsPortableInstall=true\n");
        stores.ReadBootConfig();
    }
    // Reads the file itself and not through QSettings, so the tests see the text that really lies
    // on disk.
    std::string MainStoreText() const { return ReadFile(dir.file("Zorvelin.conf")); }
};

// Stores bare Base64 without the mark, the form older values have. Closing the settings comes
// before any look at the file.
void WriteOldPlainPassword(SettingsStores& stores, const char* password) {
    QSettings* s = stores.OpenSettings();
    s->setValue(QLatin1String(SettingsKeys::kAccountPassword), QString::fromLatin1(QByteArray(password).toBase64()));
    SettingsStores::CloseSettings(s);
}

class SecretServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir();
        // HOME is set before the session starts, so that processes started from here inherit the
        // temporary folder and not the user's own.
        setenv("HOME", home_->path().c_str(), 1);
        session_ = new zvtest::SecretServiceSession();
        if (!session_->Start(home_->path(), &startError_)) {
            // A null session_ marks the failed start; startError_ keeps the reason for SetUp to
            // report.
            delete session_;
            session_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        // The session goes first, because it was started on the folder that home_ owns.
        delete session_;
        session_ = nullptr;
        delete home_;
        home_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // session.
        ASSERT_NE(session_, nullptr) << "no secret service for the test: " << startError_;
        // Each test begins without a key. The result is ignored, since there may be none to
        // delete.
        SecretServiceKeyStore::DeleteKey();
    }
    static zvtest::SecretServiceSession* session_;
    static TempDir* home_;
    static std::string startError_;
};
zvtest::SecretServiceSession* SecretServiceTest::session_ = nullptr;
TempDir* SecretServiceTest::home_ = nullptr;
std::string SecretServiceTest::startError_;

TEST_F(SecretServiceTest, RoundTripKeepsTheKeyOnlyInTheKeyring) {
    const QString stored = EncodeStoredPassword(QStringLiteral("hunter2"));
    EXPECT_TRUE(IsProtectedStoredPassword(stored));
    EXPECT_EQ(DecodeStoredPassword(stored), QStringLiteral("hunter2"));

    // The key is a keyring item of its own, and it is not part of the value.
    zvtest::ProcessResult r = zvtest::RunProcess(
        {"/usr/bin/secret-tool", "lookup", "application", "Zorvelin", "item", "stored-password-key"}, {}, 10);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.size(), 64u) << r.out;
    EXPECT_FALSE(stored.contains(QString::fromStdString(r.out)));

    // The same key serves the next value; a lost key makes old values unreadable.
    const QString second = EncodeStoredPassword(QStringLiteral("other"));
    EXPECT_EQ(DecodeStoredPassword(second), QStringLiteral("other"));
    // Here the result counts: a key must exist after the encodings, and the next check means
    // something only once it is gone.
    ASSERT_TRUE(SecretServiceKeyStore::DeleteKey());
    EXPECT_THROW(DecodeStoredPassword(stored), MyException);
}

TEST_F(SecretServiceTest, OlderPlainValueIsReplacedOnFirstRead) {
    PortableProgram program;
    WriteOldPlainPassword(program.stores, "hunter2");
    const std::string oldText = QByteArray("hunter2").toBase64().toStdString();
    // Proves that the old text was in the file. Otherwise its absence further down would show
    // nothing.
    ASSERT_NE(program.MainStoreText().find(oldText), std::string::npos);

    QSettings* s = program.stores.OpenSettings();
    EXPECT_EQ(SettingsStores::LoadStoredPassword(*s), QStringLiteral("hunter2"));
    SettingsStores::CloseSettings(s);

    const std::string file = program.MainStoreText();
    EXPECT_EQ(file.find(oldText), std::string::npos) << file;
    EXPECT_EQ(file.find("hunter2"), std::string::npos) << file;
    EXPECT_NE(file.find("$zv1$"), std::string::npos) << file;

    s = program.stores.OpenSettings();
    EXPECT_EQ(SettingsStores::LoadStoredPassword(*s), QStringLiteral("hunter2"));
    SettingsStores::CloseSettings(s);
    // Comparing the whole text is enough to detect a rewrite: protecting the same password again
    // would take a fresh nonce and change the value.
    EXPECT_EQ(program.MainStoreText(), file);  // a protected value is left as it is

    struct stat st;
    ASSERT_EQ(stat(program.dir.file("Zorvelin.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecretServiceTest, SavedPasswordReadsBack) {
    PortableProgram program;
    QSettings* s = program.stores.OpenSettings();
    SettingsStores::SaveStoredPassword(*s, QStringLiteral("s3cr\xE9t"));
    SettingsStores::CloseSettings(s);
    // Searches for the ASCII part only, so the check does not depend on how the "é" would be
    // written.
    EXPECT_EQ(program.MainStoreText().find("s3cr"), std::string::npos);
    s = program.stores.OpenSettings();
    EXPECT_EQ(SettingsStores::LoadStoredPassword(*s), QStringLiteral("s3cr\xE9t"));
    SettingsStores::CloseSettings(s);
}

// Runs in a child process whose D-Bus address leads nowhere.
TEST(NoSecretServiceChild, StoringIsRefusedAndNothingWeakerWritten) {
    // In a normal run of the whole binary the variable is not set by these tests, and the service
    // may well be reachable, so the test steps aside.
    if (!getenv("ZV_PW_CHILD")) GTEST_SKIP() << "runs only inside NoSecretService.Refused";
    PortableProgram program;
    QSettings* s = program.stores.OpenSettings();
    // An ordinary value beside the password: finding "alice" later shows that the file was
    // written, so the missing password entry is no accident of an empty file.
    s->setValue(QLatin1String(SettingsKeys::kAccountUsername), QStringLiteral("alice"));
    try {
        SettingsStores::SaveStoredPassword(*s, QStringLiteral("hunter2"));
        ADD_FAILURE() << "stored without a secret service";
    } catch (const MyException& e) {
        EXPECT_NE(std::string(e.what()).find("cannot be stored securely"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Secret Service"), std::string::npos) << e.what();
    }
    SettingsStores::CloseSettings(s);
    std::string file = program.MainStoreText();
    EXPECT_NE(file.find("alice"), std::string::npos);
    EXPECT_EQ(file.find("Password"), std::string::npos) << file;

    // An older plain value cannot be protected here: it goes, the password
    // is still there for this run.
    WriteOldPlainPassword(program.stores, "hunter2");
    s = program.stores.OpenSettings();
    EXPECT_EQ(SettingsStores::LoadStoredPassword(*s), QStringLiteral("hunter2"));
    SettingsStores::CloseSettings(s);
    file = program.MainStoreText();
    EXPECT_EQ(file.find(QByteArray("hunter2").toBase64().toStdString()), std::string::npos) << file;

    // 60 characters decode to 45 bytes, which leaves 17 after nonce and tag. The value is
    // therefore long enough in form, and reading it must still end in an error.
    EXPECT_THROW(DecodeStoredPassword(QStringLiteral("$zv1$") + QString(60, QLatin1Char('A'))), MyException);
}

TEST(NoSecretService, Refused) {
    TempDir home;
    // The filter names only the child suite, so the child does not start this test again. The bus
    // address points to a socket path in a fresh folder where nothing listens.
    zvtest::ProcessResult r = zvtest::RunProcess(
        {SelfPath(), "--gtest_filter=NoSecretServiceChild.*"},
        {"ZV_PW_CHILD=1", "HOME=" + home.path(), "DISPLAY=",
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.file("no-bus-here")},
        60);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The exit code alone is not enough, because a skipped test or a filter without a match also
    // ends with 0. This line appears only if one test really passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
