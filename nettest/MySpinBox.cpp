/*
 * Signals each key press once the base spin box has handled it.
 */
#include "nettest/MySpinBox.h"

void MySpinBox::keyPressEvent(QKeyEvent* event) {
    QSpinBox::keyPressEvent(event);
    emit valueEdited();
}
