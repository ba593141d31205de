/*
 * Takes export orders, reports on them and serves their encrypted parts. An order is worked out in
 * full when it arrives: the matching invoices are picked, sorted, zipped, cut and encrypted with
 * the request's key, and the result is kept under a new reference. The status handler then only
 * reads that record and lists a link for each part, and the storage handler finds the part again
 * by the reference and position in the link. Invoices added after the order therefore do not
 * appear in it.
 */
#include "support/fake_ksef_state.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fakton::test {

using namespace fake_ksef_detail;

// ---------------------------------------------------------------- exports and the storage host

namespace {

// What KSeF puts in one package, and in one part of it, at most.
constexpr std::size_t kPackageInvoices = 10000;
// Decimal megabytes, not 50 times 1024 times 1024.
constexpr std::size_t kPartBytes = 50'000'000;

}  // namespace

// Every refusal comes before the request body is recorded, so export_bodies holds only orders that
// were carried out.
void FakeKsef::State::start_export(const httplib::Request& req, httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    if (req.get_header_value("Content-Type") != "application/json")
        return bad_request(res, "exports: Content-Type is not application/json");
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("filters") || !body.contains("encryption") ||
        !body["filters"].contains("subjectType") || !body["filters"].contains("dateRange"))
        return bad_request(res, "exports: missing member");
    auto wrapped = unbase64(body["encryption"].value("encryptedSymmetricKey", ""));
    auto iv = unbase64(body["encryption"].value("initializationVector", ""));
    // CBC needs an initialization vector of one AES block, 16 bytes; the 32 bytes asked of the key
    // below make it AES-256.
    if (!wrapped || !iv || iv->size() != 16) return bad_request(res, "exports: bad encryption member");
    auto key = oaep_decrypt(mf_key.get(), *wrapped);
    if (!key || key->size() != 32) return bad_request(res, "exports: symmetric key does not decrypt to 32 bytes");
    export_bodies.push_back(req.body);
    const Json& filters = body["filters"];
    const std::string subject = filters.value("subjectType", "");
    const Json range = filters.value("dateRange", Json::object());
    const std::string from = range.value("from", "");
    const std::string to = range.value("to", "");
    // These point into `invoices`, which must not change until the files have been copied out
    // below.
    std::vector<const FakeKsefInvoice*> listed;
    for (const auto& invoice : invoices) {
        // Only what KSeF has stored: one still in processing is not yet in its repository.
        if (!accepted_now(invoice)) continue;
        if (!invoice.subjects.empty() &&
            std::find(invoice.subjects.begin(), invoice.subjects.end(), subject) == invoice.subjects.end())
            continue;
        // Times are compared as text, which orders them rightly while they share one format. The
        // start counts and the end does not, so an invoice stored exactly at `to` falls into the
        // next range and two adjoining exports list it once. An empty `to` leaves the range open.
        if (!invoice.stored_at.empty() && (invoice.stored_at < from || (!to.empty() && invoice.stored_at >= to)))
            continue;
        listed.push_back(&invoice);
    }
    // Sorted before the cut, so a truncated package keeps the oldest invoices and its last storage
    // time is where a client can go on. Invoices with equal times keep their stored order, and
    // those without a time come first.
    std::stable_sort(listed.begin(), listed.end(), [](const FakeKsefInvoice* a, const FakeKsefInvoice* b) {
        return a->stored_at < b->stored_at;
    });
    Export made;
    // KSeF's own limit of a package, or a test's smaller one.
    const std::size_t max_invoices = export_shape.max_invoices != 0 ? std::min(export_shape.max_invoices, kPackageInvoices)
                                                                    : kPackageInvoices;
    // Has to be decided before the list is shortened. With a limit of 2, two invoices make a whole
    // package; a third makes it truncated and is left out.
    made.truncated = listed.size() > max_invoices;
    if (made.truncated) listed.resize(max_invoices);
    std::vector<std::pair<std::string, std::string>> files;
    std::string last_stored;
    for (const auto* invoice : listed) {
        files.emplace_back(invoice->ksef_number + ".xml", invoice->xml);
        last_stored = std::max(last_stored, invoice->stored_at);
    }
    // Counted before the extra entries join the files, so they are in the ZIP but not in the
    // invoice count.
    made.invoice_count = export_shape.invoice_count.value_or(static_cast<std::uint32_t>(files.size()));
    for (const auto& extra : export_shape.extra_entries) files.push_back(extra);
    // Falls back to the end of the range, then to a fixed time, when no listed invoice has a
    // storage time.
    made.last_storage_date = !last_stored.empty() ? last_stored : !to.empty() ? to : "2025-06-26T10:15:31.456Z";
    made.hwm = export_shape.hwm.value_or(!to.empty() ? to : utc_now("%Y-%m-%dT%H:%M:%SZ"));
    // Compares the count before this order: with expired_exports at 2, counts 0 and 1 expire and
    // the next order does not.
    made.expired = exports_ordered++ < export_shape.expired_exports;
    // Copied into the record, so a shape set later changes only the exports ordered after it.
    made.wrong_part_hash = export_shape.wrong_part_hash;
    made.omit_truncated = export_shape.omit_truncated;
    made.omit_last_storage_date = export_shape.omit_last_storage_date;
    made.listed_ordinals = export_shape.listed_ordinals;
    made.omit_part_members = export_shape.omit_part_members;
    // The archive is cut first; each piece is then encrypted on its own with the request's key.
    const std::string zip = zip_of(files);
    made.size = zip.size();
    std::size_t size = export_part_size == 0 ? kPartBytes : std::min(export_part_size, kPartBytes);
    // Rounded up, so there are never more parts than asked: 10 bytes in 3 parts give a size of 4
    // and pieces of 4, 4 and 2. There can be fewer, as 10 bytes in 6 parts give five pieces of 2.
    // The minimum of 1 keeps the loop below moving.
    if (export_shape.parts != 0) size = std::max<std::size_t>(1, (zip.size() + export_shape.parts - 1) / export_shape.parts);
    for (std::size_t at = 0; at < zip.size(); at += size) {
        std::string piece = zip.substr(at, size);
        // Each piece starts from the same key and vector, so any part can be decrypted without the
        // others. This must come before the piece is moved into the record.
        std::string cipher = aes_cbc_encrypt(*key, *iv, piece);
        made.parts.push_back(Export::Part{.plain = std::move(piece), .cipher = std::move(cipher)});
    }
    const std::string ref = reference("EX");
    exports[ref] = std::move(made);
    reply_json(res, 201, Json{{"referenceNumber", ref}});
}

