// The app scheme's request paths: every request ends with a file, the content type follows
// the requested path, and a damaged entry counts as missing.

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <string>
#include <vector>

#include "app_shell/embedded_files.hpp"
#include "ui_assets.hpp"

namespace fakton::app_shell {
namespace {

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
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.served) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
    }
    EXPECT_EQ(text_of(serve_request(table, "/assets/app-1.js")->bytes), "console.log(1)");
    EXPECT_FALSE(lookup_file(table, "/broken.css"));
    EXPECT_FALSE(lookup_file(table, "/INDEX.HTML"));
    EXPECT_EQ(request_key("/a%FFb"), "a\xEF\xBF\xBD" "b");
}

TEST(EmbeddedFiles, TheBuiltFrontEndDecompressesToItsRecordedSizes) {
    const auto table = ui_assets::embedded_files();
    bool has_page = false;
    bool has_script = false;
    for (const auto& file : table) {
        auto bytes = lookup_file(table, file.key);
        ASSERT_TRUE(bytes) << file.key;
        EXPECT_EQ(bytes->size(), file.served_size) << file.key;
        has_page |= file.key == "/index.html";
        if (file.key.starts_with("/assets/") && file.key.ends_with(".js")) {
            has_script = true;
            const auto served = serve_request(table, file.key);
            EXPECT_EQ(served->content_type, "text/javascript");
            // The page refers to its script by this hashed name.
            EXPECT_NE(text_of(*lookup_file(table, "/index.html")).find(std::string(file.key)), std::string::npos);
        }
    }
    EXPECT_TRUE(has_page);
    EXPECT_TRUE(has_script);
}

}  // namespace
}  // namespace fakton::app_shell
