/*
 * Turns the JSON data of one invoice into a page description: a list of blocks in print order, a
 * footer and a language. The data is first checked against tables of required keys and types, and
 * the first mismatch ends the work with a Polish message. After that check the drawing code reads
 * keys directly, without handling missing or mistyped values itself. Each section function appends
 * to the same block list, so the order of the calls in `invoice_page` is the order on the page.
 * Images are referred to by file name only and are not opened here.
 */
#include "invoice_pdf/page_layout.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace fakton::invoice_pdf {

namespace {

using nlohmann::json;

// Lengths are in points, 72 to the inch, so one centimetre is 72 / 2.54, about 28.35 points, and
// `qr_width` comes to about 70.87.
constexpr double cm = 72.0 / 2.54;
constexpr double qr_width = 2.5 * cm;
constexpr double table_inset = 5;
constexpr double table_border = 0.5;

// ---- Shape of the data object --------------------------------------------------------------

enum class Kind { Text, Flag, Number, Texts, Object, Objects };

// One required key of a JSON object. The tables below are constexpr arrays at namespace scope, so
// the spans in `nested` that point at them stay valid for the whole run.
struct Field {
    std::string_view key;
    Kind kind;
    // Matters for Object and Objects only, where it lists the keys of the object or of each
    // element. The other kinds leave it empty.
    std::span<const Field> nested = {};
};

// Shared by seller and buyer. The keys must be present even when there is nothing to show: an
// empty string is how the data says that a line is left out.
constexpr Field party_fields[] = {
    {"name", Kind::Text},   {"street", Kind::Text}, {"city_line", Kind::Text}, {"country", Kind::Text},
    {"tax_id", Kind::Text}, {"email", Kind::Text},  {"phone", Kind::Text},
};

constexpr Field subject_fields[] = {
    {"rola_text", Kind::Text}, {"name", Kind::Text}, {"tax_id", Kind::Text}, {"address", Kind::Text}};

constexpr Field payment_fields[] = {{"label", Kind::Text}, {"value", Kind::Text}, {"bold", Kind::Flag}};

// `discount` is checked apart: it exists only with a discount column.
constexpr Field line_fields[] = {
    {"line_number", Kind::Number},    {"name", Kind::Text},     {"correction_mark", Kind::Text},
    {"deposit_text", Kind::Text},     {"unit", Kind::Text},     {"quantity", Kind::Text},
    {"unit_net_price", Kind::Text},   {"net_amount", Kind::Text}, {"vat_rate", Kind::Text},
    {"vat_amount", Kind::Text},       {"gross_amount", Kind::Text},
};

// `vat_amount_pln` is checked apart: it exists only with the PLN column.
constexpr Field vat_row_fields[] = {
    {"vat_rate", Kind::Text}, {"net_amount", Kind::Text}, {"vat_amount", Kind::Text}, {"gross_amount", Kind::Text}};

constexpr Field adjustment_fields[] = {{"reason", Kind::Text}, {"amount", Kind::Text}};

// Every key here is required whatever the flags say, so `logo_filename` must exist even when
// `has_logo` is false. Keys not listed are ignored, because the check walks this table and not the
// object. The order decides which of several problems is reported. A key newly read through `text`
// or `flag` belongs here too, or its absence would escape as a JSON library exception instead of a
// `DataError`.
constexpr Field data_fields[] = {
    {"app_version", Kind::Text},
    {"title", Kind::Text},
    {"subtitle", Kind::Text},
    {"margin_procedure_text", Kind::Text},
    {"is_correction", Kind::Flag},
    {"correction_original_label", Kind::Text},
    {"correction_original_text", Kind::Text},
    {"correction_reason_label", Kind::Text},
    {"correction_reason", Kind::Text},
    {"correction_type_label", Kind::Text},
    {"correction_type_text", Kind::Text},
    {"seller_label", Kind::Text},
    {"buyer_label", Kind::Text},
    {"issue_date_label", Kind::Text},
    {"issue_date", Kind::Text},
    {"sale_date_label", Kind::Text},
    {"sale_date", Kind::Text},
    {"period_label", Kind::Text},
    {"period_text", Kind::Text},
    {"payment_method_label", Kind::Text},
    {"payment_method_text", Kind::Text},
    {"currency_label", Kind::Text},
    {"currency_code", Kind::Text},
    {"has_buyer_flags", Kind::Flag},
    {"buyer_flags_text", Kind::Text},
    {"has_exchange_rate", Kind::Flag},
    {"exchange_rate_label", Kind::Text},
    {"exchange_rate_text", Kind::Text},
    {"exchange_rate_date_label", Kind::Text},
    {"exchange_rate_date_text", Kind::Text},
    {"exchange_rate_table_no_label", Kind::Text},
    {"exchange_rate_table_no_text", Kind::Text},
    {"has_logo", Kind::Flag},
    {"logo_filename", Kind::Text},
    {"has_invoice_extra_text", Kind::Flag},
    {"invoice_extra_text_lines", Kind::Texts},
    {"seller", Kind::Object, party_fields},
    {"buyer", Kind::Object, party_fields},
    {"has_additional_subjects", Kind::Flag},
    {"additional_subjects_label", Kind::Text},
    {"additional_subjects", Kind::Objects, subject_fields},
    {"has_payment_info", Kind::Flag},
    {"payment_info_label", Kind::Text},
    {"payment_details", Kind::Objects, payment_fields},
    {"has_payment_qr", Kind::Flag},
    {"payment_qr_caption", Kind::Text},
    {"amount_due_text", Kind::Text},
    {"amount_due_pln_text", Kind::Text},
    {"is_paid", Kind::Flag},
    {"is_split_payment", Kind::Flag},
    {"is_cash_accounting", Kind::Flag},
    {"is_self_billing", Kind::Flag},
    {"is_reverse_charge", Kind::Flag},
    {"has_annotations", Kind::Flag},
    {"annotations_label", Kind::Text},
    {"exemption_basis_text", Kind::Text},
    {"split_payment_text", Kind::Text},
    {"cash_accounting_text", Kind::Text},
    {"self_billing_text", Kind::Text},
    {"reverse_charge_text", Kind::Text},
    {"notes_label", Kind::Text},
    {"notes", Kind::Text},
    {"items_header", Kind::Texts},
    {"has_discount", Kind::Flag},
    {"line_items", Kind::Objects, line_fields},
    {"has_vat_summary", Kind::Flag},
    {"vat_header", Kind::Texts},
    {"vat_summary", Kind::Objects, vat_row_fields},
    {"has_vat_pln", Kind::Flag},
    {"vat_total_pln", Kind::Text},
    {"total_label", Kind::Text},
    {"net_total", Kind::Text},
    {"vat_total", Kind::Text},
    {"gross_total", Kind::Text},
    {"has_qr_code", Kind::Flag},
    {"is_offline_qr", Kind::Flag},
    {"has_certificate_qr", Kind::Flag},
    {"ksef_label", Kind::Text},
    {"ksef_number_text", Kind::Text},
    {"verification_code_text", Kind::Text},
    {"is_proforma", Kind::Flag},
    {"proforma_disclaimer", Kind::Text},
    {"is_draft", Kind::Flag},
    {"lang", Kind::Text},
    {"draft_banner", Kind::Text},
    {"has_payment_adjustments", Kind::Flag},
    {"payment_adjustments", Kind::Objects, adjustment_fields},
    {"adjustments_label", Kind::Text},
    {"adjustments_header", Kind::Texts},
};

// Internal to this file: the first problem found ends the check.
struct DataError {
    // Polish text that `invoice_page` hands to its caller unchanged.
    std::string message;
};

// The Polish name of the expected type, used at the end of the type mismatch message.
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return "tekst";
        case Kind::Flag:
            return "wartość logiczna";
        case Kind::Number:
            return "liczba";
        case Kind::Texts:
            return "lista tekstów";
        case Kind::Object:
            return "obiekt";
        case Kind::Objects:
            return "lista obiektów";
    }
    // Reached only by a value that matches no enumerator; each named kind has returned above.
    return "";
}

