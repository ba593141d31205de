import { describe, expect, it, vi } from "vitest";
import {
  companyFormFromRecord,
  companyFormSignature,
  correctionPatternError,
  createCompanyPayload,
  downloadNamePreview,
  numberPreview,
  previewLine,
  requiredFieldsError,
  resetNote,
  updateCompanyPayload,
  withCorrectionNumbering,
  type CompanyRecord,
} from "./companies/companyForm";
import { authContextError, canSaveExtraText, canSaveIdwew, IDWEW_FORMAT_ERROR, unitFilterError } from "./companies/panelRules";
import {
  canStart,
  canStop,
  emergencyNote,
  hostStateDetail,
  hostStateLabel,
  rateLimitBadge,
  type DaemonCompany,
  type HostStateName,
} from "./ksef/backgroundRules";
import { certificateLine, readUpload, UploadRefusal } from "./ksef/ksefRules";
import { daysShown, KSEF_FLOOR, rewindConfirmText, targetDateText, targetFromCalendarDay, targetFromDays } from "./ksef/rewind";
import {
  assignedText,
  assignedWithFailuresText,
  cleanupDoneText,
  companiesWithNip,
  hasSharedNip,
  lastAssignmentSummary,
  previewText,
  routeOptions,
} from "./routing/routingTexts";
import { requestedTab } from "./tabs";

process.env.TZ = "Europe/Warsaw";

const MAY_2026 = new Date(2026, 4, 7, 12, 0);

describe("number preview and reset note", () => {
  it.each([
    ["FV/{N}", "7", "FV/7", "Numeracja ciągła (bez resetu)."],
    ["FV/{YYYY}/{MM}/{NNN}", "abc", "FV/2026/05/001", "Numeracja resetuje się co miesiąc."],
    ["FV/{YY}/{NN}", "0", "FV/26/01", "Numeracja resetuje się co rok."],
    ["{DD}.{MM}.{YYYY}-{N}", "", "07.05.2026-1", "Numeracja resetuje się co miesiąc."],
    ["R/{YYYY}/{NNN}", "1234", "R/2026/1234", "Numeracja resetuje się co rok."],
  ])("%s with %j previews %s", (pattern, sequence, number, note) => {
    expect(numberPreview(pattern, sequence, MAY_2026)).toBe(number);
    expect(resetNote(pattern)).toBe(note);
    expect(previewLine(pattern, sequence, MAY_2026)).toBe(`${number} — ${note}`);
  });
});

// The preview names the next invoice as its numbering pattern and today give it.
describe("the download name preview", () => {
  it.each([
    ["{NUMER}", "FV/{YYYY}/{MM}/{NNN}", "12", "FV-2026-05-012.pdf"],
    ["{KIERUNEK}-{NUMER}-{DATA}", "FS/{N}/{YY}", "3", "wystawiona-FS-3-26-2026-05-07.pdf"],
    ["{YYYY}{MM}{DD}_{KONTRAHENT}", "FV/{N}", "1", "20260507_Jan Kowalski.pdf"],
  ])("%s under the numbering %s (next %s) is %s", (pattern, numbering, sequence, name) => {
    expect(downloadNamePreview(pattern, numberPreview(numbering, sequence, MAY_2026), MAY_2026)).toBe(name);
  });
});

const record: CompanyRecord = {
  id: 3,
  company_name: "Firma",
  nip: "5260250274",
  regon: null,
  street: "Prosta",
  building_number: "1",
  postal_code: "00-001",
  city: "Warszawa",
  country_code: " pl ",
  address_line1: null,
  invoice_number_pattern: "FV/{YYYY}/{MM}/{NNN}",
  next_invoice_sequence: 12,
  correction_number_pattern: null,
  download_filename_pattern: "{KIERUNEK}-{NUMER}",
  accent_color: "teal",
};

