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
				   } else if (IsUnsafe(code)) {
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
				   else if (!IsUnsafe(code))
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