// Declared ahead because the two checks call each other: an object checks its values, and a value
// may be an object or a list of them.
void check_value(const json& value, const std::string& path, Kind kind, std::span<const Field> nested);

// `prefix` is the path of the object with its trailing dot, or empty at the top level. For the
// third invoice line it is "line_items[2].", so a missing unit is reported as
// "line_items[2].unit".
void check_object(const json& object, const std::string& prefix, std::span<const Field> fields) {
    for (const Field& field : fields) {
        const std::string path = prefix + std::string(field.key);
        // `find` lets a missing key become a `DataError` naming the full path. `at` would throw
        // the JSON library's own exception, which `invoice_page` does not catch.
        const auto found = object.find(field.key);
        if (found == object.end()) throw DataError{fmt::format("data.json: brak klucza \"{}\"", path)};
        check_value(*found, path, field.kind, field.nested);
    }
}

void check_value(const json& value, const std::string& path, Kind kind, std::span<const Field> nested) {
    // Always throws, so the code after each call may rely on the type being right. The found type
    // is the JSON library's English name: a number under "title" gives "klucz "title" ma typ
    // number, oczekiwano: tekst". A null fits none of the kinds and ends up here as well.
    auto wrong_type = [&] {
        throw DataError{
            fmt::format("data.json: klucz \"{}\" ma typ {}, oczekiwano: {}", path, value.type_name(), kind_name(kind))};
    };
    switch (kind) {
        case Kind::Text:
            if (!value.is_string()) wrong_type();
            break;
        case Kind::Flag:
            if (!value.is_boolean()) wrong_type();
            break;
        case Kind::Number:
            // Accepts integers and fractions alike; the value is later printed just as JSON writes
            // it.
            if (!value.is_number()) wrong_type();
            break;
        case Kind::Texts:
            if (!value.is_array()) wrong_type();
            // Elements are checked as values of their own with the index in the path, such as
            // "items_header[3]". An empty list passes here; the length of header lists is checked
            // in `check_header`.
            for (std::size_t i = 0; i < value.size(); ++i) {
                check_value(value[i], fmt::format("{}[{}]", path, i), Kind::Text, {});
            }
            break;
        case Kind::Object:
            if (!value.is_object()) wrong_type();
            // The dot is added here so that nested keys read "seller.name".
            check_object(value, path + ".", nested);
            break;
        case Kind::Objects:
            if (!value.is_array()) wrong_type();
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Going through Kind::Object first proves that the element is an object before its
                // keys are looked up.
                check_value(value[i], fmt::format("{}[{}]", path, i), Kind::Object, nested);
            }
            break;
    }
}

