// Arbitrary bytes as a stored password value: the Base64 layer and the
// protected-form check must neither crash nor read out of bounds, and a
// protected value either decrypts or raises.
#include "core/app/MyException.h"
#include "core/services/PasswordStore.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
class FuzzKeyStore : public IPasswordKeyStore {
public:
    QByteArray GetKey(bool) override { return QByteArray(32, '\x5a'); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // The C helpers see the bytes up to the first NUL, as a C string.
    const char* c = text.c_str();
    const int cap = Base64DecodeLen(c);
    std::vector<unsigned char> out(static_cast<size_t>(cap));
    const int n = Base64Decode(out.data(), c);
    if (n < 0 || n >= cap) abort();

    FuzzKeyStore keys;
    const QString stored = QString::fromLatin1(text.data(), static_cast<int>(text.size()));
    try {
        QString pw = DecodeStoredPassword(stored, keys);
        // Whatever decoded must encode and decode to itself.
        if (!pw.isEmpty() && DecodeStoredPassword(EncodeStoredPassword(pw, keys), keys) != pw) abort();
    } catch (const MyException&) {
    }
    return 0;
}
