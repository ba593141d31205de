// The KSeF controls' texts: the gate in place of a button, the live progress label, the
// toasts of a send's answer, the past issue date and the missing-UPO explanation.

import { errorCode, formatError } from "../../shared/ipc";

export type SendProgress = { invoice_id: number; step?: string | null; attempt?: number | null };

export const SENDING = "Wysyłanie...";

const STEP_LABELS: Record<string, string> = {
  waiting_for_lease: "Oczekiwanie na zakończenie innej operacji KSeF tej firmy...",
  opening_session: "Otwieranie sesji KSeF...",
  sending_xml: "Wysyłanie faktury...",
  closing_session: "Zamykanie sesji...",
  fetching_upo: "Pobieranie UPO...",
};

export function progressLabel(progress: SendProgress | null): string {
  if (!progress || !progress.step) return SENDING;
  if (progress.step === "polling_status") {
    if (progress.attempt === null || progress.attempt === undefined) {
      console.warn("ksef:send-progress: polling_status bez numeru próby");
      return "Oczekiwanie na akceptację KSeF...";
    }
    return `Oczekiwanie na akceptację (próba ${progress.attempt})...`;
  }
  const label = STEP_LABELS[progress.step];
  if (label) return label;
  console.warn(`ksef:send-progress: nieznany krok "${progress.step}"`);
  return SENDING;
}

// The stored progress after an event: another invoice's event changes nothing.
export function nextProgress(current: SendProgress | null, payload: unknown, invoiceId: number): SendProgress | null {
  if (typeof payload !== "object" || payload === null) return current;
  const event = payload as SendProgress;
  return event.invoice_id === invoiceId ? event : current;
}

export type SendResult = {
  ksef_status: string;
  ksef_number?: string | null;
  ksef_reference_number?: string | null;
  error?: string | null;
  upo_warning?: string | null;
};

export type Toast = {
  type: "success" | "error" | "warning";
  message: string;
  id?: string;
  duration?: number;
};

export function sendResultToasts(result: SendResult, invoiceId: number): Toast[] {
  switch (result.ksef_status) {
    case "accepted": {
      const toasts: Toast[] = [
        {
          type: "success",
          message: `Faktura zaakceptowana przez KSeF: ${result.ksef_number ?? ""}`,
          id: `ksef-invoice-accepted-${invoiceId}`,
          duration: 3000,
        },
      ];
      if (result.upo_warning) toasts.push({ type: "warning", message: result.upo_warning });
      return toasts;
    }
    case "rejected":
      if (!result.error) console.warn(`Faktura ${invoiceId} odrzucona bez podanego powodu`);
      return [
        {
          type: "error",
          message: `Faktura odrzucona przez KSeF: ${result.error || "nieznany powód odrzucenia"}`,
          id: `ksef-invoice-rejected-${invoiceId}`,
        },
      ];
    case "pending":
      return [{ type: "success", message: "Faktura wysłana - oczekuje na potwierdzenie KSeF" }];
    default:
      console.warn(`Nieoczekiwany status KSeF po wysyłce faktury ${invoiceId}:`, result.ksef_status);
      return [{ type: "warning", message: `Nieoczekiwany status KSeF: ${result.ksef_status}` }];
  }
}

// The code of a send that found another process working on the company's KSeF: nothing went
// out and trying again later is the remedy, so the user is warned rather than shown an error.
export const KSEF_BUSY = "KSEF_BUSY";

export function sendFailureToast(cause: unknown): Toast {
  const text = formatError(cause);
  if (errorCode(cause) === KSEF_BUSY) return { type: "warning", message: text };
  return { type: "error", message: `Błąd wysyłki do KSeF: ${text}` };
}

// Whole days from the issue date's local midnight to today's.
export function daysSince(issueDate: string, today: string): number {
  const [y1, m1, d1] = issueDate.split("-").map(Number);
  const [y2, m2, d2] = today.split("-").map(Number);
  const from = new Date(y1, m1 - 1, d1).getTime();
  const to = new Date(y2, m2 - 1, d2).getTime();
  // Local midnights are whole days apart give or take a changed clock hour.
  return Math.round((to - from) / 86_400_000);
}

export function ageText(days: number): string {
  return days === 1 ? " (1 dzień temu)" : ` (${days} dni temu)`;
}

export function pastDateText(issueDate: string, today: string, shownDate: string): string {
  return `Data wystawienia faktury to ${shownDate}${ageText(daysSince(issueDate, today))}. KSeF może odrzucić fakturę z przeszłą datą wystawienia.`;
}

export const isPastDate = (issueDate: string, today: string) => issueDate < today;

export function missingUpoText(hasVerificationCode: boolean): string {
  return (
    'Fakton pobiera UPO (Urzędowe Poświadczenie Odbioru) zaraz po wysłaniu faktury. Jeśli wtedy się nie udało albo fakturę wysłano stroną Ministerstwa Finansów lub innym programem, przycisk "Pobierz UPO" odszuka w KSeF sesję wysyłki i pobierze z niej UPO.' +
    (hasVerificationCode
      ? " Kod weryfikacyjny i link do sprawdzenia faktury w KSeF są policzone z treści faktury i działają tak samo jak z UPO."
      : " Dla tej faktury brak też treści XML, więc nie ma kodu weryfikacyjnego ani linku do sprawdzenia w KSeF.")
  );
}

export type GateState = "no-connection" | "checking" | "ready" | "configure";

export function gateState(certificate: { isError: boolean; isPending: boolean; hasCertificate: boolean }, hasToken: boolean): GateState {
  if (certificate.isError) return "no-connection";
  if (certificate.isPending) return "checking";
  if (certificate.hasCertificate || hasToken) return "ready";
  return "configure";
}

// Finalising is blocked only when the offline status says there is no certificate.
export const offlineCertificatePresent = (query: { isError: boolean; hasCertificate: boolean | undefined }) =>
  query.isError || query.hasCertificate === true;

export const FINALIZE_NEEDS_OFFLINE = "Finalizacja wymaga certyfikatu offline (typ 2). Wgraj go w Ustawieniach.";
export const VERIFY_LINK_FAILED = "Nie udało się otworzyć linku weryfikacji KSeF";
