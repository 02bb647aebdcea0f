// A posted Qt event with a payload pointer, a number and a text whose meaning
// (and, for the payload, whose owner) depends on the event type. The event
// never frees the payload.
#pragma once

#include <QEvent>
#include <QString>

class MyEvent : public QEvent {
public:
    explicit MyEvent(int type) : QEvent(static_cast<QEvent::Type>(type)) {}

    void* payload = nullptr;
    int value = 0;
    QString text;
};
