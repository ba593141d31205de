// The texts of the shell's notices, built from event payloads and command answers. Pure: the
// event table and the banners decide when to show them.

import { pluralPl } from "../shared/texts";

export type ToastType = "success" | "error" | "warning" | "info";
export type Notice = { type: ToastType; text: string; id?: string; duration?: number };

// ------------------------------------------------------------ synchronisation results

type Counts = { new_invoices?: number; updated_invoices?: number; skipped_duplicates?: number };

// "Synchronizacja zakończona: 2 nowe faktury, 1 zaktualizowana"; the text for nothing new
// differs between the shortcut (a hyphen) and the dashboard (a dash).
export function syncResultText(result: Counts, nothingNew: "-" | "—", withSkipped = true): string {
  const parts: string[] = [];
  const counted = (n: number, one: string, few: string, many: string) => `${n} ${pluralPl(n, one, few, many)}`;
  const fresh = result.new_invoices ?? 0;
  if (fresh > 0) parts.push(counted(fresh, "nowa faktura", "nowe faktury", "nowych faktur"));
  const updated = result.updated_invoices ?? 0;
  if (updated > 0) parts.push(counted(updated, "zaktualizowana", "zaktualizowane", "zaktualizowanych"));
  const skipped = result.skipped_duplicates ?? 0;
  if (withSkipped && skipped > 0) parts.push(counted(skipped, "pominięta", "pominięte", "pominiętych"));
  if (parts.length === 0) return `Synchronizacja zakończona ${nothingNew} brak nowych faktur`;
  return `Synchronizacja zakończona: ${parts.join(", ")}`;
}

export function newInvoicesText(n: number): string {
  return `Zsynchronizowano ${n} ${pluralPl(n, "nową fakturę", "nowe faktury", "nowych faktur")}`;
}

export function backgroundSyncErrorNotice(message: string, requested: boolean): Notice {
  if (requested) return { type: "error", text: `Synchronizacja KSeF nie powiodła się: ${message || "nieznany błąd"}` };
  return {
    type: "warning",
    text: message
      ? `Synchronizacja KSeF w tle nie powiodła się: ${message}`
      : "Synchronizacja KSeF w tle nie powiodła się. Sprawdź połączenie sieciowe lub uwierzytelnienie w Ustawieniach.",
  };
}

// A run that stopped before reaching KSeF, shown only when the user asked for it.
export function abortedSyncNotice(aborted: string): Notice {
  return aborted.startsWith("Synchronizacja odłożona")
    ? { type: "warning", text: aborted }
    : { type: "error", text: `Synchronizacja KSeF nie powiodła się: ${aborted}` };
}

// ------------------------------------------------------------ invoices

export function statusChangedNotice(p: {
  invoice_id: number;
  new_status?: unknown;
  ksef_number?: unknown;
  ksef_send_error?: unknown;
}): Notice | null {
  if (p.new_status === "accepted")
    return {
      type: "success",
      id: `ksef-invoice-accepted-${p.invoice_id}`,
      duration: 3000,
      text: `Faktura zaakceptowana przez KSeF${typeof p.ksef_number === "string" && p.ksef_number ? `: ${p.ksef_number}` : ""}`,
    };
  if (p.new_status === "rejected")
    return {
      type: "error",
      id: `ksef-invoice-rejected-${p.invoice_id}`,
      text: `Faktura odrzucona przez KSeF: ${typeof p.ksef_send_error === "string" && p.ksef_send_error ? p.ksef_send_error : "nieznany powód"}`,
    };
  return null;
}

export function nbpRateMissingText(p: Record<string, unknown> | null): string {
  if (
    !p ||
    typeof p.invoice_id !== "number" ||
    typeof p.currency_code !== "string" ||
    typeof p.issue_date !== "string" ||
    typeof p.error !== "string"
  )
    return "Dokument walutowy zapisano bez kursu NBP, ale aplikacja nie odczytała szczegółów. Kurs uzupełni się przy następnym uruchomieniu albo ręcznie z poziomu faktury.";
  const which =
    typeof p.invoice_number === "string" && p.invoice_number !== ""
      ? `dla dokumentu ${p.invoice_number}`
      : `dla dokumentu ID ${p.invoice_id}`;
  return (
    `Nie udało się pobrać kursu NBP ${which} (${p.currency_code}, ${p.issue_date}). Kwota w PLN nie zostanie ` +
    "uwzględniona w podsumowaniu — kurs uzupełni się przy następnym uruchomieniu albo odśwież go ręcznie z poziomu faktury."
  );
}

