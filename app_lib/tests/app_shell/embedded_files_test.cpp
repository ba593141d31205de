// The app scheme's request paths: every request ends with a file, the content type follows
// the requested path, and a damaged entry counts as missing.

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_shell/embedded_files.hpp"
#include "ui_assets.hpp"

namespace fakton::app_shell {
namespace {

// The encoder takes the buffer's capacity in `size` and leaves the written length there, so the
// buffer is allocated at the worst-case bound and trimmed afterwards. Without the trim, the unused
// tail would be stored as part of the entry.
std::vector<std::uint8_t> packed(const std::string& text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EmbeddedFiles, RequestPathsEndWithAFile) {
    const auto page = packed("<html>page</html>");
    const auto script = packed("console.log(1)");
    const auto help = packed("<html>help</html>");
    const std::vector<std::uint8_t> damaged{0x1b, 0xff, 0x00, 0x12};
    // The third value is the length after decompression, not the packed length:
    // "<html>page</html>" is 6 + 4 + 7 = 17 bytes.
    const EmbeddedFile table[]{
        {"/index.html", page, 17},
        {"/assets/app-1.js", script, 14},
        {"/help/index.html", help, 17},
        {"/broken.css", damaged, 10},
    };
    struct Case {
        const char* path;
        const char* served;
        const char* type;
    };
    // A path with no usable entry gets the page's bytes but keeps the type of its own extension:
    // "/assets/missing.js" is answered with /index.html as text/javascript, and "/settings",
    // having no extension, as text/html.
    for (const Case& c : {
             Case{"/", "/index.html", "text/html"},
             Case{"", "/index.html", "text/html"},
             Case{"/index.html/", "/index.html", "text/html"},
             Case{"/index", "/index.html", "text/html"},
             Case{"/assets/app-1.js", "/assets/app-1.js", "text/javascript"},
             Case{"/assets/app%2D1.js", "/assets/app-1.js", "text/javascript"},
             Case{"/help", "/help/index.html", "text/html"},
             Case{"/settings", "/index.html", "text/html"},
             Case{"/invoices/42", "/index.html", "text/html"},
             Case{"/assets/missing.js", "/index.html", "text/javascript"},
             Case{"/broken.css", "/index.html", "text/css"},
             Case{"/a%FFb", "/index.html", "text/html"},
         }) {
        auto served = serve_request(table, c.path);
        // Has to stop the test here, since the next checks dereference the result.
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.served) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
    }
    EXPECT_EQ(text_of(serve_request(table, "/assets/app-1.js")->bytes), "console.log(1)");
    // The lookup has no fallback to the page, unlike `serve_request`, and it matches keys
    // case-sensitively.
    EXPECT_FALSE(lookup_file(table, "/broken.css"));
    EXPECT_FALSE(lookup_file(table, "/INDEX.HTML"));
    // %FF decodes to a byte that is not valid UTF-8 and becomes U+FFFD, three bytes long; the key
    // also loses its leading slash. The literal is split because "b" is a hex digit and would
    // otherwise extend the \xBD escape.
    EXPECT_EQ(request_key("/a%FFb"), "a\xEF\xBF\xBD" "b");
}

TEST(EmbeddedFiles, TheBuiltFrontEndDecompressesToItsRecordedSizes) {
    const auto table = ui_assets::embedded_files();
    bool has_page = false;
    std::vector<std::string> scripts;
    for (const auto& file : table) {
        auto bytes = lookup_file(table, file.key);
        ASSERT_TRUE(bytes) << file.key;
        EXPECT_EQ(bytes->size(), file.served_size) << file.key;
        has_page |= file.key == "/index.html";
        // Scripts outside /assets/ get the size check above but take no part in the naming check
        // below.
        if (file.key.starts_with("/assets/") && file.key.ends_with(".js")) {
            scripts.emplace_back(file.key);
            EXPECT_EQ(serve_request(table, file.key)->content_type, "text/javascript");
        }
    }
    EXPECT_TRUE(has_page);
    // The page names its script; a part read later is named by a script, by its hashed name.
    const std::string page = text_of(*lookup_file(table, "/index.html"));
    std::size_t named_by_page = 0;
    for (const auto& script : scripts) {
        // The page must contain the full key, such as "/assets/app-1.js", whereas another script
        // need only contain the part after the last slash, "app-1.js".
        if (page.find(script) != std::string::npos) {
            ++named_by_page;
            continue;
        }
        const std::string name = script.substr(script.rfind('/') + 1);
        bool named = false;
        // A script that contains its own name does not count as named.
        for (const auto& other : scripts)
            named |= other != script && text_of(*lookup_file(table, other)).find(name) != std::string::npos;
        EXPECT_TRUE(named) << script << " is named by neither the page nor another script";
    }
    EXPECT_EQ(named_by_page, 1u) << "the page starts one script";
}

// One character beyond Latin-1 makes the page's engine hold and read the whole script two
// bytes a character; the build writes every such character as its escape.
TEST(EmbeddedFiles, TheBuiltScriptsAreAscii) {
    const auto table = ui_assets::embedded_files();
    for (const auto& file : table) {
        if (!file.key.ends_with(".js")) continue;
        const std::string text = text_of(*lookup_file(table, file.key));
        // Where `char` is signed, a byte such as 0xC5 is negative and would pass as ASCII without
        // the cast.
        const auto wide = std::ranges::find_if(text, [](char c) { return static_cast<unsigned char>(c) > 0x7f; });
        // On failure the message quotes up to 80 bytes starting 40 before the offending one,
        // clamped to the start: offset 100 quotes from 60, offset 10 from 0.
        EXPECT_EQ(wide, text.end()) << file.key << " has a byte beyond ASCII at "
                                    << (wide - text.begin()) << ": "
                                    << text.substr(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, wide - text.begin() - 40)), 80);
    }
}

}  // namespace
}  // namespace fakton::app_shell
