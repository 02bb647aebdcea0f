/*
 * Converts a password to a storable text and back. Encoding encrypts the UTF-8 bytes with
 * AES-256-GCM, packs nonce, ciphertext and tag into one block, and writes that block as Base64
 * behind a mark. Decoding tests for the mark first: marked text is decrypted, unmarked text is
 * only Base64-decoded and needs no key. The key is kept apart from the text, in the desktop's
 * Secret Service, and is made there by the first encode that finds none. Callers may pass another
 * key store; it must hand out a key of 32 bytes.
 */
#include "core/services/PasswordStore.h"

#include "core/app/MyException.h"
#include "core/services/Logger.h"

#include <QTextCodec>

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// A character's index is its 6-bit value, so the order must agree with Base64Value: 'a' stands at
// 26, '0' at 52.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, -1 for everything else.
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Both Base64DecodeLen and Base64Decode measure with this, so buffer size and output agree. The
// run ends at the NUL, at '=' padding or at a foreign character such as a line break; whatever
// follows is ignored.
int LeadingAlphabetChars(const char* text) {
    int m = 0;
    while (text[m] != '\0' && Base64Value(static_cast<unsigned char>(text[m])) >= 0) ++m;
    return m;
}

// "$" is outside the Base64 alphabet, so no plain value can begin like this.
const char kProtectedMark[] = "$zv1$";
// sizeof counts the closing NUL, hence the minus one: 5 characters.
const int kMarkLength = sizeof(kProtectedMark) - 1;

// These lengths fix the layout of stored values, so changing one makes existing values unreadable.
// A password of 10 bytes gives a block of 12 + 10 + 16 = 38 bytes.
const int kKeyBytes = 32;
const int kNonceBytes = 12;
const int kTagBytes = 16;
// Binds the ciphertext to its place: a value copied to another key fails.
const char kAssociatedData[] = "Zorvelin/Accounts/Default/Password";

// The schema name and the two attributes together identify the key's item. With another name the
// lookup misses the existing key, and values encrypted under it can no longer be read.
const SecretSchema* KeySchema() {
    static const SecretSchema schema = {
        "org.zorvelin.Softphone.StoredPasswordKey",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"item", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}
// Lookup, store and clear must pass the same pair, or they would work on different items.
const char kAttrApplication[] = "Zorvelin";
const char kAttrItem[] = "stored-password-key";

// Takes ownership of the error: the message is copied before the free, and the caller must not use
// the pointer afterwards. Null is accepted, for a call that failed without giving a reason.
QString GErrorText(GError* error) {
    QString text = error && error->message ? QString::fromUtf8(error->message)
                                           : QStringLiteral("unknown error");
    if (error) g_error_free(error);
    return text;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Wipes a key buffer when it goes out of scope.
struct KeyWiper {
    // A reference, so the wiper can be set up while the key is still empty and wipes what is
    // assigned later. Declare it after the key, so that it is destroyed first.
    QByteArray& key;
    ~KeyWiper() {
        if (!key.isEmpty()) OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
    }
};

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The key must hold 32 bytes: the cipher reads that many without checking, so the caller tests the
// length first. GCM ciphertext is as long as its plain text, so the block can be sized up front.
QByteArray Protect(const QByteArray& plain, const QByteArray& key) {
    QByteArray out(kNonceBytes + plain.size() + kTagBytes, '\0');
    unsigned char* nonce = reinterpret_cast<unsigned char*>(out.data());
    unsigned char* body = nonce + kNonceBytes;
    // GCM breaks down if a nonce repeats under one key, so each call draws a new one. The same
    // password therefore encodes to a different text each time.
    if (RAND_bytes(nonce, kNonceBytes) != 1) {
        throw MyException("EncodeStoredPassword: Could not get random bytes for the password encryption");
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order is binding: cipher, nonce length, key with nonce, associated data (null output),
    // plain text, final step, tag. The nonce length must be set before the nonce is read, and the
    // tag exists only after the final step. The first failure, a null context included, skips the
    // rest.
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.constData()), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                                reinterpret_cast<const unsigned char*>(kAssociatedData),
                                static_cast<int>(sizeof(kAssociatedData) - 1)) == 1 &&
              EVP_EncryptUpdate(ctx.get(), body, &len,
                                reinterpret_cast<const unsigned char*>(plain.constData()),
                                plain.size()) == 1 &&
              len == plain.size() && EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                                  body + plain.size()) == 1;
    if (!ok) throw MyException("EncodeStoredPassword: Password encryption failed");
    return out;
}

