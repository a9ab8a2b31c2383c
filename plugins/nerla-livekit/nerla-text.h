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

// For the panel. OBS 29 shows the status line in a QLabel that guesses rich
// text and opens links, so "<", ">" and "&" become their full-width forms and
// can never start a tag or an entity; the list shows the same names the same
// way. Line breaks and tabs become spaces; other control characters, bidi
// overrides, embeddings, isolates and marks, line and paragraph separators
// and bytes that are not UTF-8 become U+FFFD. Longer texts are cut on a
// character boundary and end in "…".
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

// The whole "Connected" status for a room name, which may be empty.
std::string NerlaConnectedStatus(const std::string &room_name);
