// The meeting link grammar and the name check, as a table.
#include "api-env.h"
#include "nerla-api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs a table of links and participant names through NerlaParseMeetingLink and compares what
// comes back with what each row expects. Cases() makes the rows, mostly with Ok and Bad, and the
// parameterised LinkGrammar test takes them one at a time. Sentence turns a row's fault into
// locale text, which is compared with NerlaFaultSentence of the parser's result, so a separate
// test checks that the locale texts are really loaded. The last test covers trimming of the name,
// both through the parser and by calling NerlaTrimmed directly.
const std::string kProduction = NERLA_PRODUCTION_HOST;
// Both hosts come from build macros, and rows are concatenated from them, so the table follows
// whatever names are configured. They have to be lower case: the row that links to Upper(d)
// expects plain d back.
const std::string kDevelopment = NERLA_DEVELOPMENT_HOST;

// Works on its own copy, so the host constant passed in keeps its spelling. Dots, digits and
// hyphens fall outside the range test and stay as they are, and the result does not depend on the
// C locale as toupper would.
std::string Upper(std::string text)
{
	for (char &c : text)
		if (c >= 'a' && c <= 'z')
			c = static_cast<char>(c - 'a' + 'A');
	return text;
}

// What a row can expect from the parser. A new enumerator also needs a case in Sentence, or its
// rows will be compared with "?", and its locale key belongs in the list in
// SentencesComeFromTheLocaleFile.
enum class Fault { None, NotALink, NotAServer, NoMeetingCode, NameRequired, NameTooLong };

// Rows are filled by position, in Ok, in Bad and in two rows written out in Cases. Nearly all
// members are strings, so swapping two of them, such as code and invite, still compiles and only
// shows up as failing rows.
struct LinkCase {
	// A bare pointer that is copied along with the row and outlives Cases(), so it has to point at
	// a string literal.
	const char *what;
	std::string link;
	std::string name;
	Fault fault;
	// On success: the four results. For NotAServer, host is the host named
	// in the sentence.
	std::string base_or_host;
	std::string code;
	// Expected after decoding, unlike the code: an invite of a%2Bb+c becomes "a+b c", while a code
	// of a%20b stays a%20b.
	std::string invite;
	std::string trimmed_name;
};

// Gives the text a row should produce, with an empty string standing for an accepted link.
// NotAServer is the one fault whose sentence also carries text from the row.
std::string Sentence(const LinkCase &c)
{
	switch (c.fault) {
	case Fault::None:
		return "";
	case Fault::NotALink:
		return Text("Nerla.Playout.NotALink");
	case Fault::NotAServer:
		return c.base_or_host + " " + Text("Nerla.Playout.NotANerlaServer");
	case Fault::NoMeetingCode:
		return Text("Nerla.Playout.NoMeetingCode");
	case Fault::NameRequired:
		return Text("Nerla.Playout.NameRequired");
	case Fault::NameTooLong:
		return Text("Nerla.Playout.NameTooLong");
	}
	// The switch has no default label, so a compiler that checks switches over enums can point out
	// a forgotten enumerator. This return covers a value that matches no case.
	return "?";
}

// A row for an accepted link. The name is Ann both going in and coming out, so rows about the name
// itself are written out in full instead. The base is scheme, host and any kept port, without a
// trailing slash.
LinkCase Ok(const char *what, std::string link, std::string base, std::string code, std::string invite = "")
{
	return {what, std::move(link), "Ann", Fault::None, std::move(base), std::move(code), std::move(invite), "Ann"};
}

// A row for a refused link. Only NotAServer reads host, so other faults leave it empty. The
// default name is a valid one, which leaves the link as the sole cause of the refusal unless a row
// passes another name.
LinkCase Bad(const char *what, std::string link, Fault fault, std::string host = "", std::string name = "Ann")
{
	return {what, std::move(link), std::move(name), fault, std::move(host), "", "", ""};
}