// `header_row` picks the alignment of each text by its index, so a header longer than the table
// would read past the end of the alignments, and a shorter one would leave columns without a
// heading cell. `key` must already be known to hold a list.
void check_header(const json& data, std::string_view key, std::size_t columns) {
    const std::size_t count = data.at(key).size();
    if (count != columns) {
        throw DataError{fmt::format("data.json: \"{}\" ma {} pozycji, a tabela ma {} kolumn", key, count, columns)};
    }
}

void check_data(const json& data) {
    if (!data.is_object()) throw DataError{"data.json: oczekiwano obiektu JSON"};
    // Has to come first: the flags and lists read below are taken with `at` and `get`, which rely
    // on this pass having proved that they exist and have the right type.
    check_object(data, "", data_fields);
    // Keys that exist only with their column.
    if (data.at("has_discount").get<bool>()) {
        const json& lines = data.at("line_items");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The one-element array is a temporary that lives until the call returns, which is
            // enough because `check_object` does not keep the span.
            check_object(lines[i], fmt::format("line_items[{}].", i), std::array{Field{"discount", Kind::Text}});
        }
    }
    if (data.at("has_vat_pln").get<bool>()) {
        const json& rows = data.at("vat_summary");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            check_object(rows[i], fmt::format("vat_summary[{}].", i), std::array{Field{"vat_amount_pln", Kind::Text}});
        }
    }
    // Nine columns are number, name, unit, quantity, unit price, net, VAT rate, VAT and gross; the
    // discount makes ten. The counts must change together with the columns built in
    // `add_line_items`.
    check_header(data, "items_header", data.at("has_discount").get<bool>() ? 10 : 9);
    // Rate, net, VAT and gross, with the PLN amount as the fifth. The header must have the full
    // length even when `has_vat_summary` is false and no table is drawn.
    check_header(data, "vat_header", data.at("has_vat_pln").get<bool>() ? 5 : 4);
    check_header(data, "adjustments_header", 2);
}

// ---- Reading the checked data --------------------------------------------------------------

const std::string& text(const json& object, std::string_view key) {
    // Returns a reference into the JSON value, not a copy, so it is valid only while `data` lives
    // and is not changed. A value that is not a string would throw here; `check_data` rules that
    // out beforehand.
    return object.at(key).get_ref<const std::string&>();
}

bool flag(const json& object, std::string_view key) { return object.at(key).get<bool>(); }

// ---- Building blocks -----------------------------------------------------------------------

Span span(std::string content, double size = 9, bool bold = false, Rgb colour = {}) {
    return Span{std::move(content), size, bold, colour};
}

// `size` belongs to the paragraph and is not taken from its spans. A caller setting 8-point text
// passes 8 to both `span` and this function, while spans of different sizes may share one
// paragraph.
Block paragraph(std::vector<Span> spans, Align align = Align::Left, double size = 9) {
    return Block{Paragraph{std::move(spans), align, size}};
}

Block space(double height) { return Block{Space{height}}; }

// A section label, kept on the page of the section it names.
Block heading(const std::string& label, double size) {
    return Block{Paragraph{{span(label, size, true)}, Align::Left, size, true}};
}

