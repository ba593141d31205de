/*
 * Turns the "data.json" of a file set into laid-out A4 pages and writes those pages out as PDF
 * bytes. compile parses the JSON, has invoice_page build a flow of blocks, opens a FontSession,
 * and lets paginate place the pieces that Layouter makes of the blocks. The result is a display
 * list of positioned items per page, which export_pdf later replays through draw, so measuring and
 * drawing are separate steps. Pango layouts made while measuring are kept in that list and drawn
 * again, so the fonts must live as long as the pages. compile, open_document_fonts, export_pdf and
 * the destructor of a filled PagedDocument take the same mutex.
 */
#include "invoice_pdf/engine.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <system_error>

#include "invoice_pdf/fonts.hpp"
#include "invoice_pdf/page_layout.hpp"

namespace fakton::invoice_pdf {

namespace {

// Lengths in this engine are PDF points, 72 to the inch. The A4 page comes to about 595.28 by
// 841.89 points, the margin to 56.69, and the body to 481.89 by 728.50.
constexpr double points_per_cm = 72.0 / 2.54;
constexpr double page_width = 21.0 * points_per_cm;   // A4
constexpr double page_height = 29.7 * points_per_cm;  // A4
constexpr double page_margin = 2.0 * points_per_cm;
constexpr double body_width = page_width - 2 * page_margin;
constexpr double body_height = page_height - 2 * page_margin;
// The footer sits in the bottom margin, a little below the middle of it.
constexpr double footer_top = page_height - page_margin * 0.55;

constexpr const char* font_family = "Liberation Sans";
// Lines of a paragraph are 0.6 em apart, measured from the baseline of one line to the top of
// the capitals of the next (cap height of Liberation Sans: 1409 of 2048 units).
constexpr double leading_em = 0.6;
constexpr double cap_height_em = 1409.0 / 2048.0;

// Pango counts in integer units of 1/1024 point, so 10.5 points become 10752. Rounding to nearest
// keeps the error within half a unit, where a plain cast would cut every positive size down.
int to_pango(double points) { return static_cast<int>(std::lround(points * PANGO_SCALE)); }
double from_pango(int units) { return static_cast<double>(units) / PANGO_SCALE; }

// Owning reference to a GObject.
template <class T>
class GRef {
public:
    GRef() = default;
    // Takes over the reference the caller already holds and adds none, which suits the results of
    // functions that return a new object. A pointer that is merely borrowed must not be passed
    // here, because the destructor would give up a reference nobody took.
    explicit GRef(T* adopted) : ptr_(adopted) {}
    GRef(const GRef& other) : ptr_(other.ptr_) {
        if (ptr_ != nullptr) g_object_ref(ptr_);
    }
    GRef(GRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    // The parameter is taken by value, so the copy or move has happened before the swap. The old
    // pointer leaves in the parameter and is released when that is destroyed, which also makes
    // assigning an object to itself harmless.
    GRef& operator=(GRef other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~GRef() {
        if (ptr_ != nullptr) g_object_unref(ptr_);
    }
    [[nodiscard]] T* get() const { return ptr_; }

private:
    T* ptr_ = nullptr;
};

// cairo 1.16 shares its font and glyph caches between all surfaces and is not safe when two
// threads lay out or draw text at once (crashes in glyph extents were seen), so one document at
// a time is laid out, drawn or released. Calls from several threads simply take turns.
std::mutex& drawing_mutex() {
    // Created on first use and not recursive: code that already holds it must not call compile,
    // export_pdf or open_document_fonts, nor destroy a PagedDocument that still has its pages, or
    // the thread would wait for itself.
    static std::mutex mutex;
    return mutex;
}

// ---- Fonts -------------------------------------------------------------------------------

// The embedded faces behind a private fontconfig configuration and pango font map, for one
// document. Fontconfig and FreeType open fonts by path, so each face goes into an anonymous
// memory file reached through /proc; nothing is written to disk and no system font is seen.
class FontSession {
public:
    FontSession() = default;
    FontSession(const FontSession&) = delete;
    FontSession& operator=(const FontSession&) = delete;

    // Runs for half-built sessions too, since open returns early on failure, so each handle is
    // checked for null. The users go before what they use: the context before the map, the map
    // before the configuration, and the descriptors last, because the font paths lead through
    // them.
    ~FontSession() {
        if (context_ != nullptr) g_object_unref(context_);
        if (map_ != nullptr) {
            pango_fc_font_map_shutdown(PANGO_FC_FONT_MAP(map_));
            // pango 1.50 keeps the reference it took on the configuration when the map is
            // finalized, and with it every face the configuration read (about 8 KiB a
            // document); handing the configuration back here releases it.
            pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map_), nullptr);
            g_object_unref(map_);
        }
        if (config_ != nullptr) FcConfigDestroy(config_);
        for (const int fd : fds_) ::close(fd);
    }

    // Builds the session step by step and returns it only when complete; on an early return the
    // unique_ptr destroys what was made so far. The faces must be in the configuration before the
    // map is given it, and the context needs its font options before metrics are read from it, so
    // that they are measured under the settings used for layout.
    static util::Result<std::unique_ptr<FontSession>> open(const std::string& lang) {
        auto session = std::make_unique<FontSession>();
        if (auto added = session->load_faces(); !added) return std::unexpected(added.error());

        session->map_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (session->map_ == nullptr) return std::unexpected(std::string("nie można utworzyć mapy fontów"));
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(session->map_), session->config_);
        // One unit of the layout is one PDF point.
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(session->map_), 72.0);

        session->context_ = pango_font_map_create_context(session->map_);
        // Unhinted metrics, so that what is measured is what the PDF shows.
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(session->context_, options);
        cairo_font_options_destroy(options);
        // With rounding on, glyph positions would snap to whole units, which here are whole
        // points. Over a long line that would visibly shift the text and falsify the measured
        // widths.
        pango_context_set_round_glyph_positions(session->context_, FALSE);
        pango_context_set_language(session->context_, pango_language_from_string(lang.c_str()));

        PangoFontDescription* desc = pango_font_description_new();
        pango_font_description_set_family(desc, font_family);
        // The metrics are taken at 100 points and divided by 100, so a unit lost to integer
        // rounding hardly shows in the ratio. An ascent plus descent of 115 points, for example,
        // would give 1.15 per point of size.
        pango_font_description_set_size(desc, 100 * PANGO_SCALE);
        PangoFontMetrics* metrics = pango_context_get_metrics(session->context_, desc, nullptr);
        session->line_height_em_ =
            from_pango(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics)) / 100.0;
        pango_font_metrics_unref(metrics);
        pango_font_description_free(desc);
        return session;
    }

    [[nodiscard]] PangoContext* context() const { return context_; }
    // Height of a line of text per point of size (ascent plus descent).
    [[nodiscard]] double line_height_em() const { return line_height_em_; }