describe("company payloads", () => {
  it("a German company with a free address sends the trimmed lines and nulls its empty address fields", () => {
    const form = {
      ...companyFormFromRecord(record),
      country_code: "DE",
      free_address: "true",
      street: "Hauptstraße",
      building_number: "",
      postal_code: "",
      city: "",
      address_line1: "  Hauptstraße 5, 10115 Berlin ",
      address_line2: "",
    };
    const payload = updateCompanyPayload(form);
    expect(payload).toMatchObject({
      country_code: "DE",
      street: "Hauptstraße",
      building_number: null,
      postal_code: null,
      city: null,
      address_line1: "Hauptstraße 5, 10115 Berlin",
      address_line2: "",
      regon: null,
      next_invoice_sequence: 12,
      disable_correction_numbering: true,
    });
    expect(requiredFieldsError(form)).toBeNull();
  });

  it("back in Poland the free lines are sent empty", () => {
    const form = { ...companyFormFromRecord(record), country_code: "PL", free_address: "true", address_line1: "Room 1" };
    expect(createCompanyPayload(form)).toMatchObject({ country_code: "PL", address_line1: "", address_line2: "" });
  });

  it("a new company sends its blanks as the create command takes them", () => {
    const payload = createCompanyPayload({ company_name: "A", nip: "1", accent_color: "", country_code: " " });
    expect(payload).toMatchObject({ street: "", city: "", building_number: "", krs: null, accent_color: null, country_code: null });
    expect(payload).toMatchObject({ download_filename_pattern: null, invoice_number_pattern: null });
    expect(payload).not.toHaveProperty("next_invoice_sequence");
  });

  it.each([
    ["abc", null],
    ["0", 0],
    ["15", 15],
  ])("the sequence text %j is sent as %j", (text, sent) => {
    expect(updateCompanyPayload({ ...companyFormFromRecord(record), next_invoice_sequence: text }).next_invoice_sequence).toBe(sent);
  });

  it("correction numbering on sends its pattern and a sequence of at least 1, blanks filled by default", () => {
    const on = withCorrectionNumbering(companyFormFromRecord(record), true);
    expect(on).toMatchObject({ correction_number_pattern: "FKOR/{YYYY}/{MM}/{NNN}", next_correction_sequence: "1" });
    expect(updateCompanyPayload({ ...on, next_correction_sequence: "-4" })).toMatchObject({
      correction_number_pattern: "FKOR/{YYYY}/{MM}/{NNN}",
      next_correction_sequence: 1,
    });
    expect(withCorrectionNumbering({ ...on, correction_number_pattern: "K/{N}" }, false).correction_number_pattern).toBe("K/{N}");
  });

  it.each([
    ["FKOR/{YYYY}", "Wzorzec korygujących musi zawierać symbol sekwencji ({N}, {NN} lub {NNN})"],
    [" FV/{YYYY}/{MM}/{NNN} ", "Wzorzec korygujących musi się różnić od wzorca faktur regularnych"],
    ["FKOR/{N}", null],
  ])("the correction pattern %j is refused with %j", (pattern, error) => {
    const form = { ...companyFormFromRecord(record), correction_numbering_enabled: "true", correction_number_pattern: pattern };
    expect(correctionPatternError(form)).toBe(error);
  });

  it.each([
    [{ company_name: "A", nip: "1", building_number: "1", postal_code: "", city: "W", country_code: "PL" }, "nr budynku"],
    [{ company_name: "A", nip: " ", country_code: "CN", free_address: "true", address_line1: "x" }, "linia adresu 1"],
    [{ company_name: "A", nip: "1", country_code: "CN", free_address: "true", address_line1: " " }, "linia adresu 1"],
  ])("required fields of %j", (form, named) => {
    expect(requiredFieldsError(form)).toContain(named);
  });

  it("a refetch with the same content keeps the form; a changed field reloads it", () => {
    const same = { ...record, payment_qr_on_pdf: true, invoice_extra_text: "inny tekst" };
    expect(companyFormSignature(same)).toBe(companyFormSignature(record));
    expect(companyFormSignature({ ...record, city: "Kraków" })).not.toBe(companyFormSignature(record));
  });
});

