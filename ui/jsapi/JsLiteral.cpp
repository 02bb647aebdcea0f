/*
 * Turns Qt values into JavaScript source text for calls into a page. JsCallText renders its
 * arguments through JsValueLiteral, which calls itself for list elements and hands text to
 * JsStringLiteral, the one place where characters are escaped. The functions share no state.
 */
#include "ui/jsapi/JsLiteral.h"

#include <cmath>

QString JsStringLiteral(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const QChar c : text) {
        const ushort u = c.unicode();
        switch (u) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '"': out += QLatin1String("\\\""); break;
        case '\'': out += QLatin1String("\\'"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (u < 0x20 || u == 0x7f || u == 0x2028 || u == 0x2029 || u == '<' || u == '>' ||
                u == '&')
                out += QString::asprintf("\\u%04x", u);
            else
                out += c;
        }
    }
    out += '"';
    return out;
}

QString JsValueLiteral(const QVariant& value) {
    // The cast is needed because type() returns QVariant::Type while the labels are QMetaType
    // values.
    switch (static_cast<int>(value.type())) {
    case QMetaType::UnknownType:
        return QStringLiteral("null");
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return QString::number(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        if (std::isnan(d)) return QStringLiteral("NaN");
        if (std::isinf(d)) return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
        // Seventeen significant digits bring a double back unchanged: 0.1 is written as
        // 0.10000000000000001.
        return QString::number(d, 'g', 17);
    }
    case QMetaType::QVariantList: {
        QString out = QStringLiteral("[");
        const QVariantList list = value.toList();
        for (int i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            out += JsValueLiteral(list[i]);
        }
        return out + ']';
    }
    default:
        // A null QString is excluded here, so it reaches the page as "" and not as null.
        if (value.isNull() && value.type() != QVariant::String) return QStringLiteral("null");
        return JsStringLiteral(value.toString());
    }
}

QString JsCallText(const QString& name, const QVariantList& args) {
    QString out = name + '(';
    for (int i = 0; i < args.size(); ++i) {
        if (i) out += QLatin1String(", ");
        out += JsValueLiteral(args[i]);
    }
    return out + QLatin1String(");");
}
