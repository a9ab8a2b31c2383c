// Outside text made safe for the panel and the log, as a table.
#include "api-env.h"
#include "nerla-text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts a table of outside texts through NerlaShownText, for the panel, and NerlaLoggedText, for
// the log, and compares both results with the bytes each row expects. The same test then checks
// rules that hold whatever the row says, such as the size limits and IsClean, and passes shorter
// panel texts through a second time. Rows are spelled in byte escapes, and Repeat builds the long
// ones. Two smaller tests cover the UTF-8 helpers and the status line that names the room.
std::string Repeat(const std::string &piece, size_t times)
{
	std::string out;
	for (size_t i = 0; i < times; ++i)
		out += piece;
	return out;
}

// U+2026, three bytes. A cut text has to fit the limit with these included, which is why the long
// ASCII row expects the limit less 3 letters.
const std::string kEllipsis = "\xE2\x80\xA6";
// U+FFFD, also three bytes, so replacing a control byte makes the text longer and the limit has to
// apply to the result. In the row of 600 controls, 84 replacements and the ellipsis make 84 * 3 +
// 3 = 255 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

struct TextCase {
	const char *what;
	// A std::string because a row may hold a NUL: the NUL and DEL row passes its length of 4,
	// without which the text would end after "a".
	std::string text;
	// The panel form turns angle brackets into single guillemets, and line breaks and tabs into a
	// space. Other control and invisible characters become U+FFFD, apart from joiners that shape a
	// word or an emoji.
	std::string shown;
	std::string logged;
};