std::vector<LinkCase> Cases()
{
	const std::string p = kProduction, d = kDevelopment;
	return {
		// Trimming and the scheme.
		Ok("trimmed link", "  http://localhost:300/meet/abc\r\n", "http://localhost:300", "abc"),
		Ok("tab and newline trimmed", "\t\nhttp://localhost/meet/abc \t", "http://localhost", "abc"),
		Bad("vertical tab is not whitespace", "\vhttp://localhost/meet/abc", Fault::NotALink),
		Ok("form feed is not whitespace", "http://localhost/meet/abc\f", "http://localhost", "abc\f"),
		Ok("https link to loopback asks over http", "https://localhost/meet/abc", "http://localhost", "abc"),
		Bad("scheme in capitals", "HTTPS://localhost/meet/abc", Fault::NotALink),
		Bad("scheme in mixed case", "Http://localhost/meet/abc", Fault::NotALink),
		Bad("other scheme", "ftp://localhost/meet/abc", Fault::NotALink),
		Bad("no scheme", "localhost/meet/abc", Fault::NotALink),
		Bad("scheme with a space", "http ://localhost/meet/abc", Fault::NotALink),
		Bad("two bytes", "ab", Fault::NotALink),
		Bad("two bytes after trimming", "  ab \r\n", Fault::NotALink),
		Bad("empty", "", Fault::NotALink),
		Bad("nothing after the scheme", "http://", Fault::NotALink),
		Bad("only a path after the scheme", "http:///meet/abc", Fault::NotALink),
		// User information and ports.
		Bad("empty host after user information", "http://user@/meet/x", Fault::NotALink),
		Ok("user information dropped", "http://user@localhost:900/meet/x", "http://localhost:900", "x"),
		Ok("user and password dropped", "http://user:pw@127.0.0.1:81/meet/x", "http://127.0.0.1:81", "x"),
		// A password may hold "@": user information ends at the last one, and
		// no part of it reaches the not-a-server sentence.
		Ok("password with @", "http://alice:pa@ss@localhost:8/meet/x", "http://localhost:8", "x"),
		Bad("password with @ before a foreign host", "https://alice:pa@ss@host.test/meet/x", Fault::NotAServer,
		    "host.test"),
		Bad("password with @ and no host", "http://alice:pa@ss@/meet/x", Fault::NotALink),
		Ok("@ in the path is not user information", "http://localhost/meet/a@b", "http://localhost", "a@b"),
		Ok("empty loopback port", "http://127.0.0.1:/meet/abc", "http://127.0.0.1", "abc"),
		Ok("host lower-cased, port kept", "http://LOCALHOST:808/meet/abc", "http://localhost:808", "abc"),
		Bad("letters in a loopback port", "http://localhost:90ab/meet/x", Fault::NotALink),
		Bad("sign in a loopback port", "http://localhost:-1/meet/x", Fault::NotALink),
		Bad("second colon in a loopback port", "http://127.0.0.1:80:81/meet/x", Fault::NotALink),
		Ok("port before a query", "http://localhost:5?x=/meet/abc", "http://localhost:5", "abc"),
		Ok("port before a fragment", "http://localhost:6#/meet/abc", "http://localhost:6", "abc"),
		// The service hosts.
		Ok("production port dropped", "https://" + p + ":8443/meet/abc", "https://" + p, "abc"),
		Ok("production asked over https", "http://" + p + "/meet/abc", "https://" + p, "abc"),
		Ok("development in capitals", "https://" + Upper(d) + "/meet/abc", "https://" + d, "abc"),
		Ok("development port with letters ignored", "https://" + d + ":x1/meet/abc", "https://" + d, "abc"),
		Bad("sub-domain of a service host", "https://www." + p + "/meet/abc", Fault::NotAServer, "www." + p),
		Bad("trailing dot", "https://" + d + "./meet/abc", Fault::NotAServer, d + "."),
		Bad("loopback name as a prefix", "http://localhost.evil.test/meet/abc", Fault::NotAServer,
		    "localhost.evil.test"),
		Bad("foreign host in capitals", "https://Evil.Example.COM/meet/abc", Fault::NotAServer,
		    "evil.example.com"),
		Bad("only ASCII is lower-cased", "http://LOCALH\xC3\x96ST/meet/abc", Fault::NotAServer,
		    "localh\xC3\x96st"),
		Bad("IPv6 loopback is not on the list", "http://[::1]:80/meet/abc", Fault::NotAServer, "["),
		// The meeting code.
		Bad("empty code", "http://localhost/meet/", Fault::NoMeetingCode),
		Bad("empty code before a query", "http://localhost/meet/?invite=x", Fault::NoMeetingCode),
		Bad("no marker", "http://localhost/join/abc", Fault::NoMeetingCode),
		Bad("marker needs both slashes", "http://localhost/meet", Fault::NoMeetingCode),
		Bad("marker is case-sensitive", "http://localhost/MEET/abc", Fault::NoMeetingCode),
		// A fragment is never part of the code, nor a "/" that ends it.
		Ok("fragment after the code", "http://localhost/meet/abc#top", "http://localhost", "abc"),
		Ok("inner slash kept, fragment dropped", "http://localhost/meet/abc/def#top", "http://localhost",
		   "abc/def"),
		Ok("trailing slash", "http://localhost/meet/abc/", "http://localhost", "abc"),
		Ok("trailing slashes", "http://localhost/meet/abc//", "http://localhost", "abc"),
		Ok("trailing slash before a query", "http://localhost/meet/abc/?invite=t1", "http://localhost", "abc",
		   "t1"),
		Ok("trailing slash before a fragment", "http://localhost/meet/abc/#x/y", "http://localhost", "abc"),
		Ok("empty fragment", "http://localhost/meet/abc#", "http://localhost", "abc"),
		Ok("fragment holding a query", "http://localhost/meet/abc#?invite=t1", "http://localhost", "abc"),
		Ok("fragment holding a marker", "http://localhost/meet/abc#/meet/def", "http://localhost", "abc"),
		Ok("routed by the fragment", "http://localhost/#/meet/abc?invite=t1#x", "http://localhost", "abc",
		   "t1"),
		Bad("only a slash as the code", "http://localhost/meet//", Fault::NoMeetingCode),
		Bad("only a fragment as the code", "http://localhost/meet/#abc", Fault::NoMeetingCode),
		Ok("marker in the query", "http://localhost/x?next=/meet/abc", "http://localhost", "abc"),
		Ok("marker in the fragment", "http://localhost#/meet/abc", "http://localhost", "abc"),
		Ok("first marker wins", "http://localhost/meet/one/meet/two", "http://localhost", "one/meet/two"),
		Ok("code not percent-decoded", "http://localhost/meet/a%20b", "http://localhost", "a%20b"),
		// The invite token.
		Ok("invite decoded", "http://localhost/meet/abc?invite=a%2Bb+c", "http://localhost", "abc", "a+b c"),
		Ok("bad escapes copied", "http://localhost/meet/abc?invite=%41%zz%4", "http://localhost", "abc",
		   "A%zz%4"),
		Ok("escape in both cases", "http://localhost/meet/abc?invite=%4a%4A", "http://localhost", "abc", "JJ"),
		Ok("lone percent", "http://localhost/meet/abc?invite=x%", "http://localhost", "abc", "x%"),
		Ok("first invite wins", "http://localhost/meet/abc?a=1&&invite=t1&invite=t2", "http://localhost", "abc",
		   "t1"),
		Ok("empty first invite ends the scan", "http://localhost/meet/abc?invite=&invite=t2",
		   "http://localhost", "abc", ""),
		Ok("Invite in capitals is not an invite", "http://localhost/meet/abc?Invite=t1", "http://localhost",
		   "abc", ""),
		Ok("piece must begin with invite=", "http://localhost/meet/abc?xinvite=t1&invite=t2",
		   "http://localhost", "abc", "t2"),
		Ok("later question marks belong to the query", "http://localhost/meet/abc?invite=t1?x=2",
		   "http://localhost", "abc", "t1?x=2"),
		Ok("fragment is not part of the invite", "http://localhost/meet/abc?invite=t1#top", "http://localhost",
		   "abc", "t1"),
		Ok("escaped # stays in the invite", "http://localhost/meet/abc?invite=t%231", "http://localhost", "abc",
		   "t#1"),
		// The name, and which fault is reported first.
		Bad("name of spaces and tabs", "http://localhost/meet/abc", Fault::NameRequired, "", " \t \r\n"),
		Bad("empty name", "http://localhost/meet/abc", Fault::NameRequired, "", ""),
		// 25 characters, not bytes; counted after trimming.
		{"name of 25 characters", "http://localhost/meet/abc", " " + std::string(25, 'n') + " ", Fault::None,
		 "http://localhost", "abc", "", std::string(25, 'n')},
		{"name of 25 two-byte characters", "http://localhost/meet/abc",
		 [] {
			 // Built in a loop because std::string(25, c) can repeat only a single byte and this
			 // character takes two. The result is 50 bytes but 25 characters, so a limit that
			 // counted bytes would refuse it.
			 std::string n;
			 for (int i = 0; i < 25; ++i)
				 n += "\xC3\xA9";
			 return n;
		 }(),
		 Fault::None, "http://localhost", "abc", "",
		 [] {
			 // The same 50 bytes as the input, since there is nothing to trim and an accepted name
			 // must not be shortened.
			 std::string n;
			 for (int i = 0; i < 25; ++i)
				 n += "\xC3\xA9";
			 return n;
		 }()},
		Bad("name of 26 characters", "http://localhost/meet/abc", Fault::NameTooLong, "", std::string(26, 'n')),
		Bad("name of 26 characters, one of them four bytes", "http://localhost/meet/abc", Fault::NameTooLong,
		    "", std::string(25, 'n') + "ð"),
		Bad("foreign host before the missing marker", "http://foreign.test/nothing", Fault::NotAServer,
		    "foreign.test", ""),
		Bad("not a link before the name", "HTTP://localhost/meet/abc", Fault::NotALink, "", ""),
		Bad("missing code before the name", "http://localhost/join/abc", Fault::NoMeetingCode, "", " "),
		Bad("bad port before the missing code", "http://localhost:x/join", Fault::NotALink),
	};
}