private:
    // Copies each embedded face into its own memory file and registers its path. The descriptors
    // stay open in fds_ for the life of the session, since closing one would make the path stop
    // leading to the font.
    util::Result<void> load_faces() {
        config_ = FcConfigCreate();
        if (config_ == nullptr) return std::unexpected(std::string("nie można utworzyć konfiguracji fontconfig"));
        // cairo keeps faces it has seen by path for a while after a document is done, and a
        // descriptor number is reused by later documents. Each face therefore gets its own
        // spelling of the /proc path, so a path seen again always names the same face.
        static constexpr std::array<const char*, 2> path_prefixes{"/proc/self/fd/", "/proc/thread-self/fd/"};
        const auto fonts = embedded_fonts();
        // Every face needs a prefix of its own, and path_prefixes is indexed by the face number
        // below. Adding a third embedded font therefore needs a third spelling, otherwise loading
        // stops here with an error.
        if (fonts.size() > path_prefixes.size()) return std::unexpected(std::string("za dużo fontów wbudowanych"));
        for (std::size_t i = 0; i < fonts.size(); ++i) {
            const int fd = ::memfd_create(fonts[i].file_name, MFD_CLOEXEC);
            if (fd < 0) return std::unexpected("memfd_create: " + std::system_category().message(errno));
            // Recorded straight after creation, so the destructor closes the descriptor whichever
            // of the later steps fails.
            fds_.push_back(fd);
            std::span<const std::uint8_t> rest = fonts[i].bytes;
            // A write may take fewer bytes than offered, so the loop goes on with the remainder
            // until nothing is left. An interrupted call is simply repeated, while any other
            // failure ends the loading.
            while (!rest.empty()) {
                const ssize_t written = ::write(fd, rest.data(), rest.size());
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) {
                    // A write that took nothing set no errno of its own.
                    const int error = written < 0 ? errno : EIO;
                    return std::unexpected(std::string("nie można przygotować fontu ") + fonts[i].file_name + ": " +
                                           std::system_category().message(error));
                }
                rest = rest.subspan(static_cast<std::size_t>(written));
            }
            // With descriptor 7 the first face is "/proc/self/fd/7" and the second would be
            // "/proc/thread-self/fd/7". The scheme relies on embedded_fonts listing the faces in
            // the same order for every document.
            const std::string path = path_prefixes[i] + std::to_string(fd);
            if (FcConfigAppFontAddFile(config_, reinterpret_cast<const FcChar8*>(path.c_str())) == FcFalse) {
                return std::unexpected(std::string("fontconfig nie przyjął fontu ") + fonts[i].file_name);
            }
        }
        return {};
    }

    std::vector<int> fds_;
    FcConfig* config_ = nullptr;
    PangoFontMap* map_ = nullptr;
    PangoContext* context_ = nullptr;
    double line_height_em_ = 1.15;
};

// ---- Images ------------------------------------------------------------------------------

// A decoded image ready to be painted: a PNG as pixels, an SVG as recorded vector drawing.
struct DecodedImage {
    // Owned by this object and destroyed with it, hence no copying. The image cache and the placed
    // items share one DecodedImage through shared_ptr, so the surface outlives the ImageStore for
    // as long as a page still shows it.
    cairo_surface_t* surface = nullptr;
    double width = 0;  // intrinsic size
    double height = 0;
    bool crisp = false;  // keep pixel edges sharp when scaled (QR codes)

    DecodedImage() = default;
    DecodedImage(const DecodedImage&) = delete;
    DecodedImage& operator=(const DecodedImage&) = delete;
    ~DecodedImage() {
        if (surface != nullptr) cairo_surface_destroy(surface);
    }
};

struct ReadCursor {
    std::span<const std::uint8_t> rest;
};

// Stream callback for cairo's PNG reader, which expects exactly the requested number of bytes. If
// fewer remain, nothing is copied and a read error is returned, so a truncated PNG ends as a
// failed surface status in decode_png. Otherwise the cursor moves past the bytes handed over.
cairo_status_t read_from_memory(void* closure, unsigned char* data, unsigned int length) {
    auto* cursor = static_cast<ReadCursor*>(closure);
    if (cursor->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, cursor->rest.data(), length);
    cursor->rest = cursor->rest.subspan(length);
    return CAIRO_STATUS_SUCCESS;
}

util::Result<std::shared_ptr<DecodedImage>> decode_png(std::span<const std::uint8_t> bytes) {
    ReadCursor cursor{bytes};
    auto image = std::make_shared<DecodedImage>();
    // Cairo reports a failure through an error surface instead of a null pointer, hence the status
    // check that follows. The surface is stored in the image first, so it is released on the error
    // returns too.
    image->surface = cairo_image_surface_create_from_png_stream(read_from_memory, &cursor);
    const cairo_status_t status = cairo_surface_status(image->surface);
    if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(status)));
    image->width = cairo_image_surface_get_width(image->surface);
    image->height = cairo_image_surface_get_height(image->surface);
    if (image->width <= 0 || image->height <= 0) return std::unexpected(std::string("empty image"));
    return image;
}

util::Result<std::shared_ptr<DecodedImage>> decode_svg(std::span<const std::uint8_t> bytes) {
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error);
    if (handle == nullptr) {
        std::string message = error != nullptr ? error->message : "unreadable SVG";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(message);
    }
    const GRef<RsvgHandle> owner(handle);
    double width = 0;
    double height = 0;
    // Fails when the document has no size that converts to pixels by itself, for example a width
    // in percent. The viewBox then stands in: "0 0 200 100" gives 200 by 100. The absolute scale
    // matters little when the block names its own width or height, but the ratio always does.
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) == FALSE) {
        gboolean has_viewbox = FALSE;
        RsvgRectangle viewbox{};
        rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &has_viewbox, &viewbox);
        if (has_viewbox == FALSE) return std::unexpected(std::string("SVG has neither a size nor a viewBox"));
        width = viewbox.width;
        height = viewbox.height;
    }
    // The comparisons are negated so that NaN is refused as well, since NaN > 0 is false. Later
    // code divides by width and height and relies on both being positive and finite.
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
        return std::unexpected(std::string("SVG has no usable size"));
    }
    // Recorded once as vector drawing, so the PDF gets the paths and librsvg is done here.
    auto image = std::make_shared<DecodedImage>();
    const cairo_rectangle_t extents{0, 0, width, height};
    image->surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    cairo_t* cr = cairo_create(image->surface);
    const RsvgRectangle viewport{0, 0, width, height};
    const gboolean rendered = rsvg_handle_render_document(handle, cr, &viewport, &error);
    // Read before the context is destroyed, and the context is destroyed before the results are
    // looked at, so no return path leaks it. Errors of librsvg and of cairo are reported
    // separately, because rendering may succeed while the drawing target has failed.
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (rendered == FALSE) {
        std::string message = error != nullptr ? error->message : "SVG cannot be rendered";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(message);
    }
    if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(status)));
    image->width = width;
    image->height = height;
    return image;
}