describe("IDWew fields", () => {
  const nip = "5260250274";
  it.each([
    ["1001234567-00001", IDWEW_FORMAT_ERROR, IDWEW_FORMAT_ERROR, "second and third digits 00"],
    ["1234567890-00001", null, "Identyfikator wewnętrzny jednostki musi zaczynać się od NIP firmy (5260250274).", "another NIP's unit"],
    [" 5260250274-00042 ", null, null, "the company's own unit"],
    ["5260250274-0042", IDWEW_FORMAT_ERROR, IDWEW_FORMAT_ERROR, "four digits after the hyphen"],
    ["", null, null, "empty clears"],
  ])("%j: unit filter %j, login context %j (%s)", (value, unitError, contextError) => {
    expect(unitFilterError(value)).toBe(unitError);
    expect(authContextError(value, nip)).toBe(contextError);
  });

  it("saving needs a valid, changed value and no running save", () => {
    expect(canSaveIdwew("", "", null, false)).toBe(false);
    expect(canSaveIdwew(" ", "5260250274-00001", null, false)).toBe(true);
    expect(canSaveIdwew("5260250274-00001", "", null, true)).toBe(false);
  });

  it("the extra text may hold 500 UTF-16 units, not 501", () => {
    expect(canSaveExtraText("a".repeat(500), "", false)).toBe(true);
    expect(canSaveExtraText("a".repeat(501), "", false)).toBe(false);
    // An emoji counts twice.
    expect(canSaveExtraText("a".repeat(499) + "😀", "", false)).toBe(false);
    expect(canSaveExtraText("same", "same", false)).toBe(false);
  });
});

describe("profile routing texts", () => {
  const companies = [
    { id: 1, company_name: "Sklep", nip: "5260250274", is_active: true },
    { id: 2, company_name: "Hurtownia", nip: " 5260250274 ", is_active: true },
    { id: 3, company_name: "Stara", nip: "1111111111", is_active: false },
  ];
  it.each([
    [1, 2, "Przypisano 1 fakturę. 2 dokumenty zostały w kolejce."],
    [2, 1, "Przypisano 2 faktury. 1 dokument został w kolejce."],
    [12, 5, "Przypisano 12 faktur. 5 dokumentów zostało w kolejce."],
  ])("%i stored with %i failures", (stored, failed, text) => {
    expect(assignedWithFailuresText(stored, failed)).toBe(text);
  });

  it("without failures", () => {
    expect(assignedText(5)).toBe("Przypisano 5 faktur do profilu");
    expect(assignedText(22)).toBe("Przypisano 22 faktury do profilu");
  });

  it("the last assignment's box sums its failures by kind", () => {
    expect(lastAssignmentSummary([{ kind: "retry" }, { kind: "needs_app_update" }])).toBe(
      "Przy ostatnim przypisaniu 2 dokumenty zostały w kolejce: 1 wymaga poprawki w aplikacji, 1 do ponowienia.",
    );
  });

  it("companies of a NIP: active ones only, and a route whose company left keeps its stored name", () => {
    expect(hasSharedNip(companies)).toBe(true);
    expect(hasSharedNip([companies[0]!, companies[2]!])).toBe(false);
    expect(companiesWithNip(companies, "1111111111")).toEqual([]);
    const route = { id: 9, nip: "1111111111", party_name: "X", company_id: 3, company_name: "Stara" };
    expect(routeOptions(companies, route)).toEqual([{ value: "3", label: "Stara" }]);
  });

  it("the duplicate preview and the cleanup's toast", () => {
    const none = { duplicate_sets: 0, resolved_sets: 0, unresolved_sets: 0, removable_duplicates: 0, unmapped_names: [] };
    expect(previewText(none)).toEqual(["Nie znaleziono duplikatów do posprzątania."]);
    const some = { duplicate_sets: 3, resolved_sets: 2, unresolved_sets: 1, removable_duplicates: 2, unmapped_names: [{ party_name: "Oddział", count: 4 }] };
    expect(previewText(some)).toEqual([
      "Zestawów duplikatów: 3 — do posprzątania: 2, do przypisania nazwy: 1",
      "Najpierw przypisz nazwy: Oddział (4)",
    ]);
    expect(cleanupDoneText({ removed_duplicates: 1, collapsed_sets: 1, unresolved_sets: 2 })).toBe(
      "Usunięto 1 duplikat w 1 zestawie; 2 pominięto (nieprzypisana nazwa)",
    );
  });
});

