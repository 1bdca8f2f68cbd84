#pragma once
// Text from outside (a guest, a peer) made safe to print on a terminal: control characters, which
// could move the cursor, retitle the window or hide earlier lines, are shown as escapes instead.

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

namespace pelko::platform {

// C0 controls, DEL and the C1 controls (as UTF-8) become "\xNN" (or "\u0080"…"\u009f"), and the
// line and paragraph separators and the text-direction controls (marks, embeddings, overrides,
// isolates), which would make a name read backwards, "\u2028", "\u202e" and so on. A backslash
// that would otherwise start what reads as an escape (before "x", "u", another backslash or an
// escape) becomes "\\", so that an escape shown can be told from the same text sent; any other
// stays as it is, so that a sentence such as "cannot contain /, :, or \ characters." reads as
// written. A byte that is not part of well-formed UTF-8 (a stray or cut-off byte, the raw C1 bytes
// 0x80…0x9f of a name in another encoding, an overlong form) becomes "\xNN": a terminal may take
// such a byte as a control. Everything else is kept. Every line a program of the system prints of
// a name or a path, its failure sentences included, goes through here.
std::string terminalSafeText(std::string_view text);
inline std::string terminalSafeText(const char* text) {
    return terminalSafeText(std::string_view(text));
}
QString terminalSafeText(const QString& text);

}  // namespace pelko::platform