// Only the width is given and the height is left unset. The logo in `add_title` does the opposite
// and fixes the height.
Block image_by_width(std::string file, double width, Align align) {
    return Block{Image{std::move(file), width, std::nullopt, align}};
}

// "label: value" in one style.
Span labelled(const std::string& label, const std::string& value, double size = 9) {
    return span(label + ": " + value, size);
}

// The non-empty texts, one per line.
std::string join_lines(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        // Empty texts are skipped before the line break is added, and the break depends on what
        // has been joined so far, so none appears at the start or doubled: {"A", "", "B"} gives
        // "A\nB", and only empty texts give an empty string.
        if (part.empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += part;
    }
    return joined;
}

Cell cell(std::vector<Block> content, std::optional<Rgb> fill = std::nullopt) { return Cell{std::move(content), fill}; }

// Both the paragraph here and the spans passed by the tables use size 8 or smaller, against the
// default of 9 in the rest of the page.
Cell text_cell(std::vector<Span> spans, Align align, std::optional<Rgb> fill = std::nullopt) {
    return cell({paragraph(std::move(spans), align, 8)}, fill);
}

// An amount (or a number) is never broken over two lines: a narrow column sets it smaller.
Cell amount_cell(std::string content, Align align, bool bold = false, std::optional<Rgb> fill = std::nullopt) {
    Paragraph amount{{span(std::move(content), 8, bold)}, align, 8};
    amount.unbreakable = true;
    return cell({Block{std::move(amount)}}, fill);
}

// A bordered table whose first row (`header_row`) heads it.
Grid table(std::vector<Column> columns) {
    Grid grid;
    grid.columns = std::move(columns);
    grid.inset = table_inset;
    grid.border = Stroke{table_border, Rgb{}};
    // Marks the first row as the heading, so callers must push the `header_row` before any data
    // row.
    grid.heading_rows = 1;
    return grid;
}

// `aligns` needs at least as many entries as `texts`; `check_header` has compared the number of
// texts with the column count before this runs.
std::vector<Cell> header_row(const json& texts, const std::vector<Align>& aligns) {
    std::vector<Cell> row;
    row.reserve(texts.size());
    for (std::size_t c = 0; c < texts.size(); ++c) {
        row.push_back(text_cell({span(texts[c].get<std::string>(), 8, true)}, aligns[c], Rgb::grey(230)));
    }
    return row;
}

Column fitted() { return Column{Column::Kind::Fitted}; }
Column remaining() { return Column{Column::Kind::Remaining}; }
Column share() { return Column{Column::Kind::Share}; }

std::vector<Block> party_column(const std::string& label, const json& party) {
    std::vector<Block> column{paragraph({span(label, 10, true)}), space(6)};
    const std::string& name = text(party, "name");
    // Without a name the column ends with "---" and the address, tax number and contacts are not
    // shown, even if they are filled in.
    if (name.empty()) {
        column.push_back(paragraph({span("---")}));
        return column;
    }
    // Only the lines that exist: an address without a city line shows no empty line.
    const std::string address = join_lines({text(party, "street"), text(party, "city_line"), text(party, "country")});
    std::vector<Span> head{span(name, 9, true)};
    // The address joins the name's paragraph after a line break instead of forming its own, so
    // that the two stay one block of text.
    if (!address.empty()) head.push_back(span("\n" + address));
    column.push_back(paragraph(std::move(head)));
    column.push_back(space(3));
    const std::string& phone = text(party, "phone");
    // The "tel. " prefix is added only to a phone that exists; otherwise the prefix alone would
    // count as a non-empty text and `join_lines` would keep it.
    const std::string contact =
        join_lines({text(party, "tax_id"), text(party, "email"), phone.empty() ? std::string() : "tel. " + phone});
    if (!contact.empty()) column.push_back(paragraph({span(contact)}));
    return column;
}

// Used for both the parties and the dates, so the seller stands above the dates column and the
// buyer above the payment column with the same gutter.
Grid two_columns() {
    Grid grid;
    grid.columns = {share(), share()};
    grid.column_gutter = 24;
    return grid;
}