describe("sync rewind targets", () => {
  it("30 days back from 5 February stops at the floor and counts from there", () => {
    const now = new Date(2026, 1, 5, 10, 0);
    const target = targetFromDays(now, 30);
    expect(targetDateText(target)).toBe("2026-02-01T00:00:00Z");
    expect(daysShown(target, now)).toBe(5);
    expect(rewindConfirmText(target, now)).toBe(
      "Spowoduje to ponowne pobranie faktur z KSeF z okresu od 1 lutego 2026 (5 dni). Kontynuować?",
    );
  });

  it.each([
    [1, "(1 dzień)"],
    [7, "(7 dni)"],
  ])("%i days back counts from the moment of the choice: %s", (days, shown) => {
    const now = new Date(2026, 2, 10, 9, 30);
    const target = targetFromDays(now, days);
    expect(target).toEqual(new Date(2026, 2, 10 - days, 9, 30));
    expect(rewindConfirmText(target, now)).toContain(shown);
  });

  it("yesterday in the calendar, in the afternoon, shows 2 days", () => {
    const now = new Date(2026, 2, 10, 15, 0);
    const target = targetFromCalendarDay(new Date(2026, 2, 9));
    expect(targetDateText(target)).toBe("2026-03-08T23:00:00Z");
    expect(daysShown(target, now)).toBe(2);
  });

  it("1 February in the calendar is the floor, not 31 January in UTC", () => {
    expect(targetFromCalendarDay(new Date(2026, 1, 1))).toEqual(KSEF_FLOOR);
    expect(targetDateText(targetFromCalendarDay(new Date(2026, 1, 1)))).toBe("2026-02-01T00:00:00Z");
  });
});

describe("certificates", () => {
  it.each([
    [30, "warning", "Certyfikat wygasa za 30 dni"],
    [31, "ok", "Certyfikat ważny do 31.12.2026"],
    [0, "warning", "Certyfikat wygasł"],
    [-3, "warning", "Certyfikat wygasł"],
    [null, "ok", "Certyfikat ważny do 31.12.2026"],
  ])("%j days left: %s %j", (days, tone, text) => {
    expect(certificateLine({ has_certificate: true, days_until_expiry: days, valid_to: "2026-12-31" })).toEqual({ tone, text });
  });

  const file = (text: string) => new File([text], "plik");
  const CERT = "-----BEGIN CERTIFICATE-----\nMII...\n-----END CERTIFICATE-----\n";
  const KEY = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMII...\n";

  it.each([
    [null, KEY, "x", "Wszystkie pola są wymagane"],
    [CERT, KEY, "", "Wszystkie pola są wymagane"],
    ["not a pem", KEY, "x", "Plik certyfikatu nie wygląda na prawidłowy format. Upewnij się, że plik .crt zaczyna się od -----BEGIN CERTIFICATE-----"],
    [CERT, "binary", "x", "Plik klucza nie wygląda na prawidłowy format. Upewnij się, że plik .key zaczyna się od -----BEGIN ENCRYPTED PRIVATE KEY-----"],
  ])("upload of %j and %j refused with %j", async (certificate, key, password, refusal) => {
    const reading = readUpload({ certificate: certificate === null ? null : file(certificate), key: file(key), password });
    await expect(reading).rejects.toThrow(UploadRefusal);
    await expect(reading).rejects.toThrow(refusal);
  });

  it("a key file holding a certificate passes the marker test", async () => {
    await expect(readUpload({ certificate: file(CERT), key: file(CERT), password: "x" })).resolves.toEqual({
      certificatePem: CERT,
      privateKeyPem: CERT,
    });
  });
});

