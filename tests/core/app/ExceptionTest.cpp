#include "core/app/MyException.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

// Handlers that tell the kinds apart must test for the fatal kind first.
std::string Classify(const std::function<void()>& f) {
    try {
        f();
    } catch (const DerivedException<MyException>& e) {
        return std::string("fatal:") + e.what();
    } catch (const MyException& e) {
        return std::string("normal:") + e.what();
    } catch (const std::exception& e) {
        return std::string("std:") + e.what();
    } catch (...) {
        return "other";
    }
    return "none";
}

}  // namespace

TEST(Exceptions, KindsAreCaughtInOrder) {
    EXPECT_EQ(Classify([] { throw MyAbortException("CallDescriptorList::Get: Index out of range"); }),
              "fatal:CallDescriptorList::Get: Index out of range");
    EXPECT_EQ(Classify([] { throw MyException("SqliteDbRef::Open: DbReference is null"); }),
              "normal:SqliteDbRef::Open: DbReference is null");
    EXPECT_EQ(Classify([] { throw std::runtime_error("x"); }), "std:x");
    EXPECT_EQ(Classify([] { throw 5; }), "other");
    // A fatal one is also a MyException and a std::exception.
    try {
        throw DerivedException<MyException>(QString("fatal"));
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "fatal");
    }
}

TEST(Exceptions, MessageTextsAndCopies) {
    // Whatever the script: the text stays UTF-8 (a D-Bus error's quotes too).
    MyException latin(QString::fromUtf8("Caf\xC3\xA9 \xC5\xBD \xE2\x80\x9C" "dbus-launch\xE2\x80\x9D"));
    EXPECT_STREQ(latin.what(), "Caf\xC3\xA9 \xC5\xBD \xE2\x80\x9C" "dbus-launch\xE2\x80\x9D");
    MyException copy = latin;
    EXPECT_STREQ(copy.what(), latin.what());
    EXPECT_NE(copy.what(), latin.what());  // its own storage
    MyException null(static_cast<const char*>(nullptr));
    EXPECT_STREQ(null.what(), "");
    static_assert(noexcept(latin.what()), "what() must not throw");
}