void add_title(std::vector<Block>& body, const json& data) {
    if (flag(data, "has_logo")) {
        // The height is fixed at 2.5 cm and the width left unset. The name is passed on as it
        // stands in the data, without looking for the file.
        body.push_back(Block{Image{text(data, "logo_filename"), std::nullopt, 2.5 * cm, Align::Left}});
        body.push_back(space(8));
    }
    body.push_back(paragraph({span(text(data, "title"), 18, true)}, Align::Centre, 18));
    body.push_back(space(2));
    body.push_back(paragraph({span(text(data, "subtitle"), 10)}, Align::Centre, 10));
    if (const std::string& margin = text(data, "margin_procedure_text"); !margin.empty()) {
        body.push_back(space(2));
        body.push_back(paragraph({span(margin, 8, false, Rgb::grey(100))}, Align::Centre, 8));
    }
    // A correction always names the original invoice; its reason and its type each appear only
    // when their text is not empty, and each brings its own gap so that a left-out line leaves no
    // hole.
    if (flag(data, "is_correction")) {
        body.push_back(space(8));
        body.push_back(paragraph({span(text(data, "correction_original_label") + ": "),
                                  span(text(data, "correction_original_text"), 9, true)}));
        if (const std::string& reason = text(data, "correction_reason"); !reason.empty()) {
            body.push_back(space(2));
            body.push_back(paragraph({labelled(text(data, "correction_reason_label"), reason)}));
        }
        if (const std::string& type = text(data, "correction_type_text"); !type.empty()) {
            body.push_back(space(2));
            body.push_back(paragraph({labelled(text(data, "correction_type_label"), type)}));
        }
    }
    // The sections from here to `add_amount_due` end with their own gap, and a section that is
    // skipped adds none. From the annotations on, the gap comes at the start of the section
    // instead.
    body.push_back(space(16));
}

void add_parties(std::vector<Block>& body, const json& data) {
    Grid parties = two_columns();
    parties.rows.push_back({cell(party_column(text(data, "seller_label"), data.at("seller"))),
                            cell(party_column(text(data, "buyer_label"), data.at("buyer")))});
    body.push_back(Block{std::move(parties)});

    if (flag(data, "has_buyer_flags")) {
        body.push_back(space(6));
        body.push_back(paragraph({span(text(data, "buyer_flags_text"), 8, false, Rgb::grey(100))}, Align::Left, 8));
    }
    if (flag(data, "has_invoice_extra_text")) {
        // Every entry is a line of its own, empty ones included.
        std::string lines;
        const json& entries = data.at("invoice_extra_text_lines");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) lines += '\n';
            lines += entries[i].get<std::string>();
        }
        body.push_back(space(6));
        body.push_back(paragraph({span(lines, 8, false, Rgb::grey(80))}, Align::Left, 8));
    }
    if (flag(data, "has_additional_subjects")) {
        body.push_back(space(8));
        body.push_back(heading(text(data, "additional_subjects_label"), 9));
        body.push_back(space(4));
        for (const json& subject : data.at("additional_subjects")) {
            // Role, name, tax number and address form one paragraph, the later ones each starting
            // with a line break. Role and name are always added, the other two only when they are
            // not empty.
            std::vector<Span> spans{span(text(subject, "rola_text"), 8, false, Rgb::grey(100)),
                                    span("\n" + text(subject, "name"), 9, true)};
            if (const std::string& tax_id = text(subject, "tax_id"); !tax_id.empty())
                spans.push_back(span("\n" + tax_id, 8));
            if (const std::string& address = text(subject, "address"); !address.empty()) {
                spans.push_back(span("\n" + address, 8));
            }
            // The nullopt stands in the place where `add_notice` passes its fill colour, so this
            // box has a border but no fill.
            body.push_back(
                Block{Box{{paragraph(std::move(spans))}, 8, 4, Stroke{0.4, Rgb::grey(180)}, std::nullopt, 2}});
            body.push_back(space(2));
        }
    }
    body.push_back(space(12));
}

void add_dates(std::vector<Block>& body, const json& data) {
    // The issue date and, on the right, the currency are added unconditionally, so neither column
    // is ever empty. The other lines depend on their text or flag.
    std::vector<std::string> left{text(data, "issue_date_label") + ": " + text(data, "issue_date")};
    if (const std::string& sale = text(data, "sale_date"); !sale.empty()) {
        left.push_back(text(data, "sale_date_label") + ": " + sale);
    }
    if (const std::string& period = text(data, "period_text"); !period.empty()) {
        left.push_back(text(data, "period_label") + ": " + period);
    }
    std::vector<std::string> right;
    if (const std::string& method = text(data, "payment_method_text"); !method.empty()) {
        right.push_back(text(data, "payment_method_label") + ": " + method);
    }
    right.push_back(text(data, "currency_label") + ": " + text(data, "currency_code"));
    if (flag(data, "has_exchange_rate")) {
        right.push_back(text(data, "exchange_rate_label") + ": " + text(data, "exchange_rate_text"));
    }
    // The date and table number of the rate depend on their own texts and not on
    // `has_exchange_rate`; data without a rate must leave them empty to keep them off the page.
    if (const std::string& date = text(data, "exchange_rate_date_text"); !date.empty()) {
        right.push_back(text(data, "exchange_rate_date_label") + ": " + date);
    }
    if (const std::string& table_no = text(data, "exchange_rate_table_no_text"); !table_no.empty()) {
        right.push_back(text(data, "exchange_rate_table_no_label") + ": " + table_no);
    }
    Grid dates = two_columns();
    // Each side is a single paragraph, so the lines of the two columns are not paired: a missing
    // sale date moves the period up without touching the right side.
    dates.rows.push_back({cell({paragraph({span(join_lines(left))})}), cell({paragraph({span(join_lines(right))})})});
    body.push_back(Block{std::move(dates)});
    body.push_back(space(16));
}

