/*
 * Renders text as a QR PNG and chooses which KSeF verification codes an invoice carries.
 * resolve_verification_codes takes a stored link first. Without one, and for an invoice that is
 * ready to send, offline_mode hashes the XML, builds the offline link and, given a certificate, a
 * second link made with its key. The links then go through generate_qr_png, and the mode is set
 * after the images are known, so the page does not announce a code that has no picture.
 */
#include "invoice_pdf/qr.hpp"

#include <cairo.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "crypto/aes.hpp"
#include "crypto/base64.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice_details.hpp"
#include "invoice_xml/builder.hpp"
#include "ksef/upo.hpp"
#include "util/text_util.hpp"
#include "util/log.hpp"

namespace fakton::invoice_pdf {

namespace {

constexpr int kModulePixels = 8;
constexpr int kQuietZoneModules = 4;
constexpr std::string_view kLogTarget = "app_lib::invoice_pdf::generator";

// The QR library and cairo hand out raw pointers that must be released by their own functions.
// With these deleters every early return in generate_qr_png frees them.
struct QrCodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
struct QrInputDeleter {
    void operator()(QRinput* input) const { QRinput_free(input); }
};
struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};

QRecLevel encoder_level(QrEcLevel level) {
    switch (level) {
        case QrEcLevel::L:
            return QR_ECLEVEL_L;
        case QrEcLevel::M:
            return QR_ECLEVEL_M;
        case QrEcLevel::Q:
            return QR_ECLEVEL_Q;
        case QrEcLevel::H:
            return QR_ECLEVEL_H;
    }
    return QR_ECLEVEL_M;
}

// The system text for ERANGE speaks of a numeric result, which would mislead here, so the three
// expected errors get words about the QR input.
std::string encoder_message(int error) {
    switch (error) {
        case ERANGE:
            return "input data is too large for any QR version at this level";
        case EINVAL:
            return "invalid input";
        case ENOMEM:
            return "out of memory";
        default:
            return std::system_category().message(error);
    }
}

// Cairo calls this with one piece of the PNG after another, so each piece is appended. The closure
// must point to the vector handed to the write call.
cairo_status_t append_png_bytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> generate_qr_png(std::string_view text, QrEcLevel level) {
    // Cleared so that the value read after a failed encode comes from this call. If the library
    // fails without setting it, EINVAL is reported.
    errno = 0;
    std::unique_ptr<QRcode, QrCodeDeleter> code;
    if (text.empty()) {
        // Nothing to segment: an empty input still makes a valid version-1 code.
        std::unique_ptr<QRinput, QrInputDeleter> input(QRinput_new2(0, encoder_level(level)));
        // If the input object could not be made, the code stays null and the common check below
        // reports it.
        if (input) code.reset(QRcode_encodeInput(input.get()));
    } else if (text.find('\0') == std::string_view::npos) {
        // Version 0: the smallest that holds the text; the encoder splits it into the
        // shortest mix of numeric, alphanumeric and byte segments.
        const std::string zero_terminated(text);
        // The copy supplies the terminating NUL that a string_view need not have. The last
        // argument keeps the case of letters; with 0 the encoder would turn lowercase into
        // uppercase and change a link.
        code.reset(QRcode_encodeString(zero_terminated.c_str(), 0, encoder_level(level), QR_MODE_8, 1));
    } else {
        // The segmenting encoder reads up to the first NUL, so such a text goes whole as bytes.
        code.reset(QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                     0, encoder_level(level)));
    }
    if (!code) {
        return std::unexpected("Błąd generowania kodu QR dla '" + std::string(text) +
                               "': " + encoder_message(errno != 0 ? errno : EINVAL));
    }

    const int modules = code->width;
    // The quiet zone counts on both sides. A version-1 code of 21 modules gives (21 + 2 * 4) * 8 =
    // 232 pixels a side.
    const int side = (modules + 2 * kQuietZoneModules) * kModulePixels;
    // A8 is written by cairo as an 8-bit grey PNG, each byte the grey value.
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create(CAIRO_FORMAT_A8, side, side));
    // Cairo reports a failed creation through the status of the returned surface and not through a
    // null pointer.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return std::unexpected(std::string("Błąd kodowania obrazu QR do PNG: ") +
                               cairo_status_to_string(cairo_surface_status(surface.get())));
    // Direct pixel access needs a flush before it and mark_dirty after it, or cairo may work from
    // stale contents.
    cairo_surface_flush(surface.get());
    unsigned char* pixels = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    // Rows start stride bytes apart, which may be more than side because cairo aligns them. The
    // whole square is made light first, margins included, so the loop below has to draw just the
    // dark modules.
    for (int y = 0; y < side; ++y) std::memset(pixels + static_cast<std::ptrdiff_t>(y) * stride, 255, side);
    for (int my = 0; my < modules; ++my) {
        for (int mx = 0; mx < modules; ++mx) {
            // Bit 0 is the colour of the module, 1 for dark. The higher bits hold the encoder's
            // own marks and are masked off.
            if ((code->data[my * modules + mx] & 1) == 0) continue;
            // Module (0, 0) starts at pixel (32, 32), behind four margin modules of 8 pixels, and
            // module (1, 0) at (40, 32).
            const int left = (mx + kQuietZoneModules) * kModulePixels;
            const int top = (my + kQuietZoneModules) * kModulePixels;
            for (int y = top; y < top + kModulePixels; ++y)
                std::memset(pixels + static_cast<std::ptrdiff_t>(y) * stride + left, 0, kModulePixels);
        }
    }
    cairo_surface_mark_dirty(surface.get());

    std::vector<std::uint8_t> png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), append_png_bytes, &png);
    if (status != CAIRO_STATUS_SUCCESS)
        return std::unexpected(std::string("Błąd kodowania obrazu QR do PNG: ") + cairo_status_to_string(status));
    return png;
}

