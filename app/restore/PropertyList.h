#pragma once
// A property list in its XML form, read into a small tree. Dictionaries keep their entries in
// document order; values other than dictionaries, arrays and strings are kept only by kind.

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace pelko::app {

struct PropertyList {
    enum class Kind { dictionary, array, string, other };

    Kind kind = Kind::other;
    QString text;                                           // a string's text
    std::vector<std::pair<QString, PropertyList>> entries;  // a dictionary's
    std::vector<PropertyList> elements;                     // an array's

    bool has(const QString& key) const;
    // The value under the key, or null.
    const PropertyList* value(const QString& key) const;

    static constexpr int maximumDepth = 64;
    // Throws PropertyListError for a body that is not an XML property list, and IPSWError
    // (invalidFeedResponse) for one nested deeper than maximumDepth.
    static PropertyList readXML(const QByteArray& body);
};

}  // namespace pelko::app
