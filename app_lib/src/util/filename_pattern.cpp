#include "util/filename_pattern.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/text_util.hpp"
#include "util/log.hpp"

namespace fakton::util::filename_pattern {

namespace {

constexpr std::size_t MAX_NAME_BYTES = 200;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_well_formed_date(std::string_view date) {
    if (date.size() < 10) return false;
    for (std::size_t i = 0; i < 10; ++i) {
        const bool ok = (i == 4 || i == 7) ? date[i] == '-' : is_digit(date[i]);
        if (!ok) return false;
    }
    return true;
}

// Bytes [from, to) of the date when both ends fall on character boundaries, else `fallback`.
std::string_view date_part(std::string_view date, std::size_t from, std::size_t to, std::string_view fallback) {
    if (date.size() < to) return fallback;
    if (!util::text_util::is_char_boundary(date, from) || !util::text_util::is_char_boundary(date, to)) return fallback;
    return date.substr(from, to - from);
}

// Characters that Windows or common tools refuse in a file name. Control characters go too:
// a NUL would cut the name (and its extension) short, a newline breaks listings and scripts.
bool is_unsafe(char c) {
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            break;
    }
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// "-" and white space off both ends, in any order: " -x" must not keep its dash, since a name
// starting with "-" reads as an option to command-line tools.
std::string_view strip_ends(std::string_view view) {
    for (std::size_t before = view.size() + 1; view.size() != before;) {
        before = view.size();
        while (!view.empty() && view.front() == '-') view.remove_prefix(1);
        while (!view.empty() && view.back() == '-') view.remove_suffix(1);
        view = util::text_util::trim(view);
    }
    return view;
}

// Unsafe characters to "-", runs of "-" to one, the ends stripped, the cut at MAX_NAME_BYTES
// on a character boundary, and the ends stripped again (the cut may end on a blank).
std::string sanitize(std::string_view raw) {
    std::string name;
    name.reserve(raw.size());
    for (char c : raw) {
        const char out = is_unsafe(c) ? '-' : c;
        if (out == '-' && !name.empty() && name.back() == '-') continue;
        name.push_back(out);
    }
    std::string_view view = strip_ends(name);
    if (view.size() > MAX_NAME_BYTES) {
        std::size_t cut = MAX_NAME_BYTES;
        while (cut > 0 && !util::text_util::is_char_boundary(view, cut)) --cut;
        view = strip_ends(view.substr(0, cut));
    }
    return std::string(view);
}

}  // namespace

std::string format_download_filename(std::string_view pattern, const InvoiceNameFields& fields,
                                     std::string_view extension, std::string_view prefix) {
    std::string number_text = fields.invoice_number && !fields.invoice_number->empty()
                                  ? replace_all(*fields.invoice_number, "/", "-")
                                  : std::string("faktura");
    const std::string_view direction_text = fields.direction == "issued" ? "wystawiona" : "otrzymana";

    const std::string_view date = fields.issue_date;
    if (!is_well_formed_date(date)) {
        util::log::get("app_lib::filename_pattern")
            ->warn("format_download_filename: unexpected issue_date format \"{}\"", fields.issue_date);
    }

    const std::array<std::pair<std::string_view, std::string_view>, 8> tokens = {{
        {"{NUMER}", number_text},
        {"{KONTRAHENT}", fields.contractor_name ? std::string_view(*fields.contractor_name) : ""},
        {"{DATA}", date},
        {"{YYYY}", date_part(date, 0, 4, "0000")},
        {"{MM}", date_part(date, 5, 7, "00")},
        {"{DD}", date_part(date, 8, 10, "00")},
        {"{KSEF}", fields.ksef_number ? std::string_view(*fields.ksef_number) : ""},
        {"{KIERUNEK}", direction_text},
    }};
    std::string expanded(pattern);
    for (const auto& [token, value] : tokens) expanded = replace_all(std::move(expanded), token, value);

    std::string name = sanitize(expanded);
    if (name.empty()) {
        // The number stands in for a pattern that left nothing; it comes from outside data too,
        // so it is made safe the same way.
        name = sanitize(number_text);
        if (name.empty()) name = "faktura";
    }

    std::string out;
    out.reserve(prefix.size() + name.size() + 1 + extension.size());
    out.append(prefix).append(name).append(".").append(extension);
    return out;
}

std::string format_pdf_download_filename(std::string_view pattern, const InvoiceNameFields& fields,
                                         std::string_view prefix, PdfVariant variant) {
    std::string name = format_download_filename(pattern, fields, "pdf", prefix);
    std::string_view suffix;
    switch (variant) {
        case PdfVariant::none:
            return name;
        case PdfVariant::english:
            suffix = "-en";
            break;
        case PdfVariant::german:
            suffix = "-de";
            break;
    }
    name.insert(name.size() - std::string_view(".pdf").size(), suffix);
    return name;
}

}  // namespace fakton::util::filename_pattern
