#pragma once
// Bytes that may not be UTF-8 (a path or a name from the command line) carried through Qt's text
// types and back unchanged: Qt decodes an invalid byte as U+FFFD, which names another file. Each
// byte that is no part of well-formed UTF-8 becomes the lone surrogate U+DC80…U+DCFF, which no
// UTF-8 text decodes to, so the way back is exact.

#include <QString>

#include <string>
#include <string_view>

namespace pelko::platform {

QString textOfBytes(std::string_view bytes);

// The bytes `textOfBytes` took, for any text it gave; other text as UTF-8.
std::string bytesOfText(const QString& text);

}  // namespace pelko::platform