// Literals are split wherever a hex digit follows an escape, as in "\xE2\x80\xAA" before "a";
// joined, the letter would be read as part of the escape.
std::vector<TextCase> Cases()
{
	// U+202E makes the text after it display backwards, so that "gpj.exe" would read as "exe.jpg".
	const std::string rlo = "\xE2\x80\xAE";
	// Broken input is replaced byte by byte, not sequence by sequence: C0 AF gives two
	// replacements, ED A0 80 three and the cut-off E2 82 two, while the letters between them stay.
	return {
		{"plain text", "Main hall", "Main hall", "Main hall"},
		{"other scripts stay",
		 "Zo\xC3\xAB \xE5\xB1\xB1\xE7\x94\xB0 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80",
		 "Zo\xC3\xAB \xE5\xB1\xB1\xE7\x94\xB0 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80",
		 "Zo\xC3\xAB \xE5\xB1\xB1\xE7\x94\xB0 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80"},
		{"link markup", "<a href='https://x.example/login'>Sign in again</a>",
		 "\xE2\x80\xB9"
		 "a href='https://x.example/login'\xE2\x80\xBASign in again\xE2\x80\xB9/a\xE2\x80\xBA",
		 "<a href='https://x.example/login'>Sign in again</a>"},
		// "&lt;" alone would make the label take the text for rich text.
		{"entities", "Tom & Jerry &amp; &lt;b&gt; &LT;", "Tom & Jerry &amp; &\xE2\x81\xA0lt;b&gt; &LT;",
		 "Tom & Jerry &amp; &lt;b&gt; &LT;"},
		{"doctype", " <!DOCTYPE html>", " \xE2\x80\xB9!DOCTYPE html\xE2\x80\xBA", " <!DOCTYPE html>"},
		{"forged log line", "Denied.\n17:00:00.000: nerla-livekit: joined room 'Forged'",
		 "Denied. 17:00:00.000: nerla-livekit: joined room 'Forged'",
		 "Denied.\\x0a17:00:00.000: nerla-livekit: joined room 'Forged'"},
		{"carriage return and tab", "a\rb\tc", "a b c", "a\\x0db\\x09c"},
		{"terminal escape", "\x1b[31mred", kReplacement + "[31mred", "\\x1b[31mred"},
		{"NUL and DEL", std::string("a\0b\x7f", 4), "a" + kReplacement + "b" + kReplacement, "a\\x00b\\x7f"},
		{"C1 control", "a\xC2\x85z", "a" + kReplacement + "z", "a\\u0085z"},
		{"right-to-left override", "abc" + rlo + "gpj.exe", "abc" + kReplacement + "gpj.exe",
		 "abc\\u202egpj.exe"},
		{"embeddings, isolates and marks",
		 "\xE2\x80\xAA"
		 "a\xE2\x80\xAB\xE2\x81\xA6"
		 "b\xE2\x81\xA9\xE2\x80\x8F"
		 "c\xD8\x9C\xE2\x80\xA8",
		 Repeat(kReplacement, 1) + "a" + Repeat(kReplacement, 2) + "b" + Repeat(kReplacement, 2) + "c" +
			 Repeat(kReplacement, 2),
		 "\\u202aa\\u202b\\u2066b\\u2069\\u200fc\\u061c\\u2028"},
		// Invisible format characters, shown as U+FFFD and logged as escapes.
		{"zero-width space", "Al\xE2\x80\x8Bice", "Al" + kReplacement + "ice", "Al\\u200bice"},
		{"soft hyphen, byte order mark, Mongolian vowel separator",
		 "\xEF\xBB\xBF"
		 "a\xC2\xAD"
		 "b\xE1\xA0\x8E"
		 "c",
		 kReplacement + "a" + kReplacement + "b" + kReplacement + "c", "\\ufeffa\\u00adb\\u180ec"},
		{"word joiner and invisible operators",
		 "a\xE2\x81\xA0"
		 "b\xE2\x81\xA1\xE2\x81\xA4\xE2\x81\xAA"
		 "c",
		 "a" + kReplacement + "b" + Repeat(kReplacement, 3) + "c", "a\\u2060b\\u2061\\u2064\\u206ac"},
		{"word joiner before lt; that was not the module's", "a\xE2\x81\xA0lt;", "a" + kReplacement + "lt;",
		 "a\\u2060lt;"},
		{"tag character", "a\xF3\xA0\x81\x81", "a" + kReplacement, "a\\ue0041"},
		{"joiners between Latin letters",
		 "Al\xE2\x80\x8D"
		 "i\xE2\x80\x8C"
		 "ce",
		 "Al" + kReplacement + "i" + kReplacement + "ce", "Al\\u200di\\u200cce"},
		{"joiners at the ends", "\xE2\x80\x8D\xF0\x9F\x91\xA8\xE2\x80\x8C",
		 kReplacement + "\xF0\x9F\x91\xA8" + kReplacement, "\\u200d\xF0\x9F\x91\xA8\\u200c"},
		{"joiner beside another invisible character", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xE2\x80\x8B",
		 "\xF0\x9F\x91\xA8" + Repeat(kReplacement, 2), "\xF0\x9F\x91\xA8\\u200d\\u200b"},
		// Joiners that shape an emoji sequence or a word stay in the panel.
		{"emoji family", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
		 "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
		 "\xF0\x9F\x91\xA8\\u200d\xF0\x9F\x91\xA9\\u200d\xF0\x9F\x91\xA7"},
		{"non-joiner in a Persian word", "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85",
		 "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85",
		 "\xD9\x85\xDB\x8C\\u200c\xD8\xAE\xD9\x88\xD8\xA7\xD9\x87\xD9\x85"},
		{"bytes that are not UTF-8",
		 "a\xff"
		 "b\xC0\xAF"
		 "c\xED\xA0\x80"
		 "d\xE2\x82",
		 "a" + kReplacement + "b" + Repeat(kReplacement, 2) + "c" + Repeat(kReplacement, 3) + "d" +
			 Repeat(kReplacement, 2),
		 "a\\xffb\\xc0\\xafc\\xed\\xa0\\x80d\\xe2\\x82"},
		{"exactly the shown limit", std::string(kNerlaShownLimit, 'a'), std::string(kNerlaShownLimit, 'a'),
		 std::string(kNerlaShownLimit, 'a')},
		{"long ASCII", std::string(1000, 'a'), std::string(kNerlaShownLimit - 3, 'a') + kEllipsis,
		 std::string(kNerlaLoggedLimit - 3, 'a') + kEllipsis},
		// 3-byte characters: never cut inside one.
		{"long CJK", Repeat("\xE5\xB1\xB1", 300), Repeat("\xE5\xB1\xB1", 84) + kEllipsis,
		 Repeat("\xE5\xB1\xB1", 169) + kEllipsis},
		// Escapes are not cut either; each "\x01" is four bytes in the log.
		{"long run of controls", std::string(600, '\x01'), Repeat(kReplacement, 84) + kEllipsis,
		 Repeat("\\x01", 127) + kEllipsis},
	};
}