// Images of the file set, decoded on first use; a failure is reported once as a warning.
class ImageStore {
public:
    // Keeps references to both arguments, so the file set and the warning list must outlive the
    // store. compile ends the store's scope before it moves the warnings out.
    ImageStore(const FileSet& files, std::vector<std::string>& warnings) : files_(files), warnings_(warnings) {}

    // Returns null for an image that is absent or cannot be decoded, and callers then lay out
    // nothing in its place. The null is cached like a success, so an image that is measured
    // several times and then placed gives one warning, not several.
    std::shared_ptr<DecodedImage> get(const std::string& name) {
        if (const auto known = cache_.find(name); known != cache_.end()) return known->second;
        std::shared_ptr<DecodedImage> image;
        const auto file = std::find_if(files_.begin(), files_.end(), [&](const auto& f) { return f.first == name; });
        if (file == files_.end()) {
            warnings_.push_back("image \"" + name + "\" is not in the file set; left out");
        } else {
            // The decoder is chosen by the ending of the name alone and in lower case only:
            // "logo.svg" goes to librsvg, while "logo.SVG" or any other name is read as PNG.
            auto decoded = name.ends_with(".svg") ? decode_svg(file->second) : decode_png(file->second);
            if (decoded) {
                image = std::move(*decoded);
                image->crisp = name.starts_with("qr");
            } else {
                warnings_.push_back("image \"" + name + "\" cannot be decoded (" + decoded.error() + "); left out");
            }
        }
        cache_.emplace(name, image);
        return image;
    }

private:
    const FileSet& files_;
    std::vector<std::string>& warnings_;
    std::map<std::string, std::shared_ptr<DecodedImage>> cache_;
};

// ---- Display list ------------------------------------------------------------------------

struct TextItem {
    // Shared by the items of all lines of one paragraph; copying an item adds a reference and does
    // not lay the text out again. The line number picks the line within it when drawing.
    GRef<PangoLayout> layout;
    int line = 0;
    double x = 0;
    // Vertical position of the baseline, not of the top of the line, because that is where pango
    // starts to draw a line. shift therefore moves this field where other items move y.
    double baseline = 0;
};

struct RectItem {
    double x = 0, y = 0, w = 0, h = 0;
    double radius = 0;
    std::optional<Rgb> fill;
    Stroke stroke;
};

struct LineItem {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    Stroke stroke;
};

struct ImageItem {
    std::shared_ptr<DecodedImage> image;
    double x = 0, y = 0, w = 0, h = 0;
};

using Item = std::variant<TextItem, RectItem, LineItem, ImageItem>;

// Moves an item in place; sizes, radii and strokes stay as they are. Rectangles and images share
// the last branch, so a new item type with other coordinate fields needs a branch of its own.
void shift(Item& item, double dx, double dy) {
    std::visit(
        [&](auto& it) {
            using T = std::decay_t<decltype(it)>;
            if constexpr (std::is_same_v<T, TextItem>) {
                it.x += dx;
                it.baseline += dy;
            } else if constexpr (std::is_same_v<T, LineItem>) {
                it.x1 += dx;
                it.x2 += dx;
                it.y1 += dy;
                it.y2 += dy;
            } else {
                it.x += dx;
                it.y += dy;
            }
        },
        item);
}

// Laid-out content with its own origin at the top left.
struct Frame {
    double height = 0;
    std::vector<Item> items;

    // Adds shifted copies and leaves the other frame untouched, so one frame can be placed many
    // times. The height of this frame is not changed: whoever stacks frames must add it, as
    // lay_out_stack does. Items are drawn in the order they are added, so later ones cover earlier
    // ones.
    void place(const Frame& other, double dx, double dy) {
        for (Item item : other.items) {
            shift(item, dx, dy);
            items.push_back(std::move(item));
        }
    }
};

}  // namespace

struct PagedDocument::Impl {
    // Declared first so that it is destroyed last: the pages' layouts use its fonts.
    std::unique_ptr<FontSession> fonts;
    // One list per page in drawing order, with coordinates measured from the top left corner of
    // the sheet, margins already included.
    std::vector<std::vector<Item>> pages;
};

namespace {

// ---- Layout ------------------------------------------------------------------------------

class Layouter {
public:
    Layouter(const FontSession& fonts, ImageStore& images) : fonts_(fonts), images_(images) {}

    // Each piece is kept whole on one page; spaces are dropped at the top of a page.
    struct Piece {
        Frame frame;
        bool space = false;
        bool keep_with_next = false;
    };

    // Cuts the body into the units paginate may separate. Only top-level paragraphs and grids are
    // cut; a box is laid out as one piece, so whatever stands inside it stays on one page with it.
    std::vector<Piece> flow_pieces(const std::vector<Block>& blocks, double width) {
        std::vector<Piece> pieces;
        for (const Block& block : blocks) {
            if (const auto* space = std::get_if<Space>(&block.node)) {
                pieces.push_back({Frame{space->height, {}}, true});
            } else if (const auto* paragraph = std::get_if<Paragraph>(&block.node)) {
                // Long texts break between lines.
                for (Frame& line : paragraph_lines(*paragraph, width)) pieces.push_back({std::move(line), false});
                // The flag goes on the last line alone, so a long paragraph may still break
                // between its own lines while its end stays with what follows. pieces cannot be
                // empty here, because a pango layout has at least one line even for empty text.
                pieces.back().keep_with_next = paragraph->keep_with_next;
            } else if (const auto* grid = std::get_if<Grid>(&block.node)) {
                // Tables move to the next page row by row; a row taller than a page goes on over
                // the next pages in page-high parts.
                const auto rows = grid_rows(*grid, width, body_height);
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    if (i > 0 && grid->row_gutter > 0) pieces.push_back({Frame{grid->row_gutter, {}}, true});
                    for (const Frame& part : rows[i]) pieces.push_back({part, false});
                    // Set on the last part of a heading row, and skipped when no row follows, so a
                    // table of headings alone does not cling to the next block. Any gutter piece
                    // between the rows is stepped over by paginate when it follows the chain.
                    if (i < grid->heading_rows && i + 1 < rows.size()) pieces.back().keep_with_next = true;
                }
            } else {
                pieces.push_back({lay_out(block, width), false});
            }
        }
        return pieces;
    }

