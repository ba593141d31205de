// Attachments from the window: the folder and how stored names resolve in it, attaching a
// picked file (types, extensions, subfolders), opening and removing one, changing the folder,
// and handing any path to the viewer.

#include "commands/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <tuple>

#include "support/command_db.hpp"
#include "support/log_capture.hpp"

namespace fakton::test {
namespace {

namespace fs = std::filesystem;
using namespace commands::files;
using nlohmann::json;
using nlohmann::ordered_json;

// Opening and removing an attachment answer with this plain sentence. The attach command wraps its
// own errors in an object with a code instead.
constexpr const char* kInvalidPath = "Nieprawidłowa ścieżka załącznika";

TEST(AttachmentTypes, EightExtensionsWithTheirMimeTypes) {
    struct Case {
        const char* extension;
        std::optional<std::string_view> mime;
    };
    // The lookup is exact and in lower case: "jpg" has a type while "JPG" has none, so a caller
    // has to lower the extension first. "tif" is not accepted as a short form of "tiff".
    for (const Case& c : {Case{"pdf", "application/pdf"}, Case{"png", "image/png"}, Case{"jpg", "image/jpeg"},
                          Case{"jpeg", "image/jpeg"}, Case{"webp", "image/webp"}, Case{"gif", "image/gif"},
                          Case{"bmp", "image/bmp"}, Case{"tiff", "image/tiff"}, Case{"JPG", std::nullopt},
                          Case{"tif", std::nullopt}, Case{"svg", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(mime_from_ext(c.extension), c.mime) << c.extension;
        EXPECT_EQ(is_allowed_extension(c.extension), c.mime.has_value()) << c.extension;
    }
    // The refusals of unsupported formats further down quote this list word for word, so its order
    // matters as well as its content.
    EXPECT_EQ(allowed_extensions_str(), "pdf, png, jpg, jpeg, webp, gif, bmp, tiff");
}

// A test first puts a file into "picked", a folder beside the attachments folder, then attaches it
// through call() and compares the stored copy, the row and the answer. The default folder hangs
// under data_dir(), and so do the others a test sets up for itself.
class FilesTest : public CommandDb {
protected:
    fs::path default_dir() const { return data_dir() / "attachments"; }

    // A picked file outside the application's folders, beginning as its type does.
    std::string source(const std::string& name) const {
        // The extension is lowered so that "Skan.JPG" gets the JPEG beginning too. The cast to
        // unsigned char is needed because tolower is undefined for negative values, which bytes of
        // UTF-8 names can be.
        std::string extension = fs::path(name).extension().string();
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Attaching compares the content with the extension, so the file has to begin with the
        // signature of its type. Other extensions get no signature, and the tests use such names
        // where the refusal is expected earlier or pass their own bytes.
        const std::string head = extension == ".pdf"                          ? "%PDF-1.4\n"
                                 : extension == ".png"                        ? "\x89PNG\r\n\x1a\n"
                                 : extension == ".jpg" || extension == ".jpeg" ? "\xff\xd8\xff\xe0"
                                                                               : "";
        return source(name, head + "zawartość " + name);
    }
    // This overload writes the given bytes as they are. The length travels with the string and the
    // stream is binary, so zero bytes inside a test image survive.
    std::string source(const std::string& name, const std::string& bytes) const {
        const fs::path path = data_dir() / "picked" / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    app_shell::CommandResult attach(std::int64_t invoice, const std::string& path) {
        return call("attach_file_to_invoice", {{"invoiceId", invoice}, {"sourcePath", path}});
    }
    // Errors of the attach command are objects with a code and a message. Ordered JSON compares
    // its keys in sequence, so "code" has to stay first here as it is in the answer.
    static ordered_json coded(const std::string& message) {
        return ordered_json{{"code", "UNKNOWN"}, {"message", message}};
    }
};

TEST_F(FilesTest, StoredNamesResolveOnlyInsideTheFolder) {
    const fs::path dir = data_dir() / "att";
    fs::create_directories(dir / "2025" / "03");
    fs::create_directories(data_dir() / "outside");
    // The name link/x.pdf contains no ".." and looks harmless as text. It leads out through this
    // symlink, so resolving has to look at the real folder on disk.
    fs::create_directory_symlink(data_dir() / "outside", dir / "link");
    struct Case {
        const char* name;
        util::Result<fs::path> expected;
    };
    // Backslashes count as separators when ".." is looked for, although on Linux they are ordinary
    // characters in a file name. The missing folder 2024/01 must not be an error, since a row may
    // outlive its folder.
    const Case cases[] = {
        {"2025/03/1_invoice_5_a.pdf", dir / "2025/03/1_invoice_5_a.pdf"},
        {"2025/03/.../a.pdf", dir / "2025/03/.../a.pdf"},  // three dots are a plain name
        {"2024/01/x.pdf", dir / "2024/01/x.pdf"},          // folder missing: joined, unchecked
        {"../x.pdf", std::unexpected(kInvalidPath)},
        {"2025/../../x", std::unexpected(kInvalidPath)},
        {"a\\..\\b", std::unexpected(kInvalidPath)},
        {"..", std::unexpected(kInvalidPath)},
        {"link/x.pdf", std::unexpected(kInvalidPath)},  // a subfolder that leads out
        {"/etc/hosts", std::unexpected(kInvalidPath)},
        {"/nonexistent-folder/x.pdf", std::unexpected(kInvalidPath)},  // absolute, folder missing
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_attachment_path(dir, c.name), c.expected) << c.name;
}

TEST_F(FilesTest, TheFolderComesFromTheSettingWhenItIsAbsolute) {
    struct Case {
        std::optional<std::string> stored;
        fs::path expected;
        bool warned;
    };
    const fs::path custom = data_dir() / "custom" / "deep";
    const Case cases[] = {
        {std::nullopt, default_dir(), false},
        {"", default_dir(), true},
        {"relative/dir", default_dir(), true},
        {custom.string(), custom, false},
    };
    for (const Case& c : cases) {
        // The default folder is removed before each case, so finding it afterwards proves that the
        // call created it.
        fs::remove_all(default_dir());
        run("DELETE FROM app_preferences WHERE key = 'attachments_dir'");
        // No row and an empty value both lead to the default folder, but they are different cases:
        // without a row nothing is logged, while an empty value is a setting that is not absolute
        // and brings the warning.
        if (c.stored) run("INSERT INTO app_preferences (key, value) VALUES ('attachments_dir', ?)", {*c.stored});
        // The capture is created anew in each round, so a warning from an earlier case cannot
        // satisfy a later one.
        LogCapture capture;
        EXPECT_EQ(call("get_attachments_dir"), app_shell::CommandResult(ordered_json(c.expected.string())));
        // Neither "custom" nor "deep" exists beforehand, so the command has to create missing
        // parents as well.
        EXPECT_TRUE(fs::is_directory(c.expected));
        // Invoices and scans are the company's business: the folder is the owner's alone.
        EXPECT_EQ(fs::status(c.expected).permissions() & fs::perms::all, fs::perms::owner_all) << c.expected;
        EXPECT_EQ(capture.contains("app_lib::commands::files", "is not absolute, falling back to default"), c.warned);
    }
}

TEST_F(FilesTest, AttachingPicksTypeSubfolderAndName) {
    const auto received = a_.received;
    const auto issued = a_.issued.at("draft");
    // The subfolder comes from the invoice's issue date and not from the day of attaching:
    // 2024-12-01 files under 2024/12.
    run("UPDATE invoices SET issue_date = '2024-12-01' WHERE id = ?", {received});

    auto first = attach(received, source("Skan.JPG"));
    ASSERT_TRUE(first.has_value()) << first.error();
    const ordered_json& row = *first;
    // The keys are collected in the order the answer holds them, so a reordered, added or missing
    // field fails the comparison.
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "invoice_id", "attachment_type", "filename", "original_name",
                                              "mime_type", "created_at"}));
    // The first file attached to a received invoice becomes its "invoice" document and the next
    // one is "supporting".
    EXPECT_EQ(row["attachment_type"], "invoice");
    EXPECT_EQ(row["original_name"], "Skan.JPG");
    EXPECT_EQ(row["mime_type"], "image/jpeg");
    const std::string filename = row["filename"];
    // The stored name is built from the invoice id, the type, a run of digits and the original
    // name. For an invoice with id 7 it would look like 2024/12/7_invoice_, then the digits, then
    // _Skan.JPG, with the case of the picked name kept.
    EXPECT_TRUE(
        std::regex_match(filename, std::regex("2024/12/" + std::to_string(received) + "_invoice_[0-9]+_Skan\\.JPG")))
        << filename;
    EXPECT_EQ(read_text(default_dir() / filename), "\xff\xd8\xff\xe0zawartość Skan.JPG");
    // Both levels are checked, because the year folder and the month folder are created in the
    // same step and each needs permissions for the owner alone.
    for (const fs::path& folder : {default_dir() / "2024", default_dir() / "2024" / "12"})
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;

    auto second = attach(received, source("faktura.pdf"));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ((*second)["attachment_type"], "supporting");

    // A third would be a second "supporting": refused in words, and no copy stays.
    auto third = attach(received, source("trzeci.pdf"));
    // The refusal quotes the file already holding the place, faktura.pdf, and not the one just
    // picked, so the user knows which to remove.
    EXPECT_EQ(third, app_shell::CommandResult(std::unexpected(coded(
                         "Ta faktura ma już załącznik dodatkowy „faktura.pdf”, a może mieć tylko jeden. Usuń go, aby "
                         "dołączyć inny plik."))));
    std::size_t files = 0;
    // Adding the boolean counts the regular files. Two are expected, the first and the second
    // attachment, so a copy left by the refused third would make it three.
    for (const auto& entry : fs::directory_iterator(default_dir() / "2024" / "12")) files += entry.is_regular_file();
    EXPECT_EQ(files, 2u);

    // An issued invoice's files are supporting; a year alone files under "unknown".
    run("UPDATE invoices SET issue_date = '2025' WHERE id = ?", {issued});
    // On Linux "a\b.png" is a single file name. The backslash becomes an underscore in both the
    // original and the stored name, so the result cannot be read as a path elsewhere.
    auto supporting = attach(issued, source("a\\b.png"));
    ASSERT_TRUE(supporting.has_value()) << supporting.error();
    EXPECT_EQ((*supporting)["attachment_type"], "supporting");
    EXPECT_EQ((*supporting)["original_name"], "a_b.png");
    EXPECT_TRUE((*supporting)["filename"].get<std::string>().starts_with("unknown/"));
    EXPECT_TRUE((*supporting)["filename"].get<std::string>().ends_with("_a_b.png"));
}

TEST_F(FilesTest, PickedFilesThatCannotBeAttached) {
    const auto invoice = a_.issued.at("draft");
    // The folder carries an allowed extension, so it has to be recognised as a directory and
    // cannot be turned away by its name.
    fs::create_directories(data_dir() / "picked" / "folder.pdf");
    const std::string missing = (data_dir() / "picked" / "brak.pdf").string();
    struct Case {
        std::string path;
        std::string message;
    };
    // A link, even to an accepted file; a FIFO nobody writes to (reading it would hold the call).
    const std::string linked = (data_dir() / "picked" / "link.pdf").string();
    fs::create_symlink(source("skan.pdf"), linked);
    const std::string dangling = (data_dir() / "picked" / "dangling.pdf").string();
    // The target does not exist, yet the expected message speaks of a link and not of a missing
    // file. The check must therefore look at the link itself and not follow it.
    fs::create_symlink(data_dir() / "picked" / "none.pdf", dangling);
    const std::string fifo = (data_dir() / "picked" / "potok.pdf").string();
    // Opening a FIFO for reading normally waits for a writer. The kind of file has to be checked
    // before any reading, or the command would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string not_regular = "Plik źródłowy nie jest zwykłym plikiem (dowiązanie, urządzenie albo potok): ";
    // The extension is what std::filesystem finds: ".pdf" is a name with a leading dot and has
    // none, "kropka." has a bare dot, which counts as none, and "faktura.tar.gz" has just ".gz".
    // Messages show it in lower case, so TIF is reported as .tif.
    const Case cases[] = {
        {linked, not_regular + linked},
        {dangling, not_regular + dangling},
        {fifo, not_regular + fifo},
        {missing, "Plik źródłowy nie istnieje: " + missing},
        {(data_dir() / "picked" / "folder.pdf").string(),
         "Podana ścieżka jest katalogiem, a nie plikiem: " + (data_dir() / "picked" / "folder.pdf").string()},
        {source(".pdf"), "Plik nie ma rozszerzenia"},
        {source("bez_rozszerzenia"), "Plik nie ma rozszerzenia"},
        {source("kropka."), "Plik nie ma rozszerzenia"},
        {source("faktura.tar.gz"),
         "Nieobsługiwany format pliku: .gz. Dozwolone: pdf, png, jpg, jpeg, webp, gif, bmp, tiff"},
        {source("skan.TIF"), "Nieobsługiwany format pliku: .tif. Dozwolone: pdf, png, jpg, jpeg, webp, gif, bmp, tiff"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(attach(invoice, c.path), app_shell::CommandResult(std::unexpected(coded(c.message)))) << c.path;
    // A single count after the loop covers all the refusals above, because one leftover row would
    // already make it differ from "0".
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_attachments"), "0");

    // The file is a proper PDF by its name and beginning, so the missing company is the sole
    // reason to refuse it.
    state().active_company_id.set(std::nullopt);
    EXPECT_EQ(attach(invoice, source("a.pdf")),
              app_shell::CommandResult(std::unexpected(coded("Brak aktywnej firmy. Utwórz firmę w ustawieniach."))));
}

// A minimal document every PDF reader opens: one empty page.
constexpr std::string_view kRealPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

// A BMP as writers make it: the file header (size, reserved zeros, where the pixels start), a
// 40-byte information header and one 24-bit pixel with its row padding.
std::string bmp_file(std::uint32_t stated_size, std::uint32_t reserved = 0, std::uint32_t pixels_at = 54) {
    // BMP numbers are little-endian, lowest byte first: 54 becomes 36 00 00 00 in hexadecimal and
    // 58 becomes 3A 00 00 00.
    const auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    };
    // Ten groups of four bytes make the 40 bytes that the first field states. The third group
    // after the size and the dimensions packs two 16-bit numbers, one plane and 24 bits per pixel.
    // Its length is given explicitly, since a plain literal would end at the first zero byte.
    std::string info = le32(40) + le32(1) + le32(1) + std::string("\x01\x00\x18\x00", 4) + le32(0) + le32(4) +
                       le32(2835) + le32(2835) + le32(0) + le32(0);
    // The file header takes 2 + 4 + 4 + 4 = 14 bytes, so the pixels start at 14 + 40 = 54. One
    // pixel of three bytes is padded to four, which makes the true length 58. Tests compare their
    // arguments with these two numbers.
    return "BM" + le32(stated_size) + le32(reserved) + le32(pixels_at) + info + std::string("\x00\x00\xff\x00", 4);
}

TEST_F(FilesTest, ThePickedFileIsWhatItsNameSaysAndWithinTheLimit) {
    const auto invoice = a_.issued.at("draft");
    const std::string png = read_text(fs::path(FAKTON_TEST_DATA_DIR) / "master_ops" / "invoice_800x300.png");
    // Sparse: two gibibytes of zeros that take no room.
    const std::string zeros = source("zera.pdf", "");
    // The size is computed in 64 bits, because 2 shifted by 30 is 2147483648 and does not fit a
    // 32-bit int. Growing the file fills it with zeros without writing them.
    fs::resize_file(zeros, std::uint64_t{2} << 30);
    const std::string at_limit = source("granica.pdf", "%PDF-1.4\n");
    // One byte above the limit: 1073741824 + 1 = 1073741825, the smallest size that has to be
    // refused.
    fs::resize_file(at_limit, kMaxAttachmentBytes + 1);
    const std::string not_pdf = "Zawartość pliku nie odpowiada rozszerzeniu .pdf: plik nie jest dokumentem PDF.";
    // The BMP cases change one header field at a time. The real length is 58, so a stated size of
    // 59 is too large and pixels at 59 lie past the end. Pixels at 20 would start inside the
    // headers, which end at 54, and the reserved field must be zero. The letters "BM" alone, as in
    // the note, are not enough.
    const std::string not_bmp = "Zawartość pliku nie odpowiada rozszerzeniu .bmp: plik nie jest obrazem BMP.";
    // The entries of this table all carry a refusal, and the loop below reads it without checking.
    // A file that should be accepted belongs in the second loop.
    struct Case {
        std::string path;
        std::optional<std::string> refusal;  // none: attached
    };
    // The two large files must be refused for their size, not their content, so the size check
    // comes first. RIFF is a container shared by several formats, so the WebP check has to read
    // the form type after the length, which is "AVI " here. "II*" stops one byte short of the TIFF
    // signature, and "%PDF-" without a version is not accepted as a header.
    const Case cases[] = {
        {zeros, "Plik ma 2147483648 bajtów, a załącznik może mieć najwyżej 1073741824 bajtów (1 GiB) — tyle "
                "przyjmuje przywracanie kopii zapasowej."},
        {at_limit, "Plik ma 1073741825 bajtów, a załącznik może mieć najwyżej 1073741824 bajtów (1 GiB) — tyle "
                   "przyjmuje przywracanie kopii zapasowej."},
        {source("faktura.pdf", "#!/bin/sh\nrm -rf \"$HOME\"\n"), not_pdf},
        {source("obraz.pdf", png), not_pdf},
        {source("pusty.pdf", ""), not_pdf},
        {source("dokument.png", std::string(kRealPdf)),
         "Zawartość pliku nie odpowiada rozszerzeniu .png: plik nie jest obrazem PNG."},
        {source("zdjecie.jpg", "GIF89a"), "Zawartość pliku nie odpowiada rozszerzeniu .jpg: plik nie jest obrazem JPEG."},
        {source("skan.webp", std::string("RIFF\x10\0\0\0AVI LIST", 16)),
         "Zawartość pliku nie odpowiada rozszerzeniu .webp: plik nie jest obrazem WebP."},
        {source("skan.tiff", "II*"), "Zawartość pliku nie odpowiada rozszerzeniu .tiff: plik nie jest obrazem TIFF."},
        // The header is where the format puts it, not anywhere in the first kilobyte.
        {source("skrypt.pdf", "#!/bin/sh\n# %PDF-1.4\nrm -rf \"$HOME\"\n"), not_pdf},
        {source("wydruk.pdf", "\x1b%-12345X@PJL ENTER LANGUAGE=PDF\n" + std::string(kRealPdf)), not_pdf},
        {source("wersja.pdf", "%PDF-\n"), not_pdf},
        {source("notatka.bmp", "BM to skrót, który znają wszyscy w biurze.\n"), not_bmp},
        {source("zarezerwowane.bmp", bmp_file(58, 1)), not_bmp},
        {source("za_duzy.bmp", bmp_file(59)), not_bmp},
        {source("piksele_poza.bmp", bmp_file(58, 0, 59)), not_bmp},
        {source("naglowek.bmp", bmp_file(58, 0, 20)), not_bmp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The call comes back with the coded message, and the trace above adds the path, since
        // several cases share the same sentence.
        EXPECT_EQ(attach(invoice, c.path), app_shell::CommandResult(std::unexpected(coded(*c.refusal))));
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_attachments"), "0");

    // A real document and a real image are copied byte for byte, private to the user.
    const auto issued = a_.issued.at("rejected");
    // The four files go to four different invoices, because an issued invoice takes a single
    // supporting file. A BMP that states a size of 0 is accepted, unlike one that claims more than
    // it has, and "logo.PNG" shows that the content check also works with an upper-case extension.
    for (const auto& [invoice_id, path, bytes] :
         {std::tuple{invoice, source("umowa.pdf", std::string(kRealPdf)), std::string(kRealPdf)},
          std::tuple{issued, source("logo.PNG", png), png},
          std::tuple{a_.issued.at("local"), source("skan.bmp", bmp_file(58)), bmp_file(58)},
          std::tuple{a_.issued.at("ready_to_send"), source("bez_rozmiaru.bmp", bmp_file(0)), bmp_file(0)}}) {
        SCOPED_TRACE(path);
        auto attached = attach(invoice_id, path);
        ASSERT_TRUE(attached.has_value()) << attached.error();
        const fs::path copy = default_dir() / (*attached)["filename"].get<std::string>();
        EXPECT_EQ(read_text(copy), bytes);
        // The copy is readable and writable by the owner alone, whatever permissions the picked
        // file had.
        EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // A second file of the same name on the same invoice: refused in words, nothing copied.
    EXPECT_EQ(attach(invoice, source("umowa.pdf", std::string(kRealPdf))),
              app_shell::CommandResult(std::unexpected(coded(
                  "Ta faktura ma już załącznik dodatkowy „umowa.pdf”, a może mieć tylko jeden. Usuń go, aby dołączyć "
                  "inny plik."))));
    // Four attachments were accepted and the fifth call was refused, so the count must still be
    // four.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_attachments"), "4");
    // Only the stored copies: the partial ones they were written as are renamed, none is left.
    std::size_t copies = 0;
    // The walk goes through all the subfolders, as the copies are filed by the issue date of their
    // invoices. It counts regular files and checks every name, so a leftover partial copy would
    // fail twice.
    for (const auto& entry : fs::recursive_directory_iterator(default_dir())) {
        copies += entry.is_regular_file();
        EXPECT_FALSE(entry.path().filename().string().ends_with(".partial")) << entry.path();
    }
    EXPECT_EQ(copies, 4u);
}

TEST_F(FilesTest, OpeningAndRemovingFollowTheFolderInForce) {
    auto attached = attach(a_.issued.at("draft"), source("skan.pdf"));
    ASSERT_TRUE(attached.has_value()) << attached.error();
    const std::int64_t id = (*attached)["id"];
    // The path is put together while the default folder is in force. It goes on naming the
    // original file after the setting changes below.
    const fs::path old_file = default_dir() / (*attached)["filename"].get<std::string>();

    EXPECT_EQ(call("open_attachment", {{"attachmentId", id}}), app_shell::CommandResult(ordered_json(nullptr)));
    EXPECT_EQ(opener_->opened(), std::vector<std::string>{old_file.string()});

    // Another folder: the row now points there, where no file is.
    const fs::path moved = data_dir() / "nowy" / "katalog";
    EXPECT_EQ(call("set_attachments_dir", {{"dir", moved.string()}}), app_shell::CommandResult(ordered_json(nullptr)));
    // The folder did not exist before the call, so setting it includes creating it and its parent.
    EXPECT_TRUE(fs::is_directory(moved));
    EXPECT_EQ(call("get_attachments_dir"), app_shell::CommandResult(ordered_json(moved.string())));
    EXPECT_EQ(call("open_attachment", {{"attachmentId", id}}), app_shell::CommandResult(ordered_json(nullptr)));
    // Rows keep a relative name, so the same row resolves against whichever folder is set at the
    // moment. Changing the setting does not move the files.
    EXPECT_EQ(opener_->opened().back(), (moved / (*attached)["filename"].get<std::string>()).string());
    // No file lies under the new folder, and the removal still succeeds. A missing file must not
    // keep the user from getting rid of the row.
    EXPECT_EQ(call("remove_attachment", {{"attachmentId", id}}), app_shell::CommandResult(ordered_json(nullptr)));
    // The file in the former folder stays, because the removal looks in the folder in force and
    // nowhere else.
    EXPECT_TRUE(fs::exists(old_file));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_attachments"), "0");
    EXPECT_EQ(call("remove_attachment", {{"attachmentId", id}}),
              app_shell::CommandResult(std::unexpected(ordered_json("Załącznik nie istnieje"))));

    // Back in the first folder a removal takes the file with the row.
    run("DELETE FROM app_preferences WHERE key = 'attachments_dir'");
    // The setting was deleted just before, so this file lands in the default folder again and its
    // row and path agree.
    auto again = attach(a_.issued.at("rejected"), source("drugi.pdf"));
    ASSERT_TRUE(again.has_value());
    const fs::path file = default_dir() / (*again)["filename"].get<std::string>();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(call("remove_attachment", {{"attachmentId", (*again)["id"]}}),
              app_shell::CommandResult(ordered_json(nullptr)));
    // This is the counterpart of the case above: when the row resolves to an existing file, that
    // file goes too.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(FilesTest, ARowThatLeadsOutOfTheFolderIsNeitherOpenedNorRemoved) {
    // The file lies directly in data_dir(), one level above the attachments folder, so
    // "../victim.pdf" points exactly at it.
    const fs::path victim = data_dir() / "victim.pdf";
    std::ofstream(victim) << "x";
    // Both ways out are tried, a relative name that climbs and an absolute path. The rows are
    // written straight into the database, since the attach command builds its own names.
    for (const std::string& name : {std::string("../victim.pdf"), victim.string()}) {
        const auto id =
            run("INSERT INTO invoice_attachments (invoice_id, company_id, attachment_type, filename, original_name) "
                "VALUES (?, ?, ?, ?, 'v.pdf')",
                {a_.issued.at("draft"), a_.id, name == victim.string() ? "invoice" : "supporting", name});
        const auto refused = app_shell::CommandResult(std::unexpected(ordered_json(kInvalidPath)));
        EXPECT_EQ(call("open_attachment", {{"attachmentId", id}}), refused) << name;
        EXPECT_EQ(call("remove_attachment", {{"attachmentId", id}}), refused) << name;
        // The removal is refused as a whole: if the row went while the file stayed, the answer
        // would say one thing and the database another.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoice_attachments WHERE id = ?", {id}), "1");
    }
    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(opener_->opened().empty());
}

TEST_F(FilesTest, ChangingTheFolderWantsAnAbsoluteDirectory) {
    const fs::path file = data_dir() / "plik.txt";
    std::ofstream(file) << "x";
    // A null error marks the case whose message ends with the system's own words, for which just
    // the beginning is compared.
    struct Case {
        std::string dir;
        ordered_json error;
    };
    // An empty string is not an absolute path and gets the same answer as a relative one. The last
    // entry lies below a regular file, so creating the directory has to fail.
    const Case cases[] = {
        {"relative/dir", "Ścieżka musi być bezwzględna"},
        {"", "Ścieżka musi być bezwzględna"},
        {file.string(), "Podana ścieżka nie jest katalogiem"},
        {(file / "sub").string(), nullptr},
    };
    for (const Case& c : cases) {
        auto answer = call("set_attachments_dir", {{"dir", c.dir}});
        ASSERT_FALSE(answer.has_value()) << c.dir;
        if (!c.error.is_null())
            EXPECT_EQ(answer.error(), c.error) << c.dir;
        else
            EXPECT_TRUE(answer.error().get<std::string>().starts_with("Nie udało się utworzyć katalogu: "))
                << answer.error();
    }
    // The folder is checked before the setting is stored. Were it the other way round, a refused
    // path would still be in force at the next start.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_preferences WHERE key = 'attachments_dir'"), "0");
}

TEST_F(FilesTest, TheViewerGetsOnlyFilesTheShellWrote) {
    // A saved download (written by the shell for the page), a preview, and what a page could
    // name besides: a planted file, a link out of the preview folder, a folder, a relative name.
    const fs::path saved = data_dir() / "picked" / "faktura.pdf";
    fs::create_directories(saved.parent_path());
    std::ofstream(saved) << "%PDF";
    // This records the file as one the program wrote itself. Without the call its path would be
    // refused like that of the planted file beside it.
    scope_->note_written(saved);
    // The preview is not recorded with note_written: lying under the preview folder of the cache
    // is enough for it to be accepted.
    const fs::path preview = cache_dir() / "preview" / "0a1b" / "podgląd.pdf";
    fs::create_directories(preview.parent_path());
    std::ofstream(preview) << "%PDF";
    // It lies in the same folder as the saved download, so the permission must hold for a single
    // recorded file and not for its whole folder.
    const fs::path planted = data_dir() / "picked" / "uruchom.desktop";
    std::ofstream(planted) << "[Desktop Entry]";
    const fs::path link = cache_dir() / "preview" / "0a1b" / "link.pdf";
    // By its path the link is inside the preview folder, but it leads to the planted file. The
    // check therefore has to follow links before it compares folders.
    fs::create_symlink(planted, link);
    const fs::path gone = cache_dir() / "preview" / "0a1b" / "usunięty.pdf";
    const std::string not_written =
        "Nie udało się otworzyć pliku: program otwiera tylko pliki, które sam zapisał (pobrane dokumenty i "
        "podglądy), a tego nie zapisał: ";
    struct Case {
        fs::path path;
        std::optional<std::string> refusal;
    };
    // The folder gets a message of its own instead of the "not written" one. The last path takes a
    // detour through ".." and still has to be recognised as the saved file, so paths are brought
    // to one form before they are compared.
    const Case cases[] = {
        {saved, std::nullopt},
        {preview, std::nullopt},
        {gone, std::nullopt},  // the opener says it is gone
        {planted, not_written + planted.string()},
        {link, not_written + link.string()},
        {"/tmp/poza/aplikacją.pdf", not_written + "/tmp/poza/aplikacją.pdf"},
        {"x.pdf", not_written + "x.pdf"},
        {saved.parent_path(), "Nie udało się otworzyć pliku: to nie jest zwykły plik: " + saved.parent_path().string()},
        {data_dir() / "picked" / ".." / "picked" / "faktura.pdf", std::nullopt},
    };
    for (const Case& c : cases) {
        // The count is taken before each call, so the case shows whether this very call reached
        // the opener. A refusal must leave it unchanged, not just return an error.
        const auto before = opener_->opened().size();
        const auto answer = call("open_file_in_viewer", {{"path", c.path.string()}});
        if (!c.refusal) {
            EXPECT_EQ(answer, app_shell::CommandResult(ordered_json{{"opened", true}})) << c.path;
            ASSERT_EQ(opener_->opened().size(), before + 1) << c.path;
        } else {
            EXPECT_EQ(answer, app_shell::CommandResult(std::unexpected(ordered_json(*c.refusal)))) << c.path;
            EXPECT_EQ(opener_->opened().size(), before) << c.path;
        }
    }
}

TEST_F(FilesTest, TheViewersFailureIsTheAnswerAndIsLogged) {
    const fs::path saved = data_dir() / "x.pdf";
    std::ofstream(saved) << "%PDF";
    // The path has to be recorded first, or the call would be refused before it reaches the
    // failing opener.
    scope_->note_written(saved);
    opener_->fail_with("brak programu");
    LogCapture capture;
    EXPECT_EQ(call("open_file_in_viewer", {{"path", saved.string()}}),
              app_shell::CommandResult(std::unexpected(ordered_json("Nie udało się otworzyć pliku: brak programu"))));
    // The answer for the window leaves the path out, while the log line includes it for whoever
    // looks for the cause.
    EXPECT_TRUE(capture.contains("app_lib::commands::files",
                                 "open_file_in_viewer: nie udało się otworzyć '" + saved.string() + "': brak programu"));
}

// A desktop without an application for the type: the file is not handed on, and the answer
// names the folder where it lies instead of failing.
TEST_F(FilesTest, WithoutAViewerTheAnswerNamesTheFolder) {
    const fs::path folder = data_dir() / "Pobrane";
    fs::create_directories(folder);
    const fs::path saved = folder / "FV-1.pdf";
    std::ofstream(saved) << "%PDF";
    scope_->note_written(saved);
    opener_->without_viewer();
    // A missing viewer is a successful answer with "opened" set to false and the folder added. The
    // window can then show the folder, while an error would only say that something failed.
    EXPECT_EQ(call("open_file_in_viewer", {{"path", saved.string()}}),
              app_shell::CommandResult(ordered_json{{"opened", false}, {"folder", folder.string()}}));
    EXPECT_TRUE(opener_->opened().empty());
}

TEST_F(FilesTest, AnInvoicesAttachmentsOldestFirst) {
    const auto invoice = a_.received;
    ASSERT_TRUE(attach(invoice, source("1.pdf")));
    ASSERT_TRUE(attach(invoice, source("2.pdf")));
    // The core function is called directly, which gives typed records to compare. The invoice is a
    // received one, so its two files are of different types and both are accepted.
    auto listed = get_attachments_core(pool(), a_.id, invoice);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].original_name, "1.pdf");
    EXPECT_EQ((*listed)[1].original_name, "2.pdf");
    // An invoice of another company gets an error and not an empty list. The sentence covers both
    // "does not exist" and "belongs to another company", so the answer does not tell which of them
    // is true.
    EXPECT_EQ(get_attachments_core(pool(), a_.id, b_.received),
              util::Result<std::vector<db::models::InvoiceAttachment>>(std::unexpected(
                  "Faktura " + std::to_string(b_.received) + " nie istnieje lub nie należy do aktywnej firmy")));
}

}  // namespace
}  // namespace fakton::test