// Carries the row as the test's parameter and holds no state, so rows cannot influence each other.
class LinkGrammar : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkGrammar, GivesTheResultsOrTheFirstFault)
{
	const LinkCase &c = GetParam();
	NerlaMeetingLink out;
	// A mark that no link produces. Without it, a parser that cleared the result before refusing
	// could not be told from one that never touched it.
	out.base_address = "untouched";
	std::string result = NerlaFaultSentence(NerlaParseMeetingLink(c.link, c.name, out));
	// EXPECT rather than ASSERT, so a wrong sentence does not hide how the separate results came
	// out.
	EXPECT_EQ(result, Sentence(c));
	if (c.fault == Fault::None) {
		EXPECT_EQ(out.base_address, c.base_or_host);
		EXPECT_EQ(out.meeting_code, c.code);
		EXPECT_EQ(out.invite_token, c.invite);
		EXPECT_EQ(out.participant_name, c.trimmed_name);
	} else {
		// A refusal leaves the results alone.
		EXPECT_EQ(out.base_address, "untouched");
		// The code is found before the name is judged, so a parser that stored it straight away
		// would leave it here when the name is then refused.
		EXPECT_EQ(out.meeting_code, "");
	}
}

// Makes one test of each row. GoogleTest accepts only letters, digits and underscores in these
// names, so the free text in what cannot serve as it stands.
INSTANTIATE_TEST_SUITE_P(Links, LinkGrammar, ::testing::ValuesIn(Cases()), NameByWhatAndIndex());