    Frame lay_out_stack(const std::vector<Block>& blocks, double width) {
        Frame frame;
        for (const Block& block : blocks) {
            const Frame part = lay_out(block, width);
            frame.place(part, 0, frame.height);
            frame.height += part.height;
        }
        return frame;
    }

    Frame paragraph_frame(const Paragraph& paragraph, double width) {
        Frame frame;
        for (const Frame& line : paragraph_lines(paragraph, width)) {
            frame.place(line, 0, frame.height);
            frame.height += line.height;
        }
        return frame;
    }

private:
    // An unbreakable paragraph wider than `width` is set smaller so that it fits on one line.
    GRef<PangoLayout> make_layout(const Paragraph& paragraph, std::optional<double> width) {
        GRef<PangoLayout> layout = layout_of(paragraph, width);
        // Only a paragraph that did wrap is measured again; most amounts fit their column.
        if (!paragraph.unbreakable || !width || pango_layout_is_wrapped(layout.get()) == FALSE) return layout;
        const double natural = natural_width_of(paragraph);
        if (!(natural > *width)) return layout;
        // A little under the exact ratio: glyph advances do not scale quite linearly.
        const double factor = *width / natural * 0.98;
        Paragraph smaller = paragraph;
        smaller.size *= factor;
        // The spans carry their own sizes as attributes, which override the size of the paragraph.
        // Scaling the paragraph alone would change the line spacing but not the glyphs.
        for (Span& span : smaller.spans) span.size *= factor;
        return layout_of(smaller, width);
    }

    // Width of the text when nothing forces a wrap; with line breaks in the text it is that of the
    // longest line. It lays the text out anew on each call, which is why make_layout avoids it for
    // text that did not wrap.
    double natural_width_of(const Paragraph& paragraph) {
        const GRef<PangoLayout> layout = layout_of(paragraph, std::nullopt);
        PangoRectangle logical{};
        pango_layout_get_extents(layout.get(), nullptr, &logical);
        return from_pango(logical.width);
    }

