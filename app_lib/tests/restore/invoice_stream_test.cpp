// The invoices member read as it arrives: whatever the chunks, the same invoices, ids and
// faults as the whole member's reader gives, positions counted from the member's start.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/restore_checks.hpp"
#include "backup/restore_invoices.hpp"
#include "records/json_record.hpp"
#include "restore/restore_support.hpp"
#include "support/temp_dir.hpp"

namespace fakton::test {
namespace {

using backup::ArchiveInvoices;
using backup::InvoiceExport;

// The member fed in chunks of `chunk` bytes.
std::unique_ptr<ArchiveInvoices> invoices_in_chunks(const TempDir& dir, std::string_view text, std::size_t chunk,
                                                    std::size_t keep_bytes = ArchiveInvoices::kKeepBytes) {
    // Passes the value check and the keep budget on together with the text, so one helper serves
    // both the tests that vary the budget and those that leave it at kKeepBytes.
    return read_in_chunks<ArchiveInvoices>(dir.path(), text, chunk, backup::check_invoice_values, keep_bytes);
}

// What the reader of the whole member says of the text.
std::string whole_reader_error(const std::string& text) {
    auto all = records::read_json_text<std::vector<InvoiceExport>>(text, text.size() + 1);
    // The prefix is the one the streamed reader puts before its faults, so the two messages can be
    // compared whole. "(accepted)" has no such prefix: a case that the whole reader takes without
    // complaint fails the comparison instead of passing unnoticed.
    return all ? std::string("(accepted)") : "Nieprawidłowe dane faktur: " + all.error();
}

// One byte a chunk puts a boundary inside every escape, literal and number; seven bytes cuts at
// shifting places; 4096 holds a short text in one write, while the 10,000-character string below
// still spans several.
constexpr std::size_t kInvoiceStreamChunks[] = {1, 7, 4096};

// Writes three invoices out as one member and expects them back unchanged, for each pairing of
// chunk size and keep budget: nine readings of the same text.
TEST(RestoreInvoiceStream, InvoicesIdsAndLinksAsTheWholeReaderReadsThem) {
    TempDir dir;
    std::vector<InvoiceExport> archived{ArchiveData::invoice(8001, "A/1"), ArchiveData::invoice(8101, "A/2"),
                                        ArchiveData::invoice(8201, "A/3")};
    // Makes the second invoice point at the first, which is the one link that proforma_links()
    // must find further down.
    archived[1].invoice.parent_proforma_id = 8001;
    // Quotes, escapes, brackets and line breaks inside strings must not cut an element.
    archived[2].invoice.notes = "uwaga: \"],[{\" \\ \n koniec";
    // Longer than the largest chunk, so even at 4096 bytes the string is still open when a write
    // ends. Its last two characters look like the end of a string and of the array.
    archived[2].xml_content = std::string(10'000, 'x') + "\"]";
    const std::string text = records::write_json_indented(archived);
    // Every invoice kept as its record, none, or the first two (the third's long text does not
    // fit): the invoices come back the same.
    const struct {
        std::size_t keep_bytes;
        // How many invoices must be held as records under that budget. The half-size budget
        // follows the text's length, but the 2 rests on the third invoice outweighing the others,
        // so larger samples in front of it could change the count.
        std::size_t kept;
    } keeps[] = {{ArchiveInvoices::kKeepBytes, 3}, {0, 0}, {text.size() / 2, 2}};
    for (const std::size_t chunk : kInvoiceStreamChunks)
    for (const auto& keep : keeps) {
        SCOPED_TRACE(testing::Message() << chunk << " bytes a chunk, " << keep.keep_bytes << " to keep");
        auto held_invoices = invoices_in_chunks(dir, text, chunk, keep.keep_bytes);
        auto& invoices = *held_invoices;
        // The message after << is evaluated only when the assertion fails, which is when there is
        // an error to dereference.
        ASSERT_FALSE(invoices.parse_error()) << *invoices.parse_error();
        EXPECT_FALSE(invoices.value_error());
        ASSERT_EQ(invoices.size(), 3U);
        // Without this count the three budgets could behave alike and the comparisons below would
        // still pass.
        EXPECT_EQ(invoices.kept(), keep.kept);
        for (std::size_t n = 0; n < archived.size(); ++n) {
            auto read = invoices.read(n);
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, archived[n]);
        }
        // The ids come in the order of the archive, and are asked of the reader itself rather than
        // gathered from the invoices read above.
        EXPECT_EQ(invoices.ids().invoices, (std::vector<std::int64_t>{8001, 8101, 8201}));
        // The expected line item ids are one flat list: those of the first invoice, then of the
        // second, then of the third.
        std::vector<std::int64_t> lines;
        for (const auto& e : archived)
            for (const auto& l : e.line_items) lines.push_back(l.id);
        EXPECT_EQ(invoices.ids().line_items, lines);
        // Links are positions in the member, not ids: 1 is the second invoice, whose parent has
        // the id 8001.
        ASSERT_EQ(invoices.proforma_links(), (std::vector<std::size_t>{1}));
        // Read again once handed over, as the links are written after the invoices.
        auto linked = invoices.read(1);
        ASSERT_TRUE(linked) << linked.error();
        EXPECT_EQ(linked->invoice.parent_proforma_id, 8001);
    }
}

// Each fault is made by spoiling a copy of one good invoice, and the expected message is taken
// from the whole reader, so position and wording must both agree.
TEST(RestoreInvoiceStream, FaultsAreNamedAsTheWholeReaderNamesThem) {
    TempDir dir;
    const std::string good = records::write_json_indented(ArchiveData::invoice(8001, "A/1"));
    std::string duplicate = good;
    // Puts a second "invoice_number" before the real one, so the text is sound JSON and the fault
    // lies in the repeated key. Were the key not found, insert() would throw on npos and fail the
    // test.
    duplicate.insert(duplicate.find("\"invoice_number\""), "\"invoice_number\": \"X\",\n    ");
    // A syntax fault deep in the second invoice: the library's own position, in the member.
    std::string broken = good;
    // 23 is the length of the text searched for: 16 for the quoted key, 2 for the colon and space,
    // 5 for "A/1" in its quotes. Changing the sample number means changing the count.
    broken.replace(broken.find("\"invoice_number\": \"A/1\""), 23, "\"invoice_number\": tru");
    std::string broken_late = good;
    // 14 takes the quoted key and its colon, so the two colons put in are the ones left. rfind
    // picks the last such key, far into the invoice.
    broken_late.replace(broken_late.rfind("\"attachments\""), 14, "\"attachments\" :: ");
    // A quote inside a literal: the cutting must not run on to the member's end with it.
    std::string quoted = good;
    quoted.replace(quoted.find(": false"), 7, ": fal\"se");
    std::string wrong_type = good;
    // Still valid JSON: the number is refused for its type, not for its syntax.
    wrong_type.replace(wrong_type.find("\"invoice_number\": \"A/1\""), 23, "\"invoice_number\": 5");
    struct Case {
        const char* name;
        std::string text;
    };
    // Most faults sit behind a good invoice, so a position counted from the start of its own
    // element would differ from the expected one. The last text comes out as [{ "x": tru }], where
    // the opening bracket shifts the column on the first line.
    const std::vector<Case> cases{
        {"not an array", "{}"},
        {"an element that is no record", "[\n  " + good + ",\n  17\n]"},
        {"a duplicate field in the second invoice", "[\n  " + good + ",\n  " + duplicate + "\n]"},
        {"a wrong type in the second invoice", "[\n  " + good + ",\n  " + wrong_type + "\n]"},
        {"a bad literal in the second invoice", "[\n  " + good + ",\n  " + broken + "\n]"},
        {"a doubled colon late in the second invoice", "[\n  " + good + ",\n  " + broken_late + "\n]"},
        {"a quote inside a literal of the second invoice", "[\n  " + good + ",\n  " + quoted + ",\n  " + good + "\n]"},
        {"a quote inside a literal of the last invoice", "[\n  " + good + ",\n  " + quoted + "\n]"},
        {"a bad literal in the first invoice's first line", "[" + broken.substr(0, 1) + " \"x\": tru }]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t chunk : kInvoiceStreamChunks) {
            auto held_invoices = invoices_in_chunks(dir, c.text, chunk);
            auto& invoices = *held_invoices;
            ASSERT_TRUE(invoices.parse_error()) << chunk;
            EXPECT_EQ(*invoices.parse_error(), whole_reader_error(c.text)) << chunk;
        }
    }
}

// Faults of the array around the invoices. The expected texts are written out here, not taken from
// the whole reader.
TEST(RestoreInvoiceStream, BrokenArraysStopTheReading) {
    TempDir dir;
    const std::string good = records::write_json_indented(ArchiveData::invoice(8001, "A/1"));
    struct Case {
        std::string text;
        std::string error;
    };
    // The unclosed array has no wrong byte in it, so its fault can be known only at the end of the
    // member. The lone comma is the second byte, hence column 2; the other texts contain a whole
    // invoice and leave the position out.
    const std::vector<Case> cases{
        {"[" + good + ",]", "syntax error: expected a value"},
        {"[" + good + "] x", "trailing characters"},
        {"[" + good, "syntax error: unexpected end of input"},
        {"[,", "syntax error: expected a value at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        for (const std::size_t chunk : kInvoiceStreamChunks) {
            auto held_invoices = invoices_in_chunks(dir, c.text, chunk);
            auto& invoices = *held_invoices;
            ASSERT_TRUE(invoices.parse_error()) << chunk;
            // Compares the beginning only, as what follows the given text depends on the invoice's
            // length.
            EXPECT_TRUE(invoices.parse_error()->starts_with("Nieprawidłowe dane faktur: " + c.error))
                << *invoices.parse_error();
        }
    }
}

// One reader takes three members in turn, each between its own begin() and end(): a faulty one, a
// good one, and one with bad bytes.
TEST(RestoreInvoiceStream, ALaterMemberReplacesAnEarlierOneAndBadBytesAreAReadError) {
    TempDir dir;
    auto spool = backup::Spool::open(dir.path());
    ASSERT_TRUE(spool);
    ArchiveInvoices invoices(std::move(*spool), backup::check_invoice_values);
    invoices.begin();
    invoices.write("[17]");
    invoices.end();
    // Makes sure there is a fault to be cleared, or the check after the second member would show
    // nothing.
    ASSERT_TRUE(invoices.parse_error());
    invoices.begin();
    invoices.write(records::write_json_indented(std::vector<InvoiceExport>{ArchiveData::invoice(8001, "A/1")}));
    invoices.end();
    EXPECT_FALSE(invoices.parse_error());
    ASSERT_EQ(invoices.size(), 1U);
    EXPECT_EQ(invoices.read(0)->invoice.invoice_number, "A/1");

    invoices.begin();
    // The byte 0xff cannot occur in UTF-8. It stands inside a string, so the JSON around it is
    // well formed and the encoding is the one thing wrong with the text.
    invoices.write("[{\"invoice_number\": \"\xff\"}]");
    invoices.end();
    // Reported through read_error(), with a message that names the member, and not with the prefix
    // used for faulty invoice data.
    ASSERT_TRUE(invoices.read_error());
    EXPECT_EQ(*invoices.read_error(), "Błąd odczytu 'invoices.json': zawartość nie jest poprawnym tekstem UTF-8");
}

}  // namespace
}  // namespace fakton::test
