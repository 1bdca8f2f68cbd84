/*
 * Reads an XML property list by recursive descent: readDocument() checks the plist wrapper,
 * readValue() builds one node and calls itself for each child, and the finished tree is returned
 * by value. One QXmlStreamReader is shared by the whole descent, so each step must leave it on the
 * end element of what it read. Malformed input ends in an exception, so no partly read tree gets
 * out.
 */
#include "app/restore/PropertyList.h"

#include "app/restore/IPSWError.h"

#include <QXmlStreamReader>

namespace pelko::app {

namespace {

class Reader {
public:
    explicit Reader(const QByteArray& body) : m_xml(body) {}

    PropertyList readDocument() {
        if (!m_xml.readNextStartElement() || m_xml.name() != u"plist")
            fail("the document is not a property list");
        if (!m_xml.readNextStartElement())
            fail("the property list holds no value");
        PropertyList root = readValue(1);
        // Moves past the rest of the plist element, then reads to the end of the document, so that
        // broken XML after the root value is reported too.
        m_xml.skipCurrentElement();
        while (!m_xml.atEnd())
            m_xml.readNext();
        if (m_xml.hasError())
            fail(m_xml.errorString());
        return root;
    }

private:
    // Called with the reader on the value's start element; returns with it on the end element.
    PropertyList readValue(int depth) {
        // The root has depth 1, so 64 nested levels pass and the 65th throws. This bounds the
        // recursion.
        if (depth > PropertyList::maximumDepth)
            throw IPSWError(IPSWError::invalidFeedResponse);
        PropertyList value;
        const auto name = m_xml.name();
        if (name == u"dict") {
            value.kind = PropertyList::Kind::dictionary;
            while (m_xml.readNextStartElement()) {
                if (m_xml.name() != u"key")
                    fail("a dictionary entry has no key");
                QString key = m_xml.readElementText();
                if (!m_xml.readNextStartElement())
                    fail("the key \"" + key + "\" has no value");
                // Duplicate keys are all kept; value() finds the first.
                value.entries.emplace_back(std::move(key), readValue(depth + 1));
            }
        } else if (name == u"array") {
            value.kind = PropertyList::Kind::array;
            while (m_xml.readNextStartElement())
                value.elements.push_back(readValue(depth + 1));
        } else if (name == u"string") {
            value.kind = PropertyList::Kind::string;
            value.text = m_xml.readElementText();
        } else if (name == u"integer" || name == u"real" || name == u"date" || name == u"data") {
            // The text is read only to reach the end element; the kind stays other.
            m_xml.readElementText();
        } else if (name == u"true" || name == u"false") {
            m_xml.skipCurrentElement();
        } else {
            fail("unknown element <" + name.toString() + ">");
        }
        // readNextStartElement() returns false both at an end element and on an error, so a
        // cut-off container is only told from a finished one here.
        if (m_xml.hasError())
            fail(m_xml.errorString());
        return value;
    }

    [[noreturn]] void fail(const QString& why) {
        const QString where =
            m_xml.lineNumber() > 0 ? QString(" (line %1)").arg(m_xml.lineNumber()) : QString();
        throw PropertyListError(
            QString("The data couldn't be read because it isn't in the correct format: %1%2.")
                .arg(why, where)
                .toStdString());
    }

    QXmlStreamReader m_xml;
};

}  // namespace

bool PropertyList::has(const QString& key) const {
    return value(key) != nullptr;
}

const PropertyList* PropertyList::value(const QString& key) const {
    for (const auto& [name, entry] : entries)
        if (name == key)
            return &entry;
    return nullptr;
}

PropertyList PropertyList::readXML(const QByteArray& body) {
    return Reader(body).readDocument();
}

}  // namespace pelko::app