    // Joins the spans into one string and describes their styles as attributes over ranges of it.
    // The ranges count bytes of UTF-8, as pango expects, so they are taken from the string's size
    // before and after each span is appended. Without a width the text stays unwrapped and
    // left-aligned, which is what measuring needs.
    GRef<PangoLayout> layout_of(const Paragraph& paragraph, std::optional<double> width) {
        GRef<PangoLayout> layout(pango_layout_new(fonts_.context()));
        std::string text;
        PangoAttrList* attrs = pango_attr_list_new();
        for (const Span& span : paragraph.spans) {
            const auto start = static_cast<guint>(text.size());
            text += span.text;
            const auto end = static_cast<guint>(text.size());
            if (start == end) continue;
            auto add = [&](PangoAttribute* attr) {
                attr->start_index = start;
                attr->end_index = end;
                pango_attr_list_insert(attrs, attr);
            };
            add(pango_attr_size_new(to_pango(span.size)));
            add(pango_attr_weight_new(span.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL));
            // Clamped before scaling, since a component slightly above 1 would otherwise wrap
            // round in 16 bits and come out nearly zero. A component of 0.5 becomes 32768.
            auto channel = [](double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); };
            add(pango_attr_foreground_new(channel(span.colour.r), channel(span.colour.g), channel(span.colour.b)));
        }
        // A NUL would end the text early inside pango.
        std::replace(text.begin(), text.end(), '\0', ' ');
        // A word too long for its column is broken without a hyphen of pango's own: product
        // codes and numbers must print exactly as stored.
        pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));

        PangoFontDescription* desc = pango_font_description_new();
        pango_font_description_set_family(desc, font_family);
        pango_font_description_set_size(desc, to_pango(paragraph.size));
        pango_layout_set_font_description(layout.get(), desc);
        pango_font_description_free(desc);
        pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
        pango_layout_set_attributes(layout.get(), attrs);
        pango_attr_list_unref(attrs);

        // Pango puts this gap between lines on top of their full height, so ascent and descent are
        // subtracted from the wanted baseline distance. With a line height of 1.15 em the gap is
        // 0.688 + 0.6 - 1.15 = 0.138 em, about 1.4 points at size 10. It is held at zero for fonts
        // taller than that distance.
        const double spacing = (cap_height_em + leading_em - fonts_.line_height_em()) * paragraph.size;
        pango_layout_set_spacing(layout.get(), to_pango(std::max(0.0, spacing)));
        if (width) {
            // A hair wider than measured, so a fitted column never wraps its own widest text.
            pango_layout_set_width(layout.get(), static_cast<int>(std::ceil(*width * PANGO_SCALE)) + 2);
            pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
            pango_layout_set_alignment(layout.get(), paragraph.align == Align::Centre  ? PANGO_ALIGN_CENTER
                                                     : paragraph.align == Align::Right ? PANGO_ALIGN_RIGHT
                                                                                       : PANGO_ALIGN_LEFT);
        }
        return layout;
    }

    // One frame per line, each from the top of its line to the top of the next.
    std::vector<Frame> paragraph_lines(const Paragraph& paragraph, double width) {
        const GRef<PangoLayout> layout = make_layout(paragraph, width);
        PangoRectangle whole{};
        pango_layout_get_extents(layout.get(), nullptr, &whole);
        struct Line {
            double top;
            Item item;
        };
        std::vector<Line> lines;
        PangoLayoutIter* iter = pango_layout_get_iter(layout.get());
        int index = 0;
        do {
            PangoRectangle logical{};
            pango_layout_iter_get_line_extents(iter, nullptr, &logical);
            const double top = from_pango(logical.y);
            // The horizontal position from pango already includes the alignment within the column.
            // The baseline is made relative to the line's own top, because the line gets a frame
            // of its own that starts there.
            lines.push_back({top, TextItem{layout, index, from_pango(logical.x),
                                           from_pango(pango_layout_iter_get_baseline(iter)) - top}});
            ++index;
        } while (pango_layout_iter_next_line(iter) != FALSE);
        pango_layout_iter_free(iter);

        std::vector<Frame> frames;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The gap between lines thus belongs to the upper line, and the last line ends where
            // the layout does. Tops at 0 and 12.9 with a total height of 24.4 give frames of 12.9
            // and 11.5 points.
            const double bottom = i + 1 < lines.size() ? lines[i + 1].top : from_pango(whole.y + whole.height);
            frames.push_back(Frame{std::max(0.0, bottom - lines[i].top), {lines[i].item}});
        }
        return frames;
    }

    struct ImageSize {
        double w;
        double h;
    };

    // An explicit width wins over an explicit height, and the intrinsic width is used when neither
    // is given. The result is cut to max_width and the height follows the ratio: a 200 by 100
    // image with height 50 asks for width 100, and in 80 points of room becomes 80 by 40. Without
    // a positive width there is no size and the image takes no space.
    std::optional<ImageSize> image_size(const Image& image, const DecodedImage& decoded, double max_width) {
        const double aspect = decoded.height / decoded.width;
        double w = image.width ? *image.width : image.height ? *image.height / aspect : decoded.width;
        w = std::min(w, max_width);
        if (!(w > 0)) return std::nullopt;
        return ImageSize{w, w * aspect};
    }

    // Width a block would take if it had all the room it wanted, used to size fitted columns. A
    // space or a rule answers 0, because it adapts to the width it is given and must not widen a
    // column. Boxes and nested grids add their padding, insets and gutters to what they contain.
    double natural_width(const Block& block) {
        return std::visit(
            [&](const auto& node) -> double {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, Paragraph>) {
                    return natural_width_of(node);
                } else if constexpr (std::is_same_v<T, Image>) {
                    const auto decoded = images_.get(node.file);
                    if (!decoded) return 0.0;
                    const auto size = image_size(node, *decoded, body_width);
                    return size ? size->w : 0.0;
                } else if constexpr (std::is_same_v<T, Box>) {
                    return stack_natural_width(node.content) + 2 * node.pad_x;
                } else if constexpr (std::is_same_v<T, Grid>) {
                    double sum = 0;
                    for (std::size_t c = 0; c < node.columns.size(); ++c) sum += column_natural_width(node, c);
                    return sum +
                           node.column_gutter * static_cast<double>(node.columns.empty() ? 0 : node.columns.size() - 1);
                } else {
                    return 0.0;
                }
            },
            block.node);
    }

    double stack_natural_width(const std::vector<Block>& blocks) {
        double width = 0;
        for (const Block& block : blocks) width = std::max(width, natural_width(block));
        return width;
    }

    // The widest cell decides, and the inset is added on both sides even for an empty column. A
    // row with fewer cells than the grid has columns is passed over.
    double column_natural_width(const Grid& grid, std::size_t column) {
        double width = 0;
        for (const auto& row : grid.rows) {
            if (column < row.size()) width = std::max(width, stack_natural_width(row[column].content));
        }
        return width + 2 * grid.inset;
    }

    // The narrowest a block can be without breaking inside a word (`words`) and without
    // breaking text that must stay whole (`whole`, amounts).
    struct MinimumWidth {
        double words = 0;
        double whole = 0;
    };

    // Fills one of the two fields per paragraph: unbreakable text reports its full width as
    // `whole`, other text its widest word as `words`. They are kept apart so that column_widths
    // can shrink amounts before it breaks words. Blocks other than paragraphs and boxes make no
    // demand and give zeros.
    MinimumWidth minimum_width(const Block& block) {
        if (const auto* paragraph = std::get_if<Paragraph>(&block.node)) {
            if (paragraph->unbreakable) return {0, natural_width_of(*paragraph)};
            double widest = 0;
            for (const Span& span : paragraph->spans) {
                std::size_t start = 0;
                while (start < span.text.size()) {
                    // Words end at a space, a line feed or the end of the span. Two separators in
                    // a row give an empty word, which is skipped, and moving to end + 1 always
                    // advances, so the loop ends.
                    const std::size_t end = std::min(span.text.find_first_of(" \n", start), span.text.size());
                    if (end > start) {
                        Paragraph word{{Span{span.text.substr(start, end - start), span.size, span.bold, span.colour}},
                                       Align::Left, paragraph->size};
                        widest = std::max(widest, natural_width_of(word));
                    }
                    start = end + 1;
                }
            }
            return {widest, 0};
        }
        if (const auto* box = std::get_if<Box>(&block.node)) {
            MinimumWidth width;
            for (const Block& inner : box->content) {
                const MinimumWidth part = minimum_width(inner);
                width.words = std::max(width.words, part.words);
                width.whole = std::max(width.whole, part.whole);
            }
            // Padding is added only to a real demand, so that zero keeps meaning that the box
            // holds nothing of that kind. A padding-only value would otherwise count as a minimum
            // in column_widths.
            if (width.words > 0) width.words += 2 * box->pad_x;
            if (width.whole > 0) width.whole += 2 * box->pad_x;
            return width;
        }
        return {};
    }

    MinimumWidth column_minimum_width(const Grid& grid, std::size_t column) {
        MinimumWidth width;
        for (const auto& row : grid.rows) {
            if (column >= row.size()) continue;
            for (const Block& block : row[column].content) {
                const MinimumWidth part = minimum_width(block);
                width.words = std::max(width.words, part.words);
                width.whole = std::max(width.whole, part.whole);
            }
        }
        if (width.words > 0) width.words += 2 * grid.inset;
        if (width.whole > 0) width.whole += 2 * grid.inset;
        return width;
    }

    // Gives fitted columns their natural width and shares what is left equally among the others.
    // When the fitted ones ask for too much they are narrowed in one of three ways, depending on
    // whether their words, or their words and amounts, still fit. Gutters are taken off first, so
    // the widths add up to at most the available room.
    std::vector<double> column_widths(const Grid& grid, double width) {
        const std::size_t n = grid.columns.size();
        std::vector<double> widths(n, 0.0);
        // Besides saving work, this keeps n - 1 below from wrapping round to a huge number.
        if (n == 0) return widths;
        const double available = std::max(0.0, width - grid.column_gutter * static_cast<double>(n - 1));
        std::vector<std::size_t> fitted;
        double fitted_total = 0;
        for (std::size_t c = 0; c < n; ++c) {
            if (grid.columns[c].kind == Column::Kind::Fitted) {
                widths[c] = column_natural_width(grid, c);
                fitted_total += widths[c];
                fitted.push_back(c);
            }
        }
        const std::size_t flexible = n - fitted.size();
        // Columns that take the rest keep at least a fifth of the width between them, so
        // that very wide amounts never squeeze a name down to one character per line.
        const double for_fitted = flexible > 0 ? available * 0.8 : available;
        if (fitted_total > for_fitted) {
            // Too wide: the widest columns are cut down to one common width, each no narrower
            // than its widest word or its unbreakable content (amounts), so that text wraps only
            // between words. When even those widths do not fit, the amounts give way first and
            // are set smaller; words break only when nothing else is left.
            std::vector<double> words(n, 0.0);
            std::vector<double> floor(n, 0.0);
            double words_total = 0;
            double floor_total = 0;
            for (const std::size_t c : fitted) {
                const MinimumWidth minimum = column_minimum_width(grid, c);
                words[c] = std::min(widths[c], minimum.words);
                floor[c] = std::min(widths[c], std::max(minimum.words, minimum.whole));
                words_total += words[c];
                floor_total += floor[c];
            }
            if (words_total >= for_fitted) {
                // Not even the widest words fit, so every column shrinks in proportion. Words of
                // 250 and 150 points in 320 points of room get the factor 0.8 and become 200 and
                // 120.
                const double factor = words_total > 0 ? for_fitted / words_total : 0.0;
                for (const std::size_t c : fitted) widths[c] = words[c] * factor;
            } else if (floor_total >= for_fitted) {
                // The words fit but the unbreakable text does not, so each column gets its words
                // plus the same share of the rest. Take words of 120 and 0, floors of 120 and 250,
                // and 320 points of room: the share is (320 - 120) / (370 - 120) = 0.8 and the
                // widths are 120 and 200. make_layout then sets the 250-point amount smaller. The
                // divisor is positive, since floor_total is at least for_fitted and words_total is
                // below it.
                const double factor = (for_fitted - words_total) / (floor_total - words_total);
                for (const std::size_t c : fitted) widths[c] = words[c] + (floor[c] - words[c]) * factor;
            } else {
                // Finds the common upper width by halving an interval, as the total never falls
                // when the level rises. Natural widths 200, 180 and 60 with floors 50, 100 and 60
                // in 320 points of room settle at a level of 130, giving 130, 130 and 60: the
                // narrow column keeps its width and only the wide ones are cut.
                const auto total_at = [&](double level) {
                    double total = 0;
                    for (const std::size_t c : fitted) total += std::max(floor[c], std::min(widths[c], level));
                    return total;
                };
                double low = 0;
                double high = 0;
                for (const std::size_t c : fitted) high = std::max(high, widths[c]);
                for (int i = 0; i < 60; ++i) {
                    const double mid = (low + high) / 2;
                    (total_at(mid) > for_fitted ? high : low) = mid;
                }
                // The lower bound is used because its total is never above the room: at level 0 it
                // is the sum of the floors, which fits in this branch, and low moves only to
                // levels that fit. The upper bound could overshoot slightly.
                for (const std::size_t c : fitted) widths[c] = std::max(floor[c], std::min(widths[c], low));
            }
            fitted_total = 0;
            for (const std::size_t c : fitted) fitted_total += widths[c];
        }
        if (flexible > 0) {
            // Uses the total recomputed after any narrowing. With 400 points available and 320
            // taken by fitted columns, two flexible ones get 40 each.
            const double each = (available - fitted_total) / static_cast<double>(flexible);
            for (std::size_t c = 0; c < n; ++c) {
                if (grid.columns[c].kind != Column::Kind::Fitted) widths[c] = each;
            }
        }
        return widths;
    }

    // A cell's content in the pieces that cannot be cut: a paragraph line by line, any other
    // block whole; stacked they give the same frame as `lay_out_stack`.
    std::vector<Frame> stack_pieces(const std::vector<Block>& blocks, double width) {
        std::vector<Frame> pieces;
        for (const Block& block : blocks) {
            if (const auto* paragraph = std::get_if<Paragraph>(&block.node)) {
                for (Frame& line : paragraph_lines(*paragraph, width)) pieces.push_back(std::move(line));
            } else {
                pieces.push_back(lay_out(block, width));
            }
        }
        return pieces;
    }

    // The pieces stacked into parts of at most `limit` high; a piece taller than that stands
    // alone in its part.
    static std::vector<Frame> stack_parts(const std::vector<Frame>& pieces, double limit) {
        std::vector<Frame> parts(1);
        for (const Frame& piece : pieces) {
            if (!parts.back().items.empty() && parts.back().height + piece.height > limit + 0.01) parts.emplace_back();
            parts.back().place(piece, 0, parts.back().height);
            parts.back().height += piece.height;
        }
        return parts;
    }

    // Each row as one frame, or, with a `part_limit`, as consecutive frames of at most that
    // height when its content is taller: every column is cut between its lines on its own, and
    // the n-th parts of all columns make the n-th frame, outlined and filled like the row.
    std::vector<std::vector<Frame>> grid_rows(const Grid& grid, double width,
                                              std::optional<double> part_limit = std::nullopt) {
        // Computed once for the whole grid, so the columns line up across all rows and across the
        // parts of a row that is cut.
        const std::vector<double> widths = column_widths(grid, width);
        // The inset is repeated at the top and bottom of every part and so comes off the limit.
        // With a body of 728.5 and an inset of 5, a part holds 718.5 points of content, so 100
        // lines of 12 points split into 59 and 41. Without a part_limit the limit is infinite and
        // each row comes out as exactly one part.
        const double limit =
            part_limit ? std::max(0.0, *part_limit - 2 * grid.inset) : std::numeric_limits<double>::infinity();
        std::vector<std::vector<Frame>> rows;
        for (const auto& cells : grid.rows) {
            std::vector<std::vector<Frame>> columns;
            std::size_t part_count = 1;
            for (std::size_t c = 0; c < widths.size(); ++c) {
                std::vector<Frame> pieces;
                if (c < cells.size())
                    pieces = stack_pieces(cells[c].content, std::max(0.0, widths[c] - 2 * grid.inset));
                columns.push_back(stack_parts(pieces, limit));
                part_count = std::max(part_count, columns.back().size());
            }
            std::vector<Frame> parts;
            // The part is as high as its tallest column, and all cells get that height so that
            // their borders meet. A column whose text has run out still gets its fill and border
            // in the later parts, as does a column for which the row has no cell, though that one
            // has no fill.
            for (std::size_t k = 0; k < part_count; ++k) {
                double content_height = 0;
                for (const auto& column : columns)
                    if (k < column.size()) content_height = std::max(content_height, column[k].height);
                Frame part;
                part.height = content_height + 2 * grid.inset;
                double x = 0;
                for (std::size_t c = 0; c < widths.size(); ++c) {
                    const std::optional<Rgb> fill = c < cells.size() ? cells[c].fill : std::nullopt;
                    // Within a cell the order is fill, content, border, which is also the drawing
                    // order; pushing the fill later would hide the text.
                    if (fill) part.items.push_back(RectItem{x, 0, widths[c], part.height, 0, fill, {}});
                    if (k < columns[c].size()) part.place(columns[c][k], x + grid.inset, grid.inset);
                    if (grid.border.width > 0)
                        part.items.push_back(RectItem{x, 0, widths[c], part.height, 0, {}, grid.border});
                    x += widths[c] + grid.column_gutter;
                }
                parts.push_back(std::move(part));
            }
            rows.push_back(std::move(parts));
        }
        return rows;
    }

    // Lays a block out uncut at the given width, with the origin at its top left. An image that is
    // absent or has no usable size yields an empty frame of height 0, so the content below moves
    // up instead of leaving a hole.
    Frame lay_out(const Block& block, double width) {
        return std::visit(
            [&](const auto& node) -> Frame {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, Paragraph>) {
                    return paragraph_frame(node, width);
                } else if constexpr (std::is_same_v<T, Space>) {
                    return Frame{node.height, {}};
                } else if constexpr (std::is_same_v<T, Image>) {
                    const auto decoded = images_.get(node.file);
                    if (!decoded) return Frame{};
                    const auto size = image_size(node, *decoded, width);
                    if (!size) return Frame{};
                    const double x = node.align == Align::Centre  ? (width - size->w) / 2
                                     : node.align == Align::Right ? width - size->w
                                                                  : 0.0;
                    return Frame{size->h, {ImageItem{decoded, x, 0, size->w, size->h}}};
                } else if constexpr (std::is_same_v<T, Rule>) {
                    // A stroke spreads evenly to both sides of its path, so the line runs half its
                    // thickness down and covers the frame exactly from 0 to the thickness.
                    const double y = node.thickness / 2;
                    return Frame{node.thickness, {LineItem{0, y, width, y, Stroke{node.thickness, node.colour}}}};
                } else if constexpr (std::is_same_v<T, Box>) {
                    // The content is laid out first because the rectangle needs its height, but
                    // the rectangle is added to the frame first so that the content is drawn over
                    // it.
                    const Frame content = lay_out_stack(node.content, std::max(0.0, width - 2 * node.pad_x));
                    Frame frame;
                    frame.height = content.height + 2 * node.pad_y;
                    frame.items.push_back(RectItem{0, 0, width, frame.height, node.radius, node.fill, node.border});
                    frame.place(content, node.pad_x, node.pad_y);
                    return frame;
                } else {
                    Frame frame;
                    const auto rows = grid_rows(node, width);
                    for (std::size_t i = 0; i < rows.size(); ++i) {
                        if (i > 0) frame.height += node.row_gutter;
                        // Rows were requested without a part limit, so the first part is the whole
                        // row. A grid inside a box or a cell therefore never breaks across pages.
                        frame.place(rows[i].front(), 0, frame.height);
                        frame.height += rows[i].front().height;
                    }
                    return frame;
                }
            },
            block.node);
    }

    const FontSession& fonts_;
    ImageStore& images_;
};