// Goes through the five keys that Sentence uses.
TEST(LinkGrammarLocale, SentencesComeFromTheLocaleFile)
{
	// Without a loaded locale every sentence would be its key and the table
	// could not tell the faults' texts from their keys.
	for (const char *key :
	     {"Nerla.Playout.NotALink", "Nerla.Playout.NotANerlaServer", "Nerla.Playout.NoMeetingCode",
	      "Nerla.Playout.NameRequired", "Nerla.Playout.NameTooLong"}) {
		EXPECT_NE(Text(key), key);
		// An entry that is present but empty would pass the check above, and its fault would then
		// look like an accepted link.
		EXPECT_FALSE(Text(key).empty());
	}
}

// Space, tab, carriage return and line feed are cut from the ends. Vertical tab, form feed and the
// no-break space stay, and so does a space inside the name.
TEST(LinkName, TrimsOnlyTheFourWhitespaceBytes)
{
	// The no-break space and "Ann" are separate literals below because a hex escape takes in every
	// hex digit that follows, and the "A" would become part of it.
	struct {
		std::string name;
		std::string trimmed;
	} cases[] = {
		{"  Ann Lee \r\n", "Ann Lee"},
		{"\tAnn\t", "Ann"},
		{"\vAnn\f", "\vAnn\f"},
		{"\xC2\xA0"
		 "Ann",
		 "\xC2\xA0"
		 "Ann"},
	};
	for (const auto &c : cases) {
		// A fresh result for each name, so a value left by the previous one cannot pass for this
		// one's.
		NerlaMeetingLink out;
		// The link is a valid one throughout, so a sentence here can only be about the name.
		EXPECT_EQ(NerlaFaultSentence(NerlaParseMeetingLink("http://localhost/meet/abc", c.name, out)), "");
		EXPECT_EQ(out.participant_name, c.trimmed);
		EXPECT_EQ(NerlaTrimmed(c.name), c.trimmed);
	}
	// These two are asked of NerlaTrimmed directly because the parser refuses such names with
	// NameRequired and gives no trimmed name to look at.
	EXPECT_EQ(NerlaTrimmed(""), "");
	EXPECT_EQ(NerlaTrimmed(" \t\r\n"), "");
}

} // namespace