// Columns, alignments, header texts and the cells of each row must follow the same order and
// number. Five columns come first, then the optional discount, then four more: 5 + 4 = 9, or 10
// with the discount.
void add_line_items(std::vector<Block>& body, const json& data) {
    const bool discount = flag(data, "has_discount");
    std::vector<Column> columns{fitted(), remaining(), fitted(), fitted(), fitted()};
    std::vector<Align> aligns{Align::Centre, Align::Left, Align::Centre, Align::Right, Align::Right};
    // The discount stands between the unit price and the net amount, the same place where its cell
    // is pushed in the row loop below.
    if (discount) {
        columns.push_back(fitted());
        aligns.push_back(Align::Centre);
    }
    for (const Align align : {Align::Right, Align::Centre, Align::Right, Align::Right}) {
        columns.push_back(fitted());
        aligns.push_back(align);
    }
    Grid items = table(std::move(columns));
    items.rows.push_back(header_row(data.at("items_header"), aligns));
    for (const json& line : data.at("line_items")) {
        std::vector<Span> name;
        // The mark goes on a line above the name in brackets and the deposit on a line below it,
        // both in smaller grey text within the name cell, so they need no column of their own.
        if (const std::string& mark = text(line, "correction_mark"); !mark.empty()) {
            name.push_back(span("(" + mark + ")\n", 7, false, Rgb::grey(110)));
        }
        name.push_back(span(text(line, "name"), 8));
        if (const std::string& deposit = text(line, "deposit_text"); !deposit.empty()) {
            name.push_back(span("\n" + deposit, 7, false, Rgb::grey(110)));
        }
        // `dump` writes the number as JSON does, so 3 becomes "3" with no conversion to a fixed
        // numeric type.
        std::vector<Cell> row{
            amount_cell(line.at("line_number").dump(), Align::Centre),
            text_cell(std::move(name), Align::Left),
            text_cell({span(text(line, "unit"), 8)}, Align::Centre),
            amount_cell(text(line, "quantity"), Align::Right),
            amount_cell(text(line, "unit_net_price"), Align::Right),
        };
        // The key `discount` is guaranteed only when the flag is set, so it must not be read
        // outside this condition.
        if (discount) row.push_back(amount_cell(text(line, "discount"), Align::Centre));
        row.push_back(amount_cell(text(line, "net_amount"), Align::Right));
        // The rate is a plain text cell and may wrap, unlike the amounts around it.
        row.push_back(text_cell({span(text(line, "vat_rate"), 8)}, Align::Centre));
        row.push_back(amount_cell(text(line, "vat_amount"), Align::Right));
        row.push_back(amount_cell(text(line, "gross_amount"), Align::Right, true));
        items.rows.push_back(std::move(row));
    }
    body.push_back(Block{std::move(items)});
    body.push_back(space(16));
}

void add_vat_summary(std::vector<Block>& body, const json& data) {
    if (!flag(data, "has_vat_summary")) return;
    const bool pln = flag(data, "has_vat_pln");
    // One alignment per column, all to the right except the rate. The number of columns is taken
    // from this list, so the two cannot drift apart.
    std::vector<Align> aligns(pln ? 5 : 4, Align::Right);
    aligns.front() = Align::Left;
    Grid vat = table(std::vector<Column>(aligns.size(), share()));
    vat.rows.push_back(header_row(data.at("vat_header"), aligns));
    for (const json& row : data.at("vat_summary")) {
        std::vector<Cell> cells{text_cell({span(text(row, "vat_rate"), 8)}, Align::Left),
                                amount_cell(text(row, "net_amount"), Align::Right),
                                amount_cell(text(row, "vat_amount"), Align::Right)};
        // The PLN amount stands between VAT and gross, here as in the totals row; `vat_amount_pln`
        // is checked only when the flag is set.
        if (pln) cells.push_back(amount_cell(text(row, "vat_amount_pln"), Align::Right));
        cells.push_back(amount_cell(text(row, "gross_amount"), Align::Right, true));
        vat.rows.push_back(std::move(cells));
    }
    // A bold amount on the grey fill of the totals row, read from the top level of the data and
    // not from a summary row.
    const auto total = [&](std::string_view key) {
        return amount_cell(text(data, key), Align::Right, true, Rgb::grey(240));
    };
    std::vector<Cell> totals{text_cell({span(text(data, "total_label"), 8, true)}, Align::Left, Rgb::grey(240)),
                             total("net_total"), total("vat_total")};
    if (pln) totals.push_back(total("vat_total_pln"));
    totals.push_back(total("gross_total"));
    vat.rows.push_back(std::move(totals));
    body.push_back(Block{std::move(vat)});
    body.push_back(space(16));
}

