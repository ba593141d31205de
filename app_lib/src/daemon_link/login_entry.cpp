/*
 * Builds the user's sentence for a refused login start and maps the login-start status to its JSON
 * keys. The sentence grows from one fixed opening, to which the refusal's kind adds a cause and
 * matching advice, with the detail set in where that kind uses it.
 */
#include "daemon_link/login_entry.hpp"

namespace fakton::daemon_link {

std::string Refusal::message() const {
    std::string text = "Nie mogę włączyć startu po zalogowaniu: ";
    // There is no default branch: a kind added to the enum without a case here would yield the
    // opening alone, ending in a colon.
    switch (kind) {
        case Kind::TemporaryLocation: {
            // macOS mounts disk images under /Volumes/, so a detail such as
            // /Volumes/Fakton/Fakton.app selects the disk image wording and another path the
            // temporary copy wording.
            const bool disk_image = detail.starts_with("/Volumes/");
            text += "Fakton leży ";
            text += disk_image ? "na obrazie dysku"
                               : "w tymczasowej kopii, którą macOS uruchomił zamiast oryginału (np. z Pobranych)";
            text += " (" + detail +
                    "). Przenieś ją do folderu Programy, otwórz stamtąd, zainstaluj CLI w Ustawieniach i spróbuj "
                    "ponownie";
            break;
        }
        case Kind::DanglingCli:
            text += "zainstalowane CLI wskazuje plik, którego już nie ma (" + detail +
                    "). Otwórz Fakton i zainstaluj CLI ponownie w Ustawieniach";
            break;
        // The one kind whose detail is not used, so it may be empty.
        case Kind::CliMissing:
            text += "CLI nie jest zainstalowane. Zainstaluj je w Ustawieniach aplikacji";
            break;
        case Kind::NoUserSystemd:
            text += "ten system nie ma usług użytkownika systemd (" + detail +
                    "). Uruchamiaj demona sam: fakton-cli daemon start";
            break;
        case Kind::CliPathUnavailable:
            text += "nie można ustalić, gdzie leży CLI: " + detail + ". Zainstaluj CLI w Ustawieniach aplikacji";
            break;
        case Kind::CliInstallFailed:
            text += "nie udało się zainstalować CLI: " + detail +
                    ". Sprawdź uprawnienia i wolne miejsce, potem zainstaluj CLI w Ustawieniach aplikacji";
            break;
    }
    return text;
}

const records::RecordSpec<LoginStartStatus>& LoginStartStatus::json_spec() {
    using records::field;
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const auto spec = records::record_spec<LoginStartStatus>(
        "LoginStartStatus", field("installed", &LoginStartStatus::installed),
        field("location", &LoginStartStatus::location), field("cli_path", &LoginStartStatus::cli_path),
        field("expected_cli_path", &LoginStartStatus::expected_cli_path),
        field("path_matches", &LoginStartStatus::path_matches));
    return spec;
}

}  // namespace fakton::daemon_link
