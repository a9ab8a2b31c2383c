#include "nerla-text.h"

#include <obs-module.h>

#include <cstdint>
#include <cstdio>

namespace {

const char kEllipsis[] = "\xE2\x80\xA6";
const size_t kEllipsisBytes = sizeof(kEllipsis) - 1;
const char kReplacement[] = "\xEF\xBF\xBD";

// Decodes one UTF-8 character at text[at]. Returns its length in bytes and
// sets code; 0 when the byte there does not start a well-formed character.
size_t Decode(const std::string &text, size_t at, uint32_t &code)
{
	const auto byte = [&](size_t i) {
		return static_cast<unsigned char>(text[i]);
	};
	const unsigned char lead = byte(at);
	if (lead < 0x80) {
		code = lead;
		return 1;
	}
	size_t length;
	uint32_t min;
	if (lead >= 0xC2 && lead <= 0xDF) {
		length = 2;
		code = lead & 0x1F;
		min = 0x80;
	} else if (lead >= 0xE0 && lead <= 0xEF) {
		length = 3;
		code = lead & 0x0F;
		min = 0x800;
	} else if (lead >= 0xF0 && lead <= 0xF4) {
		length = 4;
		code = lead & 0x07;
		min = 0x10000;
	} else {
		return 0;
	}
	if (text.size() - at < length)
		return 0;
	for (size_t i = 1; i < length; ++i) {
		const unsigned char next = byte(at + i);
		if ((next & 0xC0) != 0x80)
			return 0;
		code = (code << 6) | (next & 0x3F);
	}
	if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
		return 0;
	return length;
}

// Characters that move text around or break lines where they are shown:
// C0 and C1 controls, DEL, bidi marks, embeddings, overrides and isolates,
// and the Unicode line and paragraph separators.
bool IsUnsafe(uint32_t code)
{
	return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
	       (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// Invisible format characters (Unicode's category Cf beyond the bidi ones):
// they make two names look alike and hide text in a log line.
bool IsInvisible(uint32_t code)
{
	struct Range {
		uint32_t first, last;
	};
	static const Range kFormat[] = {
		{0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
		{0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200D},   {0x2060, 0x2064},   {0x206A, 0x206F},
		{0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
		{0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
	};
	for (const Range &range : kFormat)
		if (code >= range.first && code <= range.last)
			return true;
	return false;
}

// The character before text[at], or 0 when there is none or it is broken.
uint32_t Previous(const std::string &text, size_t at)
{
	for (size_t back = 1; back <= 4 && back <= at; ++back) {
		if ((static_cast<unsigned char>(text[at - back]) & 0xC0) == 0x80)
			continue;
		uint32_t code = 0;
		return Decode(text, at - back, code) == back ? code : 0;
	}
	return 0;
}

// The character at text[at], or 0 when there is none or it is broken.
uint32_t Next(const std::string &text, size_t at)
{
	uint32_t code = 0;
	return at < text.size() && Decode(text, at, code) ? code : 0;
}

// Zero-width (non-)joiners shape emoji sequences and the words of scripts
// that need them; between two such characters they stay in the panel.
bool IsJoining(const std::string &text, size_t at, size_t length, uint32_t code)
{
	if (code != 0x200C && code != 0x200D)
		return false;
	const auto shaped = [](uint32_t neighbour) {
		return neighbour >= 0x80 && !IsUnsafe(neighbour) && !IsInvisible(neighbour);
	};
	return shaped(Previous(text, at)) && shaped(Next(text, at + length));
}

// The word joiner this module puts after the "&" of "&lt;" itself.
bool IsOwnJoiner(const std::string &text, size_t at, size_t length, uint32_t code)
{
	return code == 0x2060 && at > 0 && text[at - 1] == '&' && text.compare(at + length, 3, "lt;") == 0;
}

// Appends pieces up to limit bytes; past it the text is cut after the last
// piece that leaves room for the ellipsis.
class Bounded {
public:
	explicit Bounded(size_t limit) : limit_(limit) {}
	// False once the text is full and cut.
	bool Add(const char *piece, size_t size)
	{
		if (cut_at_ == std::string::npos && out_.size() + size > limit_ - kEllipsisBytes)
			cut_at_ = out_.size();
		out_.append(piece, size);
		if (out_.size() <= limit_)
			return true;
		out_.resize(cut_at_);
		out_ += kEllipsis;
		return false;
	}
	std::string Take() { return std::move(out_); }

private:
	size_t limit_;
	size_t cut_at_ = std::string::npos;
	std::string out_;
};

template<typename Piece>
std::string Neutralised(const std::string &text, size_t limit, Piece piece)
{
	Bounded out(limit);
	size_t at = 0;
	while (at < text.size()) {
		uint32_t code = 0;
		size_t length = Decode(text, at, code);
		std::string replaced;
		bool changed = piece(text, at, length, code, replaced);
		const bool more =
			changed ? out.Add(replaced.data(), replaced.size()) : out.Add(text.data() + at, length);
		if (!more)
			break;
		at += length ? length : 1;
	}
	return out.Take();
}

} // namespace

std::string NerlaShownText(const std::string &text)
{
	return Neutralised(text, kNerlaShownLimit,
			   [](const std::string &text, size_t at, size_t length, uint32_t code, std::string &out) {
				   if (length == 0) {
					   out = kReplacement;
				   } else if (code == '\t' || code == '\n' || code == '\r') {
					   out = " ";
				   } else if (IsUnsafe(code) ||
					      (IsInvisible(code) && !IsJoining(text, at, length, code) &&
					       !IsOwnJoiner(text, at, length, code))) {
					   out = kReplacement;
				   } else if (code == '<') {
					   out = "\xE2\x80\xB9"; // U+2039
				   } else if (code == '>') {
					   out = "\xE2\x80\xBA"; // U+203A
				   } else if (code == '&' && text.compare(at + 1, 3, "lt;") == 0) {
					   out = "&\xE2\x81\xA0"; // U+2060 after it
				   } else {
					   return false;
				   }
				   return true;
			   });
}

std::string NerlaLoggedText(const std::string &text)
{
	return Neutralised(text, kNerlaLoggedLimit,
			   [](const std::string &text, size_t at, size_t length, uint32_t code, std::string &out) {
				   char escape[16];
				   if (length == 0)
					   snprintf(escape, sizeof(escape), "\\x%02x",
						    static_cast<unsigned char>(text[at]));
				   else if (!IsUnsafe(code) && !IsInvisible(code))
					   return false;
				   else if (code < 0x80)
					   snprintf(escape, sizeof(escape), "\\x%02x", static_cast<unsigned>(code));
				   else
					   snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(code));
				   out = escape;
				   return true;
			   });
}

bool NerlaIsUtf8(const std::string &text)
{
	uint32_t code = 0;
	for (size_t at = 0; at < text.size();) {
		const size_t length = Decode(text, at, code);
		if (length == 0)
			return false;
		at += length;
	}
	return true;
}

size_t NerlaCharacterCount(const std::string &text)
{
	size_t count = 0;
	uint32_t code = 0;
	for (size_t at = 0; at < text.size(); ++count) {
		const size_t length = Decode(text, at, code);
		at += length ? length : 1;
	}
	return count;
}