// A draft handed over by the command line: an object with issue_date and a line_items list.
export function isDraftPayload(payload: unknown): payload is Record<string, unknown> {
  return (
    typeof payload === "object" &&
    payload !== null &&
    !Array.isArray(payload) &&
    "issue_date" in payload &&
    Array.isArray((payload as { line_items?: unknown }).line_items)
  );
}

// ------------------------------------------------------------ the send queue

type CompanyFields = { company_id?: unknown; company_name?: unknown };

export function companyPrefix(p: CompanyFields, activeCompanyId: number | undefined): string {
  if (typeof p.company_id !== "number") return "";
  if (typeof p.company_name !== "string" || p.company_name === "") return "";
  if (p.company_id === activeCompanyId) return "";
  return `${p.company_name}: `;
}

// Invoices KSeF still processes are neither sent nor failed: said apart, so nobody issues the
// sale again while the document is at KSeF.
export function queueProcessedText(sent: number, failed: number, processing = 0): Notice | null {
  const still = processing > 0 ? `; w trakcie przetwarzania w KSeF: ${processing}` : "";
  if (failed > 0)
    return { type: "warning", text: `Wysłano ${sent} faktur z kolejki, ${failed} nie udało się wysłać${still}` };
  if (processing > 0)
    return { type: "info", text: `Wysłano ${sent} faktur z kolejki${still}. Ich wynik pokażą statusy faktur.` };
  if (sent > 0) return { type: "success", text: `Automatycznie wysłano ${sent} faktur z kolejki` };
  return null;
}

export const QUEUE_PROCESSING_FAILED = "Nie udało się wysłać zakolejkowanych faktur. Spróbuj ponownie zsynchronizować.";

export function queueOverdueText(numbers: string[]): string {
  return `Przekroczono termin offline24 (art. 106nda) dla faktur: ${numbers.join(", ")}`;
}

export type ReturnedDocument = { invoice_id: number; invoice_number: string; reason: string };

export function returnedToDraftNotice(documents: ReturnedDocument[], prefix = ""): Notice | null {
  if (documents.length === 0) return null;
  const id = `ksef-queue-returned-to-draft-${documents.map((doc) => doc.invoice_id).join("-")}`;
  const n = documents.length;
  const text =
    n === 1
      ? `Faktura ${documents[0].invoice_number} wróciła do szkicu i nie zostanie wysłana. ${documents[0].reason}`
      : `${n} ${pluralPl(n, "faktura wróciła", "faktury wróciły", "faktur wróciło")} do szkicu i nie ` +
        `${pluralPl(n, "zostanie wysłana", "zostaną wysłane", "zostanie wysłanych")}: ` +
        `${documents.map((doc) => doc.invoice_number).join(", ")}. Przyczyna jest w szczegółach każdej z nich.`;
  return { type: "warning", id, duration: 15000, text: prefix + text };
}

export function queueBlockedNotice(reason: string): Notice {
  return {
    type: "warning",
    id: "ksef-send-queue-blocked",
    duration: 15000,
    text: `Dokumenty "Do wysłania" czekają na uzupełnienie danych firmy. ${reason}`,
  };
}

// ------------------------------------------------------------ recovery of interrupted sends

const RECOVERED_STATUS: Record<string, string> = {
  accepted: "przyjęta",
  pending: "w trakcie potwierdzania",
  rejected: "odrzucona",
  draft: "szkic",
  local: "lokalna",
  sending: "w trakcie wysyłania",
  unknown: "stan nieznany",
};

type Numbered = { invoice_number?: unknown; ksef_status?: unknown };
export type SendingRecovered = { resent?: Numbered[]; reverted?: Numbered[]; stuck?: Numbered[]; listing_failed?: boolean };

const listOf = (value: unknown): Numbered[] => (Array.isArray(value) ? (value as Numbered[]) : []);
const numberOf = (entry: Numbered) => String(entry.invoice_number ?? "");

