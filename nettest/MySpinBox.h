// A spin box that tells when the user types into it.
#pragma once

#include <QSpinBox>

class MySpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit MySpinBox(QWidget* parent = nullptr) : QSpinBox(parent) {}

signals:
    // After every key press in the field, whether or not the value changed;
    // not for changes made with the mouse or by code.
    void valueEdited();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
