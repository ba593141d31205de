#pragma once

// The logo store: the image files of the company logos (invoice and sidebar) in the "logos"
// folder of the application data directory. Profiles keep only the file names. Messages are
// written without Polish diacritics.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fakton::invoice_pdf::logo {

enum class LogoFormat { Png, Svg };

// PNG for a name ending ".png", SVG for ".svg", in any letter case; none otherwise.
std::optional<LogoFormat> format_from_filename(std::string_view name);
// "png" or "svg".
std::string_view extension_of(LogoFormat format);
// "image/png" or "image/svg+xml".
std::string_view media_type_of(LogoFormat format);

// Exact pixel sizes a PNG must have.
inline constexpr std::uint32_t kInvoiceLogoWidth = 800;
inline constexpr std::uint32_t kInvoiceLogoHeight = 300;
inline constexpr std::uint32_t kSidebarLogoSide = 128;

// Sources larger than this are refused unread: no logo needs more, and the path comes from
// the page.
inline constexpr std::uintmax_t kMaxLogoBytes = std::uintmax_t{10} * 1024 * 1024;

struct LogoError {
    enum class Kind { unsupported_format, wrong_png_size, read_failure, write_failure, unsafe_svg };
    Kind kind = Kind::unsupported_format;
    std::uint32_t expected_width = 0;
    std::uint32_t expected_height = 0;
    std::uint32_t actual_width = 0;
    std::uint32_t actual_height = 0;
    std::string detail;  // the read or write failure's text

    // "Obsługiwane formaty logo: PNG lub SVG", "Logo PNG musi mieć wymiary dokładnie …", …
    [[nodiscard]] std::string message() const;
    bool operator==(const LogoError&) const = default;
};

// Not empty, not "." or "..", and without a slash, a backslash or a NUL. Stored names come
// from restored backups as well, so every path built from one is checked with this first.
bool is_plain_file_name(std::string_view name);

// "{company id}_{"sb_" for the sidebar}{8 hex digits of the SHA-256 of the content}.{png|svg}":
// the same content for the same company and slot always gets the same name.
[[nodiscard]] std::string logo_filename(std::int64_t company_id, bool sidebar, std::string_view content,
                                        LogoFormat format);

// The content checks of `store_logo`: the PNG size, or an SVG that draws only from inside
// itself. Nothing when the content may be stored.
std::optional<LogoError> check_logo_content(std::string_view bytes, LogoFormat format, bool sidebar);

// Checks the source (a regular file of at most kMaxLogoBytes; the format by its extension;
// the PNG size; an SVG without scripts, event handlers or references to anything outside
// the document), reads it and writes it into `data_dir`/logos under `logo_filename`,
// replacing a file of that name. The stored file name, or the store's error.
std::expected<std::string, LogoError> store_logo(const std::filesystem::path& data_dir, std::int64_t company_id,
                                                 bool sidebar, const std::filesystem::path& source);

// Removes `data_dir`/logos/`name`. A file already gone counts as removed; a name that is not
// a plain file name is refused and nothing is removed. The failure's text otherwise.
std::expected<void, std::string> delete_logo_file(const std::filesystem::path& data_dir, std::string_view name);

}  // namespace fakton::invoice_pdf::logo