export function sendingRecoveredNotice(p: SendingRecovered | null): Notice | null {
  if (!p || typeof p !== "object") return null;
  const resent = listOf(p.resent);
  const reverted = listOf(p.reverted);
  const stuck = listOf(p.stuck);
  const listingFailed = p.listing_failed === true;
  if (resent.length === 0 && reverted.length === 0 && stuck.length === 0 && !listingFailed) return null;
  const parts: string[] = [];
  if (resent.length > 0) {
    const entries = resent.map((entry) => {
      const status = String(entry.ksef_status ?? "unknown");
      return `${numberOf(entry)} (${RECOVERED_STATUS[status] ?? status})`;
    });
    parts.push(
      `${resent.length} ${pluralPl(resent.length, "faktura wysłana", "faktury wysłane", "faktur wysłanych")} ponownie: ${entries.join(", ")}`,
    );
  }
  const left = (n: number) => pluralPl(n, "faktura została", "faktury zostały", "faktur zostało");
  if (reverted.length > 0)
    parts.push(
      `${reverted.length} ${left(reverted.length)} bez wysyłki (szkic albo faktura lokalna): ` +
        `${reverted.map(numberOf).join(", ")}. Przyczyna jest w szczegółach każdej z nich`,
    );
  if (stuck.length > 0)
    parts.push(
      `${stuck.length} ${left(stuck.length)} w stanie wysyłania: ${stuck.map(numberOf).join(", ")}. ` +
        "Aplikacja spróbuje ponownie przy następnym odzyskiwaniu",
    );
  if (listingFailed)
    parts.push("Nie udało się sprawdzić, które dokumenty zostały w stanie wysyłania; sprawdź listę faktur");
  const warning = reverted.length > 0 || stuck.length > 0 || listingFailed;
  return {
    type: warning ? "warning" : "info",
    id: "ksef-sending-recovered",
    duration: 15000,
    text: `Po przerwanej wysyłce: ${parts.join(". ")}.`,
  };
}

// ------------------------------------------------------------ sessions, whitelist

export function authExpiredText(environment: unknown): string {
  const label = environment === "production" ? "produkcyjne" : environment === "demo" ? "demo" : "testowe";
  return `Sesja KSeF (${label}) wygasła - zaloguj się ponownie w Ustawieniach`;
}

export function whitelistNotListedText(n: number): string {
  return (
    `Biała lista VAT: ${n} ` +
    `${pluralPl(n, "faktura otrzymana ma", "faktury otrzymane mają", "faktur otrzymanych ma")} rachunek spoza białej listy.`
  );
}

export function whitelistErrorsText(n: number): string {
  return `Biała lista VAT: nie udało się sprawdzić ${n} ${n === 1 ? "rachunku" : "rachunków"}. Spróbuj ponownie w szczegółach faktury.`;
}

// ------------------------------------------------------------ recurring runs

export function scheduleTitle(name: string | null | undefined, id: number): string {
  const trimmed = (name ?? "").trim();
  return trimmed === "" ? `Harmonogram #${id}` : `Harmonogram "${trimmed}"`;
}

export function recurringWarningText(
  name: string | null | undefined,
  scheduleId: number,
  invoiceNumber: string | null | undefined,
  invoiceId: number,
  warning: string,
): string {
  return `${scheduleTitle(name, scheduleId)}, faktura ${invoiceNumber || invoiceId}: ${warning}`;
}

// "został 1 harmonogram", "zostały 2 harmonogramy", "zostało 5 harmonogramów".
export function schedulesLeftPhrase(n: number): string {
  return `${pluralPl(n, "został", "zostały", "zostało")} ${n} ${pluralPl(n, "harmonogram", "harmonogramy", "harmonogramów")}`;
}

export function recurringRunFailuresText(generated: number, failed: number): string {
  return `Faktury cykliczne: wygenerowano ${generated}, bez faktury ${schedulesLeftPhrase(failed)}.`;
}

export function recurringErrorText(message: string): string {
  return `Aplikacja nie sprawdziła zaległych faktur cyklicznych. ${message}`;
}

export const RECURRING_INVALID_ERROR =
  "Przebieg faktur cyklicznych nie powiódł się, ale aplikacja nie odczytała przyczyny. Sprawdź logi i zgłoś problem.";

// ------------------------------------------------------------ start-up notices

export function corruptPreferencesText(paths: string[]): string {
  const lead = "Plik ustawień był uszkodzony, więc aplikacja uruchomiła się z ustawieniami domyślnymi. ";
  return paths.length === 1 ? `${lead}Kopia pliku: ${paths[0]}.` : `${lead}Kopie pliku: ${paths.join(", ")}.`;
}

export function environmentWord(environment: string): string {
  return environment === "demo" ? "demo" : "testowe";
}

export function sessionInvoicesText(n: number): string {
  return `Od uruchomienia Fakton pobrała ${n} ${pluralPl(n, "nową fakturę", "nowe faktury", "nowych faktur")}`;
}
