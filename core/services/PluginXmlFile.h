// The pages' plug-in list file ("htmlUI/plugins/plugins.xml"): loads it and
// removes one entry by its label.
#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QString>

#include <memory>

class PluginXmlFile {
public:
    // Loads and parses the file; a file that cannot be read or parsed leaves
    // a null document (the caller reports it).
    explicit PluginXmlFile(const QString& path);

    const QString& Path() const { return mPath; }
    QDomDocument* Document() { return mDocument.get(); }
    bool IsNull() const { return mDocument->isNull(); }

    // Depth-first from element (the caller passes the root element): removes
    // the first entry, i.e. the parent of a "label" element whose text equals
    // label, and writes the document back. Returns true when an entry was
    // removed and the file written. A write that fails puts the entry back,
    // ends the search and is reported by WriteFailed().
    bool DeleteByLabel(const QDomElement& element, const QString& label);
    bool WriteFailed() const { return mWriteFailed; }

private:
    bool WriteBack();

    QString mPath;
    std::unique_ptr<QDomDocument> mDocument;
    bool mSearching = true;
    bool mWriteFailed = false;
};
