// The script that builds `softphone` in a frame from the native bridge.
#pragma once

#include <QString>
#include <QStringList>

// The method names the groups of mask give, in registration order.
QStringList JsApiGroupMethodNames(unsigned int mask);
// The script text: an expression that takes the bridge from window[bridgeName],
// deletes that property, defines window.softphone with the names given (then
// the extras, a JavaScript array literal of [name, factory] pairs) and yields
// true.
QString JsApiShimScript(const QString& bridgeName, const QStringList& names, int windowId,
                        const QString& extrasLiteral);
