#pragma once
// Text from outside (a guest, a peer) made safe to print on a terminal: control characters, which
// could move the cursor, retitle the window or hide earlier lines, are shown as escapes instead.

#include <string>
#include <string_view>

namespace pelko::platform {

// C0 controls, DEL and the C1 controls (as UTF-8) become "\xNN" (or "\u0080"…"\u009f"), and the
// line and paragraph separators and the text-direction controls (marks, embeddings, overrides,
// isolates), which would make a name read backwards, "\u2028", "\u202e" and so on. A backslash
// that would otherwise start what reads as an escape (before "x", "u", another backslash or an
// escape) becomes "\\", so that an escape shown can be told from the same text sent; any other
// stays as it is, so that a sentence such as "cannot contain /, :, or \ characters." reads as
// written. Everything else, including any other UTF-8 or stray byte, is kept. Every line quenby
// prints, its failure sentences included, goes through here.
std::string terminalSafeText(std::string_view text);

}  // namespace pelko::platform
