// The program's exceptions: MyException for failures the program survives,
// DerivedException<MyException> for broken invariants that end it.
#pragma once

#include <QString>

#include <exception>
#include <string>

class MyException : public std::exception {
public:
    explicit MyException(const char* message) : message_(message ? message : "") {}
    // Held as UTF-8: what() goes to the log, boxes and pages as UTF-8.
    explicit MyException(const QString& message) : message_(message.toUtf8().toStdString()) {}
    ~MyException() override = default;

    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The fatal kind: the event loop reports it and raises it again.
template <class Base>
class DerivedException : public Base {
public:
    explicit DerivedException(const char* message) : Base(message) {}
    explicit DerivedException(const QString& message) : Base(message) {}
};

// The name the log texts give the fatal kind.
using MyAbortException = DerivedException<MyException>;