void FakeKsef::State::export_status(const httplib::Request& req, const std::string& ref, std::uint16_t port,
                                    httplib::Response& res) {
    if (!has_access(req)) return unauthorized(res);
    const auto it = exports.find(ref);
    if (it == exports.end()) return bad_request(res, "exports: unknown export " + ref);
    const Export& made = it->second;
    // The count before this poll is compared: with 2 pending, the first two polls answer 100 and
    // the third goes on. An export that will expire passes through the same waiting answers.
    if (it->second.polls++ < export_polls_pending)
        return reply_json(res, 200, Json{{"status", status_json(100, "Eksport faktur w toku")}});
    if (made.expired) {
        return reply_json(res, 200,
                          Json{{"status", status_json(210, "Eksport faktur wygasł i nie jest już dostępny do pobrania")}});
    }
    Json parts = Json::array();
    // Listed out of order: the client orders them by ordinal number.
    for (std::size_t i = made.parts.size(); i-- > 0;) {
        // The loop tests before it counts down, so the unsigned index runs from the last part to 0
        // without wrapping inside the body.
        const Export::Part& part = made.parts[i];
        char name[24];
        std::snprintf(name, sizeof name, "%03zu", i + 1);
        // An unset optional equals no number, so by default no part gets the wrong hash.
        const bool wrong = made.wrong_part_hash == i + 1;
        // Parts beyond the given list keep their own number: {5} with two parts lists 5 and 2. The
        // link is built from the position, not from this number.
        const std::size_t listed = i < made.listed_ordinals.size() ? made.listed_ordinals[i] : i + 1;
        parts.push_back(Json{
            {"ordinalNumber", listed},
            {"partName", ref + "-" + name + ".zip.aes"},
            {"method", "GET"},
            // A pre-signed link on a storage host: another host name than the API's.
            {"url", "https://localhost:" + std::to_string(port) + "/storage/exports/" + ref + "/" +
                        std::to_string(i + 1) + "?skoid=fake&sr=b&sp=r&sig=signed%3D"},
            {"partSize", part.plain.size()},
            {"partHash", sha256_b64(wrong ? part.plain + "x" : part.plain)},
            {"encryptedPartSize", part.cipher.size()},
            {"encryptedPartHash", sha256_b64(part.cipher)},
            {"expirationDate", "2099-01-01T00:00:00+00:00"}});
        // Done on the finished object; erasing a name it does not have changes nothing.
        for (const auto& member : made.omit_part_members) parts.back().erase(member);
    }
    // The size is that of the plain ZIP, so the plain part sizes add up to it and the encrypted
    // ones do not.
    Json package = {{"invoiceCount", made.invoice_count}, {"size", made.size}, {"parts", parts}};
    if (!made.omit_truncated) package["isTruncated"] = made.truncated;
    // The storage date of the last invoice only on a cut package, as the description has it.
    if (made.truncated && !made.omit_last_storage_date) package["lastPermanentStorageDate"] = made.last_storage_date;
    package["permanentStorageHwmDate"] = made.hwm;
    // Set anew for each finished package before its reply goes out, so an ordinary one clears what
    // an earlier one left.
    off_contract = made.omit_truncated || !made.listed_ordinals.empty() || !made.omit_part_members.empty();
    reply_json(res, 200, Json{{"status", status_json(200, "Eksport faktur zakończony sukcesem")},
                              {"completedDate", utc_now("%Y-%m-%dT%H:%M:%S+00:00")},
                              {"package", package}});
}

// The storage host of the export parts: pre-signed links, no token.
void FakeKsef::State::storage(const httplib::Request& req, httplib::Response& res) {
    static const std::regex part(R"(/storage/exports/([^/]+)/(\d+))");
    std::smatch m;
    if (!std::regex_match(req.path, m, part)) {
        res.status = 404;
        return;
    }
    // This breach and the next are only noted; the part is still served.
    if (!req.get_header_value("Authorization").empty()) violation("export part: the storage host was sent a token");
    if (!req.has_param("sig")) violation("export part: the link lost its signature");
    const auto it = exports.find(m[1]);
    const std::size_t ordinal = std::stoul(m[2]);
    // Zero is refused as well, since the index below is the ordinal minus one.
    if (it == exports.end() || ordinal == 0 || ordinal > it->second.parts.size()) {
        res.status = 404;
        return;
    }
    res.status = 200;
    const std::string& cipher = it->second.parts[ordinal - 1].cipher;
    // What the storage host states of the encrypted part it serves.
    res.set_header("x-ms-meta-hash", sha256_b64(cipher));
    res.set_content(cipher, "application/octet-stream");
}

}  // namespace fakton::test
