// Text from outside (numbers and names of callers, chat, status texts) enters
// page script only as JavaScript string literals built here, so no character
// can end the literal, the statement or an enclosing script element.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

// A double-quoted literal: backslash, both quotes, control characters, the
// line and paragraph separators and "<" are escaped.
QString JsStringLiteral(const QString& text);
// A value as JavaScript source: numbers, booleans, null, strings as above,
// lists as arrays.
QString JsValueLiteral(const QVariant& value);
// "name(arg, arg);" with each argument as JsValueLiteral. name must be an
// identifier of the program's own.
QString JsCallText(const QString& name, const QVariantList& args);