describe("background work states", () => {
  const states: [HostStateName, string, string, boolean, boolean][] = [
    ["starting", "Łączenie", "pending", false, true],
    ["running", "Działa", "ok", false, true],
    ["disconnected", "Rozłączony", "warning", false, true],
    ["stopping", "Zatrzymywanie", "pending", false, false],
    ["stopped", "Zatrzymany", "muted", true, false],
    ["unavailable", "Niedostępny", "warning", true, false],
    ["disabled", "Wyłączony", "muted", true, false],
  ];
  it.each(states)("%s: %s (%s), start %s, stop %s", (state, label, tone, start, stop) => {
    expect(hostStateLabel({ state })).toEqual({ label, tone });
    expect(canStart(state, null, false)).toBe(start);
    expect(canStop(state, false)).toBe(stop);
    // A running start or stop holds both buttons.
    expect(canStart(state, null, true)).toBe(false);
    expect(canStop(state, true)).toBe(false);
  });

  it("disabled with a reason cannot be started; without one it can, and the note asks for it", () => {
    expect(canStart("disabled", "FAKTON_NO_DAEMON=1", false)).toBe(false);
    expect(emergencyNote(false, "disabled", "FAKTON_NO_DAEMON=1")).toBe("Osobny proces jest wyłączony: FAKTON_NO_DAEMON=1.");
    expect(emergencyNote(false, "disabled", null)).toBe("Kliknij Uruchom, żeby uruchomić osobny proces już teraz.");
    expect(emergencyNote(true, "running", null)).toBe("Zmiana zadziała po ponownym uruchomieniu aplikacji.");
    expect(emergencyNote(true, "disabled", null)).toBeNull();
    expect(emergencyNote(false, "running", null)).toBeNull();
  });

  it("a process started from the command line is one the window does not stop", () => {
    const detail = hostStateDetail({ state: "running", pid: 42, version: "0.19.1", started_at: "nie data", hosted: false });
    expect(detail).toBe(
      "PID 42, wersja 0.19.1, od nie data; proces samodzielny (uruchomiony z CLI), aplikacja nie zatrzyma go przy wyjściu.",
    );
    expect(hostStateDetail({ state: "unavailable", reason: "brak pliku" })).toBe("Pracę w tle wykonuje aplikacja. Powód: brak pliku");
  });
});

describe("a company KSeF holds back", () => {
  const company: DaemonCompany = {
    id: 1,
    name: "Firma",
    nip: "5260250274",
    last_background_sync_at: null,
    background: true,
    rate_limited_for_secs: null,
  };
  it.each<[Partial<DaemonCompany>, string | null]>([
    [{}, null],
    [{ rate_limited_work: "wysyłka faktur" }, null],
    [{ rate_limited_for_secs: 90 }, "limit KSeF jeszcze 90 s"],
    [{ rate_limited_for_secs: 90, rate_limited_work: null }, "limit KSeF jeszcze 90 s"],
    [{ rate_limited_for_secs: 0, rate_limited_work: "wysyłka faktur" }, "limit KSeF jeszcze 0 s (wysyłka faktur)"],
    [{ rate_limited_for_secs: 3600, rate_limited_work: "cała praca z KSeF" }, "limit KSeF jeszcze 3600 s (cała praca z KSeF)"],
  ])("%j: %s", (fields, badge) => {
    expect(rateLimitBadge({ ...company, ...fields })).toBe(badge);
  });
});

describe("the settings screen's initial tab", () => {
  it("takes a known tab and refuses another with the list of tabs", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(requestedTab("ksef")).toBe("ksef");
    expect(requestedTab("mail")).toBeNull();
    expect(warn).toHaveBeenCalledWith(
      'SettingsPage: invalid initialTab "mail"; expected one of: companies, invoices, ksef, email, appearance, attachments, integrations, cli, export, privacy',
    );
    warn.mockRestore();
  });
});