// Takes the block apart again by position, so n must be its exact length: the last 16 bytes are
// read as the tag. A short block, a wrong key and changed data give the same message.
QByteArray Unprotect(const unsigned char* data, int n, const QByteArray& key) {
    const char* failure =
        "DecodeStoredPassword: The stored password could not be decrypted; it was changed "
        "or its key is missing. Please enter the password again";
    if (n < kNonceBytes + kTagBytes) throw MyException(failure);
    const unsigned char* nonce = data;
    const unsigned char* body = data + kNonceBytes;
    const int bodyLen = n - kNonceBytes - kTagBytes;
    QByteArray plain(bodyLen, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The control call takes a pointer to non-const data, so the tag is copied out of the const
    // input.
    std::vector<unsigned char> tag(body + bodyLen, body + bodyLen + kTagBytes);
    // The update step writes plain text before anything is verified; only the final step compares
    // the tag. Nothing in plain may be used until ok is known. The associated data must match that
    // of Protect byte for byte.
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.constData()), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                                reinterpret_cast<const unsigned char*>(kAssociatedData),
                                static_cast<int>(sizeof(kAssociatedData) - 1)) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                body, bodyLen) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                  &len) == 1;
    if (!ok) {
        // The buffer may already hold decrypted bytes although the tag did not match.
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        throw MyException(failure);
    }
    return plain;
}

// Bytes up to the first NUL, read as 8-bit text.
QString Latin1UpToNul(const QByteArray& bytes) {
    int end = bytes.indexOf('\0');
    return QString::fromLatin1(bytes.constData(), end < 0 ? bytes.size() : end);
}

// The protected form holds UTF-8; values protected by earlier versions hold
// Latin-1, which is read as such wherever it is no valid UTF-8.
QString Utf8UpToNul(const QByteArray& bytes) {
    int end = bytes.indexOf('\0');
    const int n = end < 0 ? bytes.size() : end;
    // The state reports both bad sequences and one cut off at the end. A Latin-1 password ending
    // in byte 0xE9 leaves an unfinished sequence, so remainingChars is not zero and the bytes are
    // read as Latin-1.
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), n, &state);
    if (state.invalidChars == 0 && state.remainingChars == 0) return text;
    return QString::fromLatin1(bytes.constData(), n);
}

}  // namespace

// ---------------------------------------------------------------- Base64

int Base64EncodeLen(int n) { return (n + 2) / 3 * 4 + 1; }