void add_adjustments(std::vector<Block>& body, const json& data) {
    const json& adjustments = data.at("payment_adjustments");
    // Both conditions are needed: a set flag with an empty list would otherwise print a label over
    // a table with nothing but its header.
    if (!flag(data, "has_payment_adjustments") || adjustments.empty()) return;
    body.push_back(heading(text(data, "adjustments_label"), 10));
    body.push_back(space(6));
    Grid grid = table({remaining(), fitted()});
    grid.rows.push_back(header_row(data.at("adjustments_header"), {Align::Left, Align::Right}));
    for (const json& adjustment : adjustments) {
        grid.rows.push_back({text_cell({span(text(adjustment, "reason"), 8)}, Align::Left),
                             amount_cell(text(adjustment, "amount"), Align::Right)});
    }
    body.push_back(Block{std::move(grid)});
    body.push_back(space(16));
}

void add_amount_due(std::vector<Block>& body, const json& data) {
    std::vector<Span> spans{span(text(data, "amount_due_text"), 14, true)};
    // The PLN amount is a smaller second line inside the same frame, left out when its text is
    // empty.
    if (const std::string& pln = text(data, "amount_due_pln_text"); !pln.empty()) spans.push_back(span("\n" + pln, 9));
    body.push_back(Block{Box{{paragraph(std::move(spans))}, 10, 10, Stroke{1.5, Rgb{}}, std::nullopt, 2}});
    body.push_back(space(16));
}

void add_payment_info(std::vector<Block>& body, const json& data) {
    if (!flag(data, "has_payment_info")) return;
    body.push_back(heading(text(data, "payment_info_label"), 10));
    body.push_back(space(6));
    // A borderless grid of labels and values. It is placed either straight in the body or, with a
    // payment code, inside a cell of the outer grid; one of the two branches moves it away, so it
    // must not be used after that.
    Grid details;
    details.columns = {fitted(), remaining()};
    details.column_gutter = 16;
    details.row_gutter = 4;
    for (const json& entry : data.at("payment_details")) {
        details.rows.push_back({cell({paragraph({span(text(entry, "label"))})}),
                                cell({paragraph({span(text(entry, "value"), 9, flag(entry, "bold"))})})});
    }
    if (!flag(data, "has_payment_qr")) {
        body.push_back(Block{std::move(details)});
        return;
    }
    Grid outer;
    outer.columns = {remaining(), fitted()};
    outer.column_gutter = 16;
    // The details fill the remaining width, and the code with its caption takes the fitted column
    // on the right. The image name is fixed here, so it must match the name under which the code's
    // image is supplied.
    outer.rows.push_back({cell({Block{std::move(details)}}),
                          cell({image_by_width("qr_payment.png", qr_width, Align::Centre), space(2),
                                paragraph({span(text(data, "payment_qr_caption"), 8)}, Align::Centre, 8)})});
    body.push_back(Block{std::move(outer)});
}

void add_annotations_and_notes(std::vector<Block>& body, const json& data) {
    if (flag(data, "has_annotations")) {
        std::vector<std::string> lines;
        // The order of these pairs is the order of the printed lines: with split payment and
        // reverse charge both set, the split payment text comes first. The exemption basis has no
        // flag and follows when its text is not empty.
        for (const auto& [flag_key, text_key] : {std::pair{"is_split_payment", "split_payment_text"},
                                                 std::pair{"is_cash_accounting", "cash_accounting_text"},
                                                 std::pair{"is_reverse_charge", "reverse_charge_text"},
                                                 std::pair{"is_self_billing", "self_billing_text"}}) {
            if (flag(data, flag_key)) lines.push_back(text(data, text_key));
        }
        if (const std::string& basis = text(data, "exemption_basis_text"); !basis.empty()) lines.push_back(basis);
        body.push_back(space(16));
        body.push_back(heading(text(data, "annotations_label"), 10));
        body.push_back(space(6));
        // With the section flag set but no texts, the heading stands alone and no empty paragraph
        // is added.
        if (const std::string joined = join_lines(lines); !joined.empty()) body.push_back(paragraph({span(joined)}));
    }
    // Independent of `has_annotations`: notes are printed whenever they are not empty, with their
    // own heading and gap.
    if (const std::string& notes = text(data, "notes"); !notes.empty()) {
        body.push_back(space(16));
        body.push_back(heading(text(data, "notes_label"), 10));
        body.push_back(space(6));
        body.push_back(paragraph({span(notes)}));
    }
}

