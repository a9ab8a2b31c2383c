// Outside text (the service's sentences and names, participants' names and
// identities, track names, the SDK's error texts) as it may be shown in the
// properties panel or written to the log. The originals stay byte-exact for
// comparison and binding; only these copies are changed.
#pragma once

#include <cstddef>
#include <string>

// Longest copies, in bytes, the ellipsis of a cut included.
constexpr size_t kNerlaShownLimit = 256;
constexpr size_t kNerlaLoggedLimit = 512;

// For the panel. OBS 29 shows the status line in a QLabel that takes a text
// for rich text when it holds a tag, or "&lt;", before its first line break,
// and then opens its links. So "<" and ">" become "‹" and "›", and a word
// joiner follows the "&" of "&lt;": the label always shows plain text, every
// other character as it is (entities would show as written in plain text).
// The list shows the same names the same way. Line breaks and tabs become
// spaces; other control characters, bidi overrides, embeddings, isolates and
// marks, line and paragraph separators, invisible format characters (zero
// width spaces, soft hyphens, byte order marks and the like; a zero-width
// joiner or non-joiner only when it joins nothing) and bytes that are not
// UTF-8 become U+FFFD. Longer texts are cut on a character boundary and end
// in "…".
std::string NerlaShownText(const std::string &text);

// For the log: the same characters, and bytes that are not UTF-8, are
// written as escapes ("\x0a", "\u202e"), so that one log line stays one line
// and reads as it was received. Longer texts are cut as above.
std::string NerlaLoggedText(const std::string &text);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates).
bool NerlaIsUtf8(const std::string &text);

// Characters (code points) of a UTF-8 text; a byte that is not UTF-8 counts
// as one.
size_t NerlaCharacterCount(const std::string &text);