// Returns the length with the closing NUL, the same count as Base64EncodeLen: 4 bytes give (4 + 2)
// / 3 * 4 + 1 = 9. The output buffer must have that room.
int Base64Encode(char* out, const unsigned char* bytes, int n) {
    int o = 0;
    int i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form 24 bits, read as four 6-bit digits: "Man" is 0x4D616E, digits 19, 22,
        // 5, 46, written "TWFu".
        unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // One byte left over needs two digits and two pads ("M" gives "TQ=="); two bytes need three
    // digits and one pad ("Ma" gives "TWE=").
    if (n - i == 1) {
        unsigned v = unsigned(bytes[i]) << 16;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
    out[o] = '\0';
    return o + 1;
}

// An upper bound with room for the NUL, as a partial group counts as a full one: "TQ==" has 2
// alphabet characters and gives 4, though it decodes to 1 byte.
int Base64DecodeLen(const char* text) {
    int m = LeadingAlphabetChars(text);
    return (m + 3) / 4 * 3 + 1;
}

// Returns the byte count without the closing NUL, unlike Base64Encode. Decoded data can contain
// NUL bytes, so callers must go by this count.
int Base64Decode(unsigned char* out, const char* text) {
    const int m = LeadingAlphabetChars(text);
    int o = 0;
    int i = 0;
    for (; i + 4 <= m; i += 4) {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 6) | unsigned(Base64Value(static_cast<unsigned char>(text[i + k])));
        out[o++] = static_cast<unsigned char>(v >> 16);
        out[o++] = static_cast<unsigned char>(v >> 8);
        out[o++] = static_cast<unsigned char>(v);
    }
    const int rest = m - i;  // 0..3; a lone character carries no whole byte
    if (rest >= 2) {
        unsigned v = 0;
        for (int k = 0; k < rest; ++k) v = (v << 6) | unsigned(Base64Value(static_cast<unsigned char>(text[i + k])));
        // Moves the digits to the top of the 24 bits, as in a full group: "TQ" gives 0x4D0,
        // shifted by 12 to 0x4D0000, whose top byte is 'M'.
        v <<= 6 * (4 - rest);
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (rest == 3) out[o++] = static_cast<unsigned char>(v >> 8);
    }
    out[o] = '\0';
    return o;
}

// ---------------------------------------------------------------- key store

QByteArray SecretServiceKeyStore::GetKey(bool create) {
    // Each ask may bring up the keyring's unlock prompt: the log shows how often.
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp),
                           "PasswordKeyStore: Asking the secret store for the password key");
    GError* error = nullptr;
    // Blocks the calling thread until the store answers. Null without an error means that there is
    // no such item.
    gchar* hex = secret_password_lookup_sync(KeySchema(), nullptr, &error, "application",
                                             kAttrApplication, "item", kAttrItem, nullptr);
    // Tested before the missing-key case: a store that cannot be reached must not pass for an
    // empty one, or a new key would be made while the old one still exists.
    if (error) {
        if (hex) secret_password_free(hex);
        throw MyException(QStringLiteral("The secret store (Secret Service) cannot be reached: ") +
                          GErrorText(error));
    }
    if (hex) {
        QByteArray key(kKeyBytes, '\0');
        // The length test comes first, so the loop stays inside the string: 64 hex digits for 32
        // bytes.
        bool ok = std::strlen(hex) == size_t(kKeyBytes) * 2;
        for (int i = 0; ok && i < kKeyBytes; ++i) {
            int hi = HexValue(hex[2 * i]);
            int lo = HexValue(hex[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            key[i] = static_cast<char>((hi << 4) | lo);
        }
        secret_password_free(hex);
        // A damaged key is an error even when create is set. Replacing it here would silently give
        // up the values encrypted under it.
        if (!ok) {
            OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
            throw MyException("The password key in the secret store is damaged");
        }
        return key;
    }
    if (!create) throw MyException("The secret store holds no key for the stored password");

    QByteArray key(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyBytes) != 1) {
        throw MyException("Could not get random bytes for the password key");
    }
    // The store takes a NUL-terminated string, and raw key bytes may contain NUL, so the key
    // travels as hex.
    char text[kKeyBytes * 2 + 1];
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < kKeyBytes; ++i) {
        text[2 * i] = digits[(static_cast<unsigned char>(key[i]) >> 4) & 15];
        text[2 * i + 1] = digits[static_cast<unsigned char>(key[i]) & 15];
    }
    text[kKeyBytes * 2] = '\0';
    gboolean stored = secret_password_store_sync(
        KeySchema(), SECRET_COLLECTION_DEFAULT, "Zorvelin stored password key", text, nullptr,
        &error, "application", kAttrApplication, "item", kAttrItem, nullptr);
    OPENSSL_cleanse(text, sizeof(text));
    // The key is handed out only once the store has accepted it; otherwise a password would be
    // encrypted under a key that nobody can fetch again.
    if (!stored || error) {
        OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
        throw MyException(QStringLiteral("The secret store (Secret Service) refused the password key: ") +
                          GErrorText(error));
    }
    return key;
}