// Walks the pieces from top to bottom with y as the height used on the current page, and starts a
// page when the next piece and those tied to it do not fit. Footers are added in a second pass,
// because the total in the page counter is known only once every page exists.
std::vector<std::vector<Item>> paginate(Layouter& layouter, const PageFlow& flow) {
    std::vector<std::vector<Item>> pages(1);
    double y = 0;
    bool page_has_content = false;
    const auto pieces = layouter.flow_pieces(flow.body, body_width);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& piece = pieces[i];
        if (piece.space) {
            // A space before the first content is ignored, and one that ends a page leaves no
            // trace on the next, because y is set back to 0 there.
            if (page_has_content) y += piece.frame.height;
            continue;
        }
        // Up to and including the next piece of content, as long as each is kept with the next
        // (a section label with a table's heading row with its first row).
        double needed = piece.frame.height;
        // Follows the chain of kept pieces and adds their heights, including the spaces between
        // them. A label of 14, a gap of 4, a kept heading row of 20 and a first row of 18 need 56
        // points, so at y = 690 all of it moves on, as 746 exceeds the body height of 728.5.
        for (std::size_t kept = i; kept < pieces.size() && pieces[kept].keep_with_next;) {
            std::size_t j = kept + 1;
            for (; j < pieces.size(); ++j) {
                needed += pieces[j].frame.height;
                if (!pieces[j].space) break;
            }
            kept = j;
        }
        // A page that is still blank accepts any piece, however tall; breaking there would only
        // leave an empty page behind.
        if (page_has_content && y + needed > body_height + 0.01) {
            pages.emplace_back();
            y = 0;
        }
        for (Item item : piece.frame.items) {
            shift(item, page_margin, page_margin + y);
            pages.back().push_back(std::move(item));
        }
        y += piece.frame.height;
        page_has_content = true;
    }
    // Laid out once and copied to every page, the copies sharing the same pango layout. It stands
    // outside the body, so its height plays no part in the page breaks.
    const Frame footer = layouter.paragraph_frame(flow.footer, body_width);
    for (std::size_t number = 1; number <= pages.size(); ++number) {
        auto& page = pages[number - 1];
        for (Item item : footer.items) {
            shift(item, page_margin, footer_top);
            page.push_back(std::move(item));
        }
        // A single page carries no counter. Of three pages the second gets "2 / 3".
        if (pages.size() < 2) continue;
        // The page number in the footer's own style, at the right end of its line.
        Paragraph counter{{}, Align::Right, flow.footer.size};
        const Span style = flow.footer.spans.empty() ? Span{} : flow.footer.spans.front();
        counter.spans.push_back(
            Span{std::to_string(number) + " / " + std::to_string(pages.size()), style.size, style.bold, style.colour});
        for (Item item : layouter.paragraph_frame(counter, body_width).items) {
            shift(item, page_margin, footer_top);
            page.push_back(std::move(item));
        }
    }
    return pages;
}

