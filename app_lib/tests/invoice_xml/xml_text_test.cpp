/*
 * Pins down what the other XML code relies on from the libxml wrapper: the events of TextReader,
 * its refusal of entities and oversize input, local_name, the routing of libxml2 messages to the
 * log, and the exact text XmlWriter produces. The reader tests go through events, which flattens a
 * whole read into strings that can be compared as a list. The writer tests are single long
 * sequences, where each call is judged by the state the earlier calls left behind. No state is
 * shared between the tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fstream>

#include "libxml/libxml.hpp"
#include "libxml/xml_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fakton::invoice_xml {
namespace {

// "kind:value" of every event up to the end, or up to and including the first error ("ERR:…").
std::vector<std::string> events(std::string_view doc) {
    std::vector<std::string> out;
    auto reader = libxml::TextReader::open(doc);
    // Opening can fail before any event is read, as for an oversize document. The list then holds
    // just that error.
    if (!reader) return {"ERR:" + reader.error()};
    while (true) {
        auto event = reader->read_event();
        if (!event) {
            out.push_back("ERR:" + event.error());
            return out;
        }
        // Indexed by the numeric value of EventKind, so the ten names must stay in the order of
        // its enumerators. A new kind needs its name at the same position.
        static const char* names[] = {"start", "end", "empty", "text", "cdata", "comment",
                                      "decl",  "pi",  "doctype", "eod"};
        out.push_back(std::string(names[static_cast<int>(event->kind)]) + ":" + std::string(event->value));
        if (event->kind == libxml::EventKind::end_of_document) return out;
    }
}

TEST(TextReader, JoinsAndTrimsCharacterData) {
    using V = std::vector<std::string>;
    struct Case {
        const char* doc;
        V expected;
    };
    // Whitespace around text is trimmed, and text that is nothing else gives no event, but the
    // no-break space C2 A0 is kept. Entities and character references are joined into one text:
    // "A&#32;&lt;B&gt;&#x41;" becomes "A <B>A". A comment splits the text around it in two. <b/>
    // is one empty event while <b></b> is a start and an end, so callers must handle both. Names
    // keep their prefix.
    const Case cases[] = {
        {"<P_2>\n  FV/1/2026  \n</P_2>", V{"start:P_2", "text:FV/1/2026", "end:P_2", "eod:"}},
        {"<P_7>A &amp; B</P_7>", V{"start:P_7", "text:A & B", "end:P_7", "eod:"}},
        {"<P_7>A&#32;&lt;B&gt;&#x41;</P_7>", V{"start:P_7", "text:A <B>A", "end:P_7", "eod:"}},
        {"<a>  \n\t </a>", V{"start:a", "end:a", "eod:"}},
        {"<a><b/></a>", V{"start:a", "empty:b", "end:a", "eod:"}},
        {"<a><b></b><c x='1' /></a>", V{"start:a", "start:b", "end:b", "empty:c", "end:a", "eod:"}},
        {"<!DOCTYPE a [<!ENTITY x \"y\">]><a>t</a>", V{"doctype:a", "start:a", "text:t", "end:a", "eod:"}},
        {"<a><![CDATA[x]]></a>", V{"start:a", "cdata:x", "end:a", "eod:"}},
        {"<a>x\xC2\xA0</a>", V{"start:a", "text:x\xC2\xA0", "end:a", "eod:"}},
        {"<a>x<!--c-->y</a>", V{"start:a", "text:x", "comment:c", "text:y", "end:a", "eod:"}},
        {"<t:a xmlns:t='u'>v</t:a>", V{"start:t:a", "text:v", "end:t:a", "eod:"}},
    };
    for (const auto& c : cases) EXPECT_EQ(events(c.doc), c.expected) << c.doc;
}

// libxml2 may find the fault before it hands out the text in front of it, so only the error is
// certain.
TEST(TextReader, MalformedDocumentGivesPositionedError) {
    // back() can be called freely on these lists: events always ends with an error or "eod:", so
    // the list is not empty.
    const auto got = events("<a>text</b>");
    EXPECT_TRUE(got.back().starts_with("ERR:Błąd składni XML w bajcie ")) << got.back();
    EXPECT_NE(got.back().find("znacznik zamykający nie pasuje do otwierającego"), std::string::npos) << got.back();

    const auto cut = events("<a><b>1</b>");
    EXPECT_TRUE(cut.back().starts_with("ERR:Błąd składni XML w bajcie ")) << cut.back();

    // Content after the root element, in Polish like every other fault.
    const auto extra = events("<a/><b/>");
    // "Extra content" is the start of libxml2's own English message, which must not reach the
    // user.
    EXPECT_EQ(extra.back().find("Extra content"), std::string::npos) << extra.back();
    EXPECT_NE(extra.back().find("po zamknięciu głównego elementu dokument ma jeszcze dalszą treść"), std::string::npos)
        << extra.back();
}

TEST(TextReader, HostileDocumentsAreNeitherExpandedNorFetched) {
    // An internal entity is never substituted: its reference ends the read.
    const auto internal = events("<!DOCTYPE a [<!ENTITY x \"boom\">]><a>&x;</a>");
    EXPECT_EQ(internal.back(), "ERR:Błąd odczytu znaków XML: nieznana encja '&x;'");
    // An external entity (file or network) is neither loaded nor substituted.
    const auto external = events("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>");
    // Looks for text a passwd file would contain, in case the file was read after all.
    for (const auto& e : external) EXPECT_EQ(e.find("root:"), std::string::npos) << e;
    EXPECT_TRUE(external.back().starts_with("ERR:")) << external.back();
    // Billion laughs: nothing expands, so nothing grows.
    std::string laughs = "<!DOCTYPE a [<!ENTITY l0 \"ha\">";
    // Each entity refers ten times to the one before it, so l9 stands for 10^9 copies of "ha",
    // about two billion bytes if it were expanded.
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><a>&l9;</a>";
    EXPECT_TRUE(events(laughs).back().starts_with("ERR:")) << events(laughs).back();
    // An oversize document is refused before parsing.
    std::string big = "<a>" + std::string(libxml::MAX_DOCUMENT_BYTES, 'x') + "</a>";
    // The filling alone reaches the limit, and the two tags put the document 7 bytes above it. A
    // single entry in the list shows that not even the start tag was read.
    const auto oversize = events(big);
    ASSERT_EQ(oversize.size(), 1u);
    EXPECT_TRUE(oversize[0].starts_with("ERR:Dokument XML ma ")) << oversize[0];
}

TEST(TextReader, AnExternalDtdIsNeverLoaded) {
    test::TempDir dir;
    const auto dtd = dir / "x.dtd";
    // The file really exists and defines x, so loading it would show up as LOADED. The temporary
    // stream closes at the end of this statement, which puts the content on disk before the read.
    std::ofstream(dtd) << "<!ENTITY x \"LOADED\">";
    const std::string doc = "<!DOCTYPE a SYSTEM \"file://" + dtd.string() + "\"><a>&x;</a>";
    const auto got = events(doc);
    for (const auto& e : got) EXPECT_EQ(e.find("LOADED"), std::string::npos) << e;
    EXPECT_TRUE(got.back().starts_with("ERR:")) << got.back();
}

TEST(TextReader, LocalName) {
    EXPECT_EQ(libxml::local_name("Podmiot1"), "Podmiot1");
    EXPECT_EQ(libxml::local_name("tns:Podmiot1"), "Podmiot1");
    // The cut is made at the last colon, not the first.
    EXPECT_EQ(libxml::local_name("a:b:Podmiot1"), "Podmiot1");
}

TEST(XmlMessages, BytesTheDeclaredEncodingCannotConvertAreLoggedNotPrinted) {
    // The byte FF does not occur in EUC-JP, so converting the content to UTF-8 has to fail.
    const std::string doc = "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><a>\xFF\xFF\xFF</a>";
    test::LogCapture log;
    testing::internal::CaptureStderr();
    (void)libxml::XmlDocument::parse(doc);
    (void)events(doc);
    // Ends the capture, so it comes before the checks: their own output must not land in the
    // captured text.
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(log.contains("app_lib::libxml", "libxml2: input conversion failed")) << printed;
}

}  // namespace
// The layout the stored documents have: nested start tags indented by two spaces, a leaf's text
// and end tag on its start tag's line, and what is left open closed by finish.
TEST(XmlWriter, LaysOutDocumentsAsStored) {
    libxml::XmlWriter w;
    ASSERT_TRUE(w.start_document());
    ASSERT_TRUE(w.start_element("R"));
    // The value holds every character the writer escapes in an attribute, line breaks and tabs
    // included, plus an apostrophe, which stays as it is.
    ASSERT_TRUE(w.attribute("xmlns", "u&<>\"\n\t\r'x"));
    ASSERT_TRUE(w.start_element("A"));
    ASSERT_TRUE(w.write_raw("t1"));
    ASSERT_TRUE(w.end_element());
    ASSERT_TRUE(w.start_element("E"));
    // Closed explicitly without content, this gives <E></E>. The element Empty, left open for
    // finish, comes out as <Empty/>.
    ASSERT_TRUE(w.end_element());
    ASSERT_TRUE(w.start_element("B"));
    ASSERT_TRUE(w.start_element("C"));
    ASSERT_TRUE(w.attribute("k", "v"));
    ASSERT_TRUE(w.start_element("D"));
    // write_raw does not escape, so the caller passes text that is already escaped.
    ASSERT_TRUE(w.write_raw("x &amp; y"));
    ASSERT_TRUE(w.end_element());
    ASSERT_TRUE(w.end_element());
    ASSERT_TRUE(w.start_element("Open"));
    ASSERT_TRUE(w.start_element("Leaf"));
    ASSERT_TRUE(w.write_raw("q"));
    // Starting a child after text adds the indent but no line break: four levels down that is 8
    // spaces right after the "q".
    ASSERT_TRUE(w.start_element("Empty"));
    // Five elements are still open here, and finish closes them from Empty outwards to R.
    auto text = w.finish();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"(<?xml version="1.0" encoding="UTF-8"?>
<R xmlns="u&amp;&lt;&gt;&quot;&#10;&#9;&#13;'x">
  <A>t1</A>
  <E></E>
  <B>
    <C k="v">
      <D>x &amp; y</D>
    </C>
    <Open>
      <Leaf>q        <Empty/>
      </Leaf>
    </Open>
  </B>
</R>)");
}

TEST(XmlWriter, RefusesWhatHasNoPlace) {
    libxml::XmlWriter w;
    auto error_of = [](const util::Result<void>& r) { return r ? std::string("ok") : r.error(); };
    EXPECT_EQ(error_of(w.end_element()), "Błąd zapisu XML (koniec elementu)");
    EXPECT_EQ(error_of(w.attribute("a", "b")), "Błąd zapisu XML (atrybut)");
    ASSERT_TRUE(w.start_element("R"));
    // The declaration is accepted only before the first element.
    EXPECT_EQ(error_of(w.start_document()), "Błąd zapisu XML (deklaracja)");
    ASSERT_TRUE(w.write_raw("t"));
    // Attributes can be added only until the element has content.
    EXPECT_EQ(error_of(w.attribute("a", "b")), "Błąd zapisu XML (atrybut)");
    ASSERT_TRUE(w.end_element());
    EXPECT_EQ(error_of(w.end_element()), "Błąd zapisu XML (koniec elementu)");
    // The refused calls left no trace in the output, and since start_document was refused there is
    // no declaration either.
    EXPECT_EQ(w.finish().value_or("?"), "<R>t</R>");
}

}  // namespace fakton::invoice_xml
