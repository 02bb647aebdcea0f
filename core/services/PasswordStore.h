// Conversion between the account password and the text kept in the main
// settings store under "/Accounts/Default/Password".
//
// The stored text is "$zv1$" followed by the Base64 text of
//   nonce (12 bytes) | AES-256-GCM ciphertext | tag (16 bytes)
// under a random 256-bit key that only the desktop's Secret Service holds; the
// plaintext is the password's UTF-8 bytes.
// Values written by older versions are plain Base64 of the password's Latin-1
// bytes; they are still read (see IsProtectedStoredPassword) so the caller can
// replace them by the protected form at once.
#pragma once

#include <QByteArray>
#include <QString>

// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks).
// Encoded length of n bytes plus one for the terminating NUL.
int Base64EncodeLen(int n);
// Writes the encoded text and a NUL; returns the encoded length plus one.
int Base64Encode(char* out, const unsigned char* bytes, int n);
// (m + 3) / 4 * 3 + 1, m = the number of leading alphabet characters of text.
int Base64DecodeLen(const char* text);
// Decodes the leading alphabet characters of text (anything else, "=" and line
// breaks included, ends the text), writes a NUL after the bytes and returns
// their number.
int Base64Decode(unsigned char* out, const char* text);

// Where the key that protects the stored password lives.
class IPasswordKeyStore {
public:
    virtual ~IPasswordKeyStore() = default;
    // The 32-byte key. When none exists yet: create one if create is true,
    // else raise. Raises MyException when the store cannot be reached.
    virtual QByteArray GetKey(bool create) = 0;
};

// The key kept in the Secret Service (gnome-keyring, KWallet...) via libsecret.
class SecretServiceKeyStore : public IPasswordKeyStore {
public:
    QByteArray GetKey(bool create) override;
    // Removes the key (tests and a user's explicit wipe); false when the
    // service cannot be reached.
    static bool DeleteKey();
};

// The process-wide key store used by the one-argument forms below.
IPasswordKeyStore& DefaultPasswordKeyStore();

// The text to store for password. An empty password is stored as an empty
// text. Raises MyException when the password cannot be protected (no Secret
// Service reachable, store locked...): nothing weaker is ever returned.
QString EncodeStoredPassword(const QString& password);
QString EncodeStoredPassword(const QString& password, IPasswordKeyStore& keys);

// The password a stored text stands for. Raises MyException when a protected
// value does not decrypt (changed on disk, key missing, store unreachable).
QString DecodeStoredPassword(const QString& stored);
QString DecodeStoredPassword(const QString& stored, IPasswordKeyStore& keys);

// True when stored carries the mark of the protected form.
bool IsProtectedStoredPassword(const QString& stored);
