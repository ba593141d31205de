#pragma once

// The drawing engine of the invoice PDF. `compile` reads the data object from an in-memory
// file set, lays the invoice page out into A4 pages (a display list per page) and `export_pdf`
// draws those pages into PDF bytes. Both run on cairo and pango with the two embedded
// Liberation Sans faces only; every font, font map and image lives for one document and is
// released with it, so documents can be made on several threads at once.
//
// The page itself is described in the small block model below (paragraphs, spaces, images,
// rules, boxes and grids); page_layout builds it from the data object.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace fakton::invoice_pdf {

// Named files handed to the engine, in order; the page reads "data.json" and the images.
using FileSet = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

// Names the engine in the compile failure message.
inline constexpr std::string_view engine_name = "cairo-pango";

// ---- Block model -------------------------------------------------------------------------
// Lengths are typographic points.

struct Rgb {
    double r = 0;
    double g = 0;
    double b = 0;
    // Luminance 0 (black) to 255 (white).
    static constexpr Rgb grey(int luminance) {
        const double v = luminance / 255.0;
        return {v, v, v};
    }
    // 0xRRGGBB.
    static constexpr Rgb hex(std::uint32_t rgb) {
        return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0};
    }
    bool operator==(const Rgb&) const = default;
};

enum class Align { Left, Centre, Right };

// A run of plain text in one style; "\n" breaks the line.
struct Span {
    std::string text;
    double size = 9;
    bool bold = false;
    Rgb colour{};
};

// Wraps at the width it is given; `size` sets the line spacing of the paragraph. A heading
// kept with the next block moves to the next page with it rather than stay alone at the foot.
// An unbreakable paragraph (an amount) never wraps: its column is made wide enough for it, and
// where even that cannot be, its text is set smaller until it fits.
struct Paragraph {
    std::vector<Span> spans;
    Align align = Align::Left;
    double size = 9;
    bool keep_with_next = false;
    bool unbreakable = false;
};

// Vertical space; dropped at the top of a page.
struct Space {
    double height = 0;
};

// An image of the file set; one of width and height given, the other follows the aspect
// ratio. An image that is missing or cannot be decoded is left out with a warning.
struct Image {
    std::string file;
    std::optional<double> width;
    std::optional<double> height;
    Align align = Align::Left;
};

// A full-width horizontal line.
struct Rule {
    double thickness = 0.5;
    Rgb colour{};
};

struct Stroke {
    double width = 0;  // 0: none
    Rgb colour{};
};

struct Block;

// A full-width box around its content, kept whole on one page.
struct Box {
    std::vector<Block> content;
    double pad_x = 0;
    double pad_y = 0;
    Stroke border;
    std::optional<Rgb> fill;
    double radius = 0;
};

struct Column {
    enum class Kind { Fitted, Remaining, Share };
    Kind kind = Kind::Share;
};

struct Cell {
    std::vector<Block> content;
    std::optional<Rgb> fill;
};

// Rows of cells under columns that are fitted to their content, share the rest equally
// (Remaining) or split the width equally (Share). With a border every cell is outlined.
// A grid at the top of the flow moves row by row to the next page.
struct Grid {
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
    double column_gutter = 0;
    double row_gutter = 0;
    double inset = 0;
    Stroke border;
    // The first rows that head the table: never left at a page's foot without the row after them.
    std::size_t heading_rows = 0;
};

struct Block {
    std::variant<Paragraph, Space, Image, Rule, Box, Grid> node;
};

// What a page template hands the engine: the flow of the body, the footer line of every
// page and the text language. A document of more than one page also carries "N / M" at the
// right end of its footer line, in the footer's style.
struct PageFlow {
    std::vector<Block> body;
    Paragraph footer;
    std::string lang;
};

// ---- Compile and export ------------------------------------------------------------------

// Laid-out pages, ready to be drawn; holds the fonts and images it was laid out with.
class PagedDocument {
public:
    struct Impl;
    explicit PagedDocument(std::unique_ptr<Impl> impl);
    PagedDocument(PagedDocument&&) noexcept;
    PagedDocument& operator=(PagedDocument&&) noexcept;
    ~PagedDocument();

    [[nodiscard]] std::size_t page_count() const;
    [[nodiscard]] const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct Compiled {
    PagedDocument document;
    // Problems that left an element out of the document without stopping it.
    std::vector<std::string> warnings;
};

// Lays out the invoice described by "data.json" of the file set. Fails when data.json is
// missing or unreadable, or when a key of the data object is missing or of the wrong type.
util::Result<Compiled> compile(const FileSet& files);

// The given pages as the bytes of a PDF document.
util::Result<std::vector<std::uint8_t>> export_pdf(const PagedDocument& document);

// Opens and releases the fonts exactly as one document does, and nothing else; lets a
// benchmark weigh that set-up against a whole document.
util::Result<void> open_document_fonts(const std::string& lang);

}  // namespace fakton::invoice_pdf
