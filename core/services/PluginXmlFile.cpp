#include "core/services/PluginXmlFile.h"

#include <QFile>
#include <QSaveFile>

PluginXmlFile::PluginXmlFile(const QString& path) : mPath(path), mDocument(new QDomDocument()) {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        if (!mDocument->setContent(&file)) mDocument.reset(new QDomDocument());
        file.close();
    }
    mSearching = true;
}

bool PluginXmlFile::WriteBack() {
    // Written whole to a temporary file and renamed, so a failed write never
    // leaves half a list behind.
    QSaveFile file(mPath);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QByteArray data = mDocument->toByteArray(1);
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool PluginXmlFile::DeleteByLabel(const QDomElement& element, const QString& label) {
    if (element.isNull() || !mSearching) return false;
    if (element.tagName() == QLatin1String("label") && element.text() == label) {
        QDomNode entry = element.parentNode();
        QDomNode list = entry.parentNode();
        // A label directly under the root names no entry: the root is the list.
        if (entry.isElement() && list.isElement()) {
            QDomNode next = entry.nextSibling();
            list.removeChild(entry);
            if (WriteBack()) {
                mSearching = false;
                return true;
            }
            // Keep memory and file alike: the entry goes back where it was.
            if (next.isNull()) list.appendChild(entry);
            else list.insertBefore(entry, next);
            mWriteFailed = true;
            mSearching = false;
            return false;
        }
    }
    for (QDomElement child = element.firstChildElement(); !child.isNull() && mSearching;
         child = child.nextSiblingElement()) {
        if (DeleteByLabel(child, label)) return true;
    }
    return false;
}