// ---- Drawing -----------------------------------------------------------------------------

void set_colour(cairo_t* cr, const Rgb& colour) { cairo_set_source_rgb(cr, colour.r, colour.g, colour.b); }

// Adds the outline to the current path without painting it. The radius is cut to half the shorter
// side so that opposite corners do not overlap: a 20 by 6 box with radius 5 is drawn with radius
// 3.
void rect_path(cairo_t* cr, const RectItem& rect) {
    if (rect.radius <= 0) {
        cairo_rectangle(cr, rect.x, rect.y, rect.w, rect.h);
        return;
    }
    const double r = std::min({rect.radius, rect.w / 2, rect.h / 2});
    // Starts the outline afresh, otherwise cairo would draw a line from the current point to the
    // first arc. The arcs run clockwise from the top right corner, cairo joins them with the
    // straight sides, and closing the path adds the last one.
    cairo_new_sub_path(cr);
    cairo_arc(cr, rect.x + rect.w - r, rect.y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, rect.x + rect.w - r, rect.y + rect.h - r, r, 0, M_PI / 2);
    cairo_arc(cr, rect.x + r, rect.y + rect.h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, rect.x + r, rect.y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void draw(cairo_t* cr, const Item& item) {
    std::visit(
        [&](const auto& it) {
            using T = std::decay_t<decltype(it)>;
            if constexpr (std::is_same_v<T, TextItem>) {
                PangoLayoutLine* line = pango_layout_get_line_readonly(it.layout.get(), it.line);
                if (line == nullptr) return;
                // A starting colour only: layout_of gives each span with text its own foreground
                // attribute, and that overrides the source set here.
                set_colour(cr, Rgb{});
                cairo_move_to(cr, it.x, it.baseline);
                pango_cairo_show_layout_line(cr, line);
            } else if constexpr (std::is_same_v<T, RectItem>) {
                if (it.fill) {
                    rect_path(cr, it);
                    set_colour(cr, *it.fill);
                    cairo_fill(cr);
                }
                if (it.stroke.width > 0) {
                    // Built a second time because cairo_fill clears the path. Filling before
                    // stroking keeps the inner half of the border visible.
                    rect_path(cr, it);
                    set_colour(cr, it.stroke.colour);
                    cairo_set_line_width(cr, it.stroke.width);
                    cairo_stroke(cr);
                }
            } else if constexpr (std::is_same_v<T, LineItem>) {
                cairo_move_to(cr, it.x1, it.y1);
                cairo_line_to(cr, it.x2, it.y2);
                set_colour(cr, it.stroke.colour);
                cairo_set_line_width(cr, it.stroke.width);
                cairo_stroke(cr);
            } else {
                cairo_save(cr);
                cairo_translate(cr, it.x, it.y);
                // From here one unit is one unit of the image's intrinsic size, so the source and
                // the rectangle below use that size while the result covers w by h points. The
                // surrounding save and restore keep the scale from affecting later items. The
                // division relies on the decoders having refused images without a size.
                cairo_scale(cr, it.w / it.image->width, it.h / it.image->height);
                cairo_set_source_surface(cr, it.image->surface, 0, 0);
                cairo_pattern_set_filter(cairo_get_source(cr),
                                         it.image->crisp ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
                cairo_rectangle(cr, 0, 0, it.image->width, it.image->height);
                cairo_fill(cr);
                cairo_restore(cr);
            }
        },
        item);
}

// Called by cairo from C code, which an exception must not pass through, so running out of memory
// is turned into a write error. That error stays on the surface and comes back to the caller as
// the status checked in export_pdf.
cairo_status_t append_to_vector(void* closure, const unsigned char* data, unsigned int length) {
    try {
        auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
        out->insert(out->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_WRITE_ERROR;
    }
}

}  // namespace

PagedDocument::PagedDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PagedDocument::PagedDocument(PagedDocument&&) noexcept = default;
PagedDocument& PagedDocument::operator=(PagedDocument&&) noexcept = default;
PagedDocument::~PagedDocument() {
    // A moved-from document holds nothing and must not take the lock. compile depends on this:
    // while it still holds the mutex, the temporaries of its return statement are destroyed after
    // their contents have moved on, and locking again there would block the thread for good.
    if (impl_) {
        const std::lock_guard lock(drawing_mutex());
        impl_.reset();
    }
}

std::size_t PagedDocument::page_count() const { return impl_ ? impl_->pages.size() : 0; }

util::Result<Compiled> compile(const FileSet& files) {
    // Declared before every other local and so released last: a font session or pages dropped on
    // an error return are still destroyed under the lock.
    const std::lock_guard lock(drawing_mutex());
    const auto data_file =
        std::find_if(files.begin(), files.end(), [](const auto& file) { return file.first == "data.json"; });
    if (data_file == files.end()) return std::unexpected(std::string("brak pliku data.json"));
    nlohmann::json data;
    try {
        data = nlohmann::json::parse(data_file->second.begin(), data_file->second.end());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("data.json: niepoprawny JSON: ") + e.what());
    }
    auto flow = invoice_page(data);
    if (!flow) return std::unexpected(flow.error());

    auto fonts = FontSession::open(flow->lang);
    if (!fonts) return std::unexpected(fonts.error());

    std::vector<std::string> warnings;
    // Declared after the fonts, so if the layout throws, the pages built so far are destroyed
    // before the session they use.
    auto impl = std::make_unique<PagedDocument::Impl>();
    {
        ImageStore images(files, warnings);
        Layouter layouter(**fonts, images);
        impl->pages = paginate(layouter, *flow);
    }
    // Only ownership moves; the session stays at the same address, and the pango context and font
    // map behind the layouts remain valid. From here the document keeps its own fonts alive.
    impl->fonts = std::move(*fonts);
    return Compiled{PagedDocument(std::move(impl)), std::move(warnings)};
}

// Opens a complete session and drops it at once, so the caller learns whether the fonts can be
// loaded for this language without laying anything out. The session is destroyed before the lock
// is released, as it was declared later.
util::Result<void> open_document_fonts(const std::string& lang) {
    const std::lock_guard lock(drawing_mutex());
    auto fonts = FontSession::open(lang);
    if (!fonts) return std::unexpected(fonts.error());
    return {};
}

// Replays the stored items without any new layout and leaves the document unchanged, so it can be
// exported again. The bytes arrive in `out` through append_to_vector, which is why the vector must
// exist until the surface is finished.
util::Result<std::vector<std::uint8_t>> export_pdf(const PagedDocument& document) {
    const std::lock_guard lock(drawing_mutex());
    std::vector<std::uint8_t> out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to_vector, &out, page_width, page_height);
    // No creation date: the same invoice gives the same bytes.
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, "");
    cairo_t* cr = cairo_create(surface);
    for (const auto& page : document.impl().pages) {
        for (const Item& item : page) draw(cr, item);
        cairo_show_page(cr);
    }
    // Taken before the context is destroyed, since drawing errors are kept there.
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    // Writes whatever cairo still holds back, including the end of the PDF, so `out` is complete
    // only after this call. The surface status is read afterwards to catch a write that failed at
    // this late point, unless drawing had already failed.
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(status)));
    return out;
}

}  // namespace fakton::invoice_pdf
