// fakton-cli's definition of invoice_pdf::generate_invoice_pdf: it opens the renderer module
// on first use and calls it there. Linked into the program ahead of the library, so the
// library's own definition (and with it the drawing libraries) never enters fakton-cli.

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "db/models/bank_account.hpp"
#include "db/models/company.hpp"
#include "db/models/invoice_details.hpp"
#include "invoice_pdf/generator.hpp"
#include "pdf_module.hpp"
#include "util/log.hpp"

#include <spdlog/sinks/base_sink.h>

namespace fakton::invoice_pdf {

namespace {

using Generate = decltype(&fakton_pdf_generate);
using AttachLog = decltype(&fakton_pdf_attach_log);

// The module keeps loggers of its own; each of its lines goes to this program's logger of the
// same target, which applies the program's level and outputs.
class ForwardSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        util::log::get(std::string_view(msg.logger_name.data(), msg.logger_name.size()))
            ->log(msg.level, "{}", std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};

// The module beside the program, opened once per process; its failure is the user's sentence.
util::Result<Generate> load_generate() {
    static std::once_flag once;
    static util::Result<Generate> loaded = std::unexpected(std::string());
    std::call_once(once, [] {
        std::error_code ec;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        const std::filesystem::path module = (ec ? std::filesystem::path(".") : self.parent_path()) / "fakton-pdf.so";
        void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            loaded = std::unexpected("Nie udało się załadować modułu PDF " + module.string() + ": " +
                                     (why != nullptr ? why : "nieznany błąd"));
            return;
        }
        auto attach = reinterpret_cast<AttachLog>(::dlsym(handle, "fakton_pdf_attach_log"));
        auto generate = reinterpret_cast<Generate>(::dlsym(handle, "fakton_pdf_generate"));
        if (attach == nullptr || generate == nullptr) {
            loaded = std::unexpected("Moduł PDF " + module.string() + " nie pasuje do tej wersji programu");
            return;
        }
        const std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<ForwardSink>();
        attach(&sink);
        loaded = generate;
    });
    return loaded;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> generate_invoice_pdf(const db::models::InvoiceWithDetails& details,
                                                             const db::models::CompanyConfig& company,
                                                             const std::optional<db::models::BankAccount>& bank_account,
                                                             PdfLanguage language,
                                                             const std::optional<OfflineCertificateData>& certificate,
                                                             const std::optional<Personalisation>& personalisation,
                                                             bool payment_qr_wanted) {
    auto generate = load_generate();
    if (!generate) {
        util::log::get("fakton_cli::pdf")->error("{}", generate.error());
        return std::unexpected(generate.error());
    }
    util::Result<std::vector<std::uint8_t>> out = std::unexpected(std::string());
    (*generate)(&out, &details, &company, &bank_account, language, &certificate, &personalisation, payment_qr_wanted);
    return out;
}

}  // namespace fakton::invoice_pdf