// No control character, bidi character, separator or broken byte survives.
bool IsClean(const std::string &text)
{
	// The bytes of a multi-byte character are all 0x80 or above, so this scan for ASCII controls
	// cannot mistake part of one for a control.
	for (size_t i = 0; i < text.size(); ++i) {
		// Where char is signed, a byte such as 0xE2 would be negative without the cast and would
		// count as below 0x20.
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (c < 0x20 || c == 0x7f)
			return false;
	}
	if (!NerlaIsUtf8(text))
		return false;
	// Samples, not the full set. The word joiner U+2060 is left out because the panel form puts it
	// into "&lt;", and U+200C and U+200D because they may stay inside words and emoji.
	for (const char *unsafe :
	     {"\xC2\x80", "\xC2\x85", "\xC2\x9F", "\xD8\x9C", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xA8",
	      "\xE2\x80\xA9", "\xE2\x80\xAA", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA9", "\xE2\x80\x8B",
	      "\xC2\xAD", "\xEF\xBB\xBF", "\xE1\xA0\x8E", "\xE2\x81\xA1", "\xF3\xA0\x81\x81"})
		if (text.find(unsafe) != std::string::npos)
			return false;
	return true;
}

class OutsideText : public ::testing::TestWithParam<TextCase> {};

TEST_P(OutsideText, IsShownAndLoggedSafely)
{
	const TextCase &c = GetParam();
	// Both forms are made from the raw text. The log could not be made from the panel form, where
	// U+FFFD no longer tells which character stood there.
	const std::string shown = NerlaShownText(c.text);
	const std::string logged = NerlaLoggedText(c.text);
	EXPECT_EQ(shown, c.shown);
	EXPECT_EQ(logged, c.logged);
	EXPECT_LE(shown.size(), kNerlaShownLimit);
	EXPECT_LE(logged.size(), kNerlaLoggedLimit);
	// The checks from the limits down to "&lt;" do not use the row's expected strings, so they
	// still catch a row whose expectation was written wrongly.
	EXPECT_TRUE(IsClean(shown));
	EXPECT_TRUE(IsClean(logged));
	EXPECT_EQ(shown.find_first_of("<>"), std::string::npos);
	// The panel form breaks the entity with a word joiner after "&". A second pass must leave that
	// one in place, although a word joiner after a letter becomes U+FFFD.
	EXPECT_EQ(shown.find("&lt;"), std::string::npos);
	// Once safe, safe: a second pass changes nothing short of a cut.
	if (shown.size() + 3 < kNerlaShownLimit)
		EXPECT_EQ(NerlaShownText(shown), shown);
}

INSTANTIATE_TEST_SUITE_P(Texts, OutsideText, ::testing::ValuesIn(Cases()), NameByWhat());

TEST(Utf8, CountsCharactersAndTellsBrokenText)
{
	EXPECT_EQ(NerlaCharacterCount(""), 0u);
	// Two ASCII letters, one character of two bytes and one of four: 8 bytes, 4 characters.
	EXPECT_EQ(NerlaCharacterCount("Zo\xC3\xAB\xF0\x9F\x98\x80"), 4u);
	// A byte that belongs to no character counts as one, so "a" and two broken bytes make 3.
	EXPECT_EQ(NerlaCharacterCount("a\xff\xfe"), 3u);
	// Ends with U+10FFFF, the last code point; F4 90 80 80 in the list below is the first sequence
	// beyond it.
	EXPECT_TRUE(NerlaIsUtf8("Zo\xC3\xAB \xF4\x8F\xBF\xBF"));
	// In order: a byte UTF-8 never uses, two overlong forms, a surrogate, a value past the last
	// code point, and a lead byte with nothing after it.
	for (const char *broken : {"\xff", "\xC0\x80", "\xE0\x80\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xC3"})
		EXPECT_FALSE(NerlaIsUtf8(broken)) << broken;
}

TEST(ConnectedStatus, NamesTheRoomOrSaysItPlainly)
{
	EXPECT_EQ(NerlaConnectedStatus("Hall"), Text("Nerla.Playout.Connected") + " Hall");
	// An unnamed room has a sentence of its own, so the status does not end in a space with no
	// name behind it.
	EXPECT_EQ(NerlaConnectedStatus(""), Text("Nerla.Playout.ConnectedUnnamed"));
	// A key without a text comes back as itself, and the comparison above would then pass with the
	// bare key on both sides.
	EXPECT_NE(Text("Nerla.Playout.ConnectedUnnamed"), "Nerla.Playout.ConnectedUnnamed");
}

} // namespace