namespace {

// The offline link, and the certificate link when a certificate is given and it can be built.
// None when the offline link itself cannot be made.
std::optional<QrMode> offline_mode(const db::models::InvoiceWithDetails& details,
                                   const db::models::CompanyConfig& company, records::KsefEnvironment environment,
                                   const std::optional<OfflineCertificateData>& certificate) {
    const auto log = fakton::util::log::get(kLogTarget);
    const auto& invoice = details.invoice;

    // A stored document is the one the send will use byte for byte; only without one is it
    // written here, the way the send would write it.
    std::string xml;
    // A blank stored document counts as absent, so the digest is not taken over white space.
    if (details.xml_content && !util::text_util::is_blank(*details.xml_content)) {
        xml = *details.xml_content;
    } else {
        auto built = invoice_xml::build_invoice_xml(
            invoice, details.line_items, details.vat_summary, company,
            details.contractor_snapshot ? &*details.contractor_snapshot : nullptr, details.bank_accounts,
            details.advance_links, details.correction_links, details.additional_subjects, details.payment_adjustments);
        if (!built) {
            log->error("Invoice {}: failed to generate XML for OFFLINE QR: {}; PDF will have no QR", invoice.id,
                       built.error());
            return std::nullopt;
        }
        xml = std::move(*built);
    }

    // The digest covers the bytes exactly as held here. Any reformatting before the send would
    // give a digest other than the one in the link.
    const std::string hash =
        crypto::sha256_base64(std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()));
    auto link = ksef::build_qr_url(environment, company.nip, invoice.issue_date, hash);
    if (!link) {
        log->error("Invoice {}: failed to build OFFLINE QR URL: {}; PDF will have no QR", invoice.id, link.error());
        return std::nullopt;
    }
    QrMode mode{.kind = QrMode::Kind::Offline, .link = std::move(*link), .certificate_link = std::nullopt};
    // From here on the offline link is good by itself, so a missing certificate or a failed
    // certificate link returns the mode without the second link.
    if (!certificate) return mode;

    // The link carries the same digest in the URL-safe alphabet without padding.
    const std::string url_digest = crypto::to_url_safe(hash);
    auto certificate_link =
        ksef::build_certificate_qr_url(environment, "Nip", company.nip, company.nip, certificate->serial_number,
                                       url_digest, certificate->private_key_der);
    if (!certificate_link) {
        log->error("Invoice {}: failed to build CERTYFIKAT QR URL: {}; PDF will have only OFFLINE QR", invoice.id,
                   certificate_link.error());
        return mode;
    }
    mode.certificate_link = std::move(*certificate_link);
    return mode;
}

}  // namespace

util::Result<VerificationCodes> resolve_verification_codes(const db::models::InvoiceWithDetails& details,
                                                           const db::models::CompanyConfig& company,
                                                           records::KsefEnvironment environment,
                                                           const std::optional<OfflineCertificateData>& certificate) {
    const auto log = fakton::util::log::get(kLogTarget);
    const auto& invoice = details.invoice;
    VerificationCodes codes;

    if (invoice.qr_code_url && !util::text_util::is_blank(*invoice.qr_code_url)) {
        auto png = generate_qr_png(*invoice.qr_code_url, QrEcLevel::M);
        if (!png) return std::unexpected(png.error());
        // A missing number or code is logged but does not stop the document; the template data
        // leaves the matching text empty. With both missing the list reads "ksef_number,
        // verification_code".
        std::string missing;
        if (!invoice.ksef_number) missing = "ksef_number";
        if (!invoice.verification_code) missing += missing.empty() ? "verification_code" : ", verification_code";
        if (!missing.empty())
            log->error("Invoice {} has qr_code_url but missing {}; QR section will be incomplete", invoice.id, missing);
        codes.mode =
            QrMode{.kind = QrMode::Kind::Online, .link = *invoice.qr_code_url, .certificate_link = std::nullopt};
        codes.verification_png = std::move(*png);
        return codes;
    }

    if (invoice.ksef_status != records::KsefStatus::ready_to_send) return codes;
    auto mode = offline_mode(details, company, environment, certificate);
    if (!mode) return codes;

    auto png = generate_qr_png(mode->link, QrEcLevel::M);
    if (!png) {
        log->error("Invoice {}: failed to generate OFFLINE QR PNG: {}; PDF will have no QR", invoice.id, png.error());
        return codes;
    }
    // Stored before the certificate is tried, so a failed certificate image leaves the offline
    // code in place.
    codes.verification_png = std::move(*png);
    if (mode->certificate_link) {
        auto certificate_png = generate_qr_png(*mode->certificate_link, QrEcLevel::M);
        if (certificate_png) {
            codes.certificate_png = std::move(*certificate_png);
        } else {
            log->error("Invoice {}: failed to generate CERTYFIKAT QR PNG: {}; PDF will have only OFFLINE QR",
                       invoice.id, certificate_png.error());
            // The link goes together with its image. Left set, it would make has_certificate_qr
            // true in the template data with no picture to show.
            mode->certificate_link.reset();
        }
    }
    // Set last, because the certificate link may have just been reset. After the move the local
    // mode must not be read again.
    codes.mode = std::move(*mode);
    return codes;
}

}  // namespace fakton::invoice_pdf