// Values encrypted under the key cannot be decrypted once it is gone. The clear call also returns
// false when there was nothing to delete, so only the error decides, and a missing key counts as
// success.
bool SecretServiceKeyStore::DeleteKey() {
    GError* error = nullptr;
    secret_password_clear_sync(KeySchema(), nullptr, &error, "application", kAttrApplication,
                               "item", kAttrItem, nullptr);
    if (error) {
        g_error_free(error);
        return false;
    }
    return true;
}

// One store for the process, built on the first call.
IPasswordKeyStore& DefaultPasswordKeyStore() {
    static SecretServiceKeyStore store;
    return store;
}

// ---------------------------------------------------------------- conversions

bool IsProtectedStoredPassword(const QString& stored) {
    // Looks at the prefix only; a true result does not mean that the value can be decrypted.
    return stored.startsWith(QLatin1String(kProtectedMark));
}

QString EncodeStoredPassword(const QString& password) {
    return EncodeStoredPassword(password, DefaultPasswordKeyStore());
}

QString EncodeStoredPassword(const QString& password, IPasswordKeyStore& keys) {
    // Nothing to hide in an empty password, and no key is needed to read it back.
    if (password.isEmpty()) return QString();
    QByteArray plain = password.toUtf8();
    QByteArray key;
    KeyWiper wipeKey{key};
    QByteArray protectedBytes;
    try {
        // True lets the first password create the key.
        key = keys.GetKey(true);
        if (key.size() != kKeyBytes) throw MyException("The password key has a wrong length");
        protectedBytes = Protect(plain, key);
    } catch (const MyException& e) {
        // The throw below skips the wipe after the block, so the plain text is cleared here too.
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        throw MyException(QStringLiteral("EncodeStoredPassword: The password cannot be stored "
                                         "securely, so it was not stored: ") +
                          QString::fromUtf8(e.what()));
    }
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));

    const int n = protectedBytes.size();
    const int expected = Base64EncodeLen(n);
    std::vector<char> buffer(static_cast<size_t>(expected) + 2);
    const int written = Base64Encode(buffer.data(), reinterpret_cast<const unsigned char*>(protectedBytes.constData()), n);
    if (written > expected) {
        throw MyException("Password encrypting function wrote output with greater length than expected");
    }
    // For a password of 10 bytes, the 38-byte block becomes 52 Base64 characters, 57 with the
    // mark.
    return QLatin1String(kProtectedMark) + QString::fromLatin1(buffer.data());
}

QString DecodeStoredPassword(const QString& stored) {
    return DecodeStoredPassword(stored, DefaultPasswordKeyStore());
}

QString DecodeStoredPassword(const QString& stored, IPasswordKeyStore& keys) {
    const bool isProtected = IsProtectedStoredPassword(stored);
    QByteArray text = (isProtected ? stored.mid(kMarkLength) : stored).toLatin1();
    const int expected = Base64DecodeLen(text.constData());
    std::vector<unsigned char> buffer(static_cast<size_t>(expected) + 2);
    const int written = Base64Decode(buffer.data(), text.constData());
    if (written > expected) {
        throw MyException("Password decrypting function wrote output with different length than expected");
    }
    // Unmarked text is finished here without asking for a key, so it reads even when the secret
    // store is unavailable.
    if (!isProtected) {
        QByteArray bytes(reinterpret_cast<const char*>(buffer.data()), written);
        return Latin1UpToNul(bytes);
    }
    QByteArray key;
    KeyWiper wipeKey{key};
    try {
        // False, because a newly made key could not decrypt a value that already exists.
        key = keys.GetKey(false);
    } catch (const MyException& e) {
        throw MyException(QStringLiteral("DecodeStoredPassword: The stored password cannot be read: ") +
                          QString::fromUtf8(e.what()));
    }
    if (key.size() != kKeyBytes) throw MyException("DecodeStoredPassword: The password key has a wrong length");
    QByteArray plain = Unprotect(buffer.data(), written, key);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    QString result = Utf8UpToNul(plain);
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    return result;
}