// A framed bold message. Both colours are given as hex numbers, the border first and the fill
// second.
void add_notice(std::vector<Block>& body, const std::string& message, std::uint32_t border, std::uint32_t fill) {
    body.push_back(space(12));
    body.push_back(
        Block{Box{{paragraph({span(message, 9, true)})}, 10, 10, Stroke{1.5, Rgb::hex(border)}, Rgb::hex(fill), 0}});
}

Cell code_with_caption(std::string file, const char* caption) {
    return cell({image_by_width(std::move(file), qr_width, Align::Centre), space(4),
                 paragraph({span(caption, 11, true)}, Align::Centre, 11)});
}

void add_verification(std::vector<Block>& body, const json& data) {
    // Governs the whole section: `has_certificate_qr` and `is_offline_qr` have no effect while
    // this flag is false.
    if (!flag(data, "has_qr_code")) return;
    body.push_back(space(16));
    body.push_back(Block{Rule{0.5, Rgb::grey(200)}});
    body.push_back(space(8));
    Grid codes;
    codes.column_gutter = 16;
    // Tested before `is_offline_qr`, so with a certificate code both codes are drawn with captions
    // below them, whatever the offline flag says. A single code has its text at its side instead.
    if (flag(data, "has_certificate_qr")) {
        codes.columns = {fitted(), fitted(), remaining()};
        // The empty third cell belongs to the remaining column, so that the row has one cell for
        // each column and the codes stay in the fitted ones.
        codes.rows.push_back({code_with_caption("qr_offline.png", "OFFLINE"),
                              code_with_caption("qr_certificate.png", "CERTYFIKAT"), cell({})});
    } else {
        codes.columns = {fitted(), remaining()};
        std::vector<Block> side;
        if (flag(data, "is_offline_qr")) {
            side = {paragraph({span("OFFLINE", 11, true)}, Align::Left, 11), space(4)};
        } else {
            side = {paragraph({span(text(data, "ksef_label"), 9, true)}), space(4)};
            const std::string& number = text(data, "ksef_number_text");
            const std::string& code = text(data, "verification_code_text");
            // Avoids an empty paragraph when both texts are empty; with just one of them,
            // `join_lines` prints it without a blank line.
            if (!number.empty() || !code.empty()) {
                side.push_back(paragraph({span(join_lines({number, code}), 8)}, Align::Left, 8));
            }
        }
        codes.rows.push_back({cell({image_by_width("qr.png", qr_width, Align::Left)}), cell(std::move(side))});
    }
    body.push_back(Block{std::move(codes)});
}

}  // namespace

// Gives the finished page, or the text of the first problem in the data. Only `DataError` is
// turned into an error value; any other exception passes through to the caller.
util::Result<PageFlow> invoice_page(const json& data) {
    try {
        // Must run before anything is read: the section functions use `at`, `get` and `get_ref` on
        // the strength of this check.
        check_data(data);
    } catch (const DataError& e) {
        return std::unexpected(e.message);
    }

    PageFlow flow;
    flow.lang = text(data, "lang");
    // The footer is kept apart from the body. A version "1.2.0" ends the line with " v1.2.0", so
    // the data must give the version without its "v".
    flow.footer = Paragraph{{span("Stworzona w " + std::string(product_web_address) + " v" + text(data, "app_version"),
                                  7, false, Rgb::grey(150))},
                            Align::Centre,
                            7};
    // A reference, so the sections append straight into `flow` and nothing has to be copied back
    // before it is returned.
    std::vector<Block>& body = flow.body;
    add_title(body, data);
    add_parties(body, data);
    add_dates(body, data);
    add_line_items(body, data);
    add_vat_summary(body, data);
    add_adjustments(body, data);
    add_amount_due(body, data);
    add_payment_info(body, data);
    add_annotations_and_notes(body, data);
    // The two notices are independent, so data with both flags set gets both, the draft banner
    // first. They stand after the notes and before the verification codes.
    if (flag(data, "is_draft")) add_notice(body, text(data, "draft_banner"), 0xf59e0b, 0xfffbeb);
    if (flag(data, "is_proforma")) add_notice(body, text(data, "proforma_disclaimer"), 0x64748b, 0xf8fafc);
    add_verification(body, data);
    return flow;
}

}  // namespace fakton::invoice_pdf
