// The SVG logo check: what a renderer would act on is refused, what editors write passes.
#include "invoice_pdf/logo.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace fakton::invoice_pdf::logo {
namespace {

namespace fs = std::filesystem;

// Wraps a fragment in a root that declares the svg and xlink namespaces; a case that needs more
// namespaces passes them as root attributes. The raw strings use a ~ delimiter because values such
// as alert(1)" contain the )" that would end a plain raw string.
std::string svg(std::string_view body, std::string_view root_attributes = "") {
    return R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )~" +
           std::string(root_attributes) + R"~( viewBox="0 0 80 30">)~" + std::string(body) + "</svg>";
}

// Each call overwrites the same source file. The temporary stream closes at the end of its
// statement, so the content is on disk before store_logo reads it.
std::expected<std::string, LogoError> store(const test::TempDir& dir, const std::string& content) {
    const fs::path source = dir / "source.svg";
    std::ofstream(source, std::ios::binary) << content;
    return store_logo(dir / "data", 7, false, source);
}

// Many entries are the harmless twin of a refused one below: url() with blanks and quotes around
// an inner reference, a PNG data URI, an animation of opacity, and backslashes in text or in an
// editor attribute, where they are not CSS escapes.
TEST(SvgLogo, DrawingsWithInnerReferencesAndEditorMetadataAreStored) {
    test::TempDir dir;
    const std::string accepted[] = {
        svg(R"~(<rect width="80" height="30" fill="#0a0"/>)~"),
        svg(R"~(<defs><linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient>)~"
            R"~(<style>.a{fill:url(#g)} .b{fill:url( "#g" )}</style></defs>)~"
            R"~(<g class="a" style="stroke:url('#g')"><path d="M0 0L10 10" data-name="x"/></g>)~"
            R"~(<use xlink:href="#g"/><use href=" #g"/>)~"),
        svg(R"~(<image width="10" height="10" href="data:image/png;base64,iVBORw0KGgo="/>)~"
            R"~(<text x="1" y="2" font-family="Liberation Sans">Firma \ Spółka</text>)~"),
        // What Inkscape and Illustrator write besides the drawing.
        svg(R"~(<sodipodi:namedview id="n" inkscape:zoom="1" inkscape:export-filename="C:\logo.png"/>)~"
            R"~(<metadata><rdf:RDF><cc:Work rdf:about=""><dc:title>Logo</dc:title></cc:Work></rdf:RDF></metadata>)~"
            R"~(<g inkscape:label="Warstwa" inkscape:groupmode="layer"><circle r="3" xml:space="preserve"/></g>)~",
            R"~(xmlns:sodipodi="http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd" )~"
            R"~(xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" )~"
            R"~(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:cc="http://creativecommons.org/ns#" )~"
            R"~(xmlns:dc="http://purl.org/dc/elements/1.1/")~"),
        svg(R"~(<animate attributeName="opacity" from="0" to="1" dur="1s"/>)~"),
    };
    for (const auto& content : accepted) {
        SCOPED_TRACE(content);
        auto stored = store(dir, content);
        ASSERT_TRUE(stored) << stored.error().message();
        // The returned value is a file name relative to the logos folder, not a full path.
        EXPECT_TRUE(fs::is_regular_file(dir / "data" / "logos" / *stored));
    }
}

TEST(SvgLogo, AnythingThatRunsCodeOrLoadsFromOutsideIsRefused) {
    test::TempDir dir;
    // Some entries look harmless at first sight. In CSS \69 is the letter i and \72 is r, so the
    // escaped names read as @import and url. An @import is refused even when it points at #x, and
    // a full address is refused even when it ends in a fragment. The last entry stands before the
    // root element, where svg() could not place it.
    const std::vector<std::string> refused = {
        svg("<script>alert(1)</script>"),
        svg(R"~(<rect onload="alert(1)"/>)~"),
        svg(R"~(<image href="https://example.invalid/x.png"/>)~"),
        svg(R"~(<use xlink:href="other.svg#a"/>)~"),
        svg(R"~(<image href="data:image/svg+xml;base64,PHN2Zz48L3N2Zz4="/>)~"),
        // Animation that swaps a reference in after loading.
        svg(R"~(<a><set attributeName="href" to="https://example.invalid/"/></a>)~"),
        svg(R"~(<image><animate attributeName="xlink:href" values="https://example.invalid/x.png"/></image>)~"),
        // CSS: escapes hide names, image-set and imports load.
        svg(R"~(<style>@\69mport "https://example.invalid/a.css";</style>)~"),
        svg(R"~(<rect style="fill:u\72l(https://example.invalid/p)"/>)~"),
        svg(R"~(<rect style="fill:image-set('https://example.invalid/p.png' 1x)"/>)~"),
        svg(R"~(<style>@import url(#x);</style>)~"),
        svg(R"~(<rect fill="url(https://example.invalid/#p)"/>)~"),
        // Elements outside the allow-list and live foreign namespaces.
        svg(R"~(<handler type="application/ecmascript">alert(1)</handler>)~"),
        svg(R"~(<foreignObject><div xmlns="http://www.w3.org/1999/xhtml"/></foreignObject>)~"),
        svg(R"~(<h:iframe xmlns:h="http://www.w3.org/1999/xhtml" src="https://example.invalid/"/>)~"),
        svg(R"~(<xi:include xmlns:xi="http://www.w3.org/2001/XInclude" href="/etc/passwd" parse="text"/>)~"),
        svg(R"~(<rect formaction="x"/>)~"),
        svg(R"~(<rect xml:base="https://example.invalid/"/>)~"),
        R"~(<?xml-stylesheet href="https://example.invalid/a.css"?>)~" + svg(""),
    };
    for (const auto& content : refused) {
        SCOPED_TRACE(content);
        auto stored = store(dir, content);
        ASSERT_FALSE(stored);
        // The kind matters as much as the refusal: a file turned down for another reason, such as
        // broken markup, would not show that the rule works.
        EXPECT_EQ(stored.error().kind, LogoError::Kind::unsafe_svg) << stored.error().message();
    }
    // After all the refusals no file may be left. The folder may be missing or empty; exists comes
    // first because is_empty throws for a path that is not there.
    EXPECT_FALSE(fs::exists(dir / "data" / "logos") && !fs::is_empty(dir / "data" / "logos"));
}

}  // namespace
}  // namespace fakton::invoice_pdf::logo
