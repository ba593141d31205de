// White-list states of payee accounts, the bulk check's summary, the pre-payment decisions and
// the payment file's outcome: the texts and choices shared by the list and the detail screen.

import { formatError } from "../../../shared/ipc";

export type AccountStateName = "unchecked" | "listed" | "not_listed" | "failed" | "not_applicable";

export type AccountState = {
  nrb: string;
  state: AccountStateName | string;
  check_date?: string | null;
  error_kind?: string | null;
  error?: string | null;
  request_id?: string | null;
};

export type FlaggedTransfer = {
  invoice_id: number;
  invoice_number: string;
  seller_name: string | null;
  amount: number;
  account: AccountState;
  mpp_possible: boolean;
};

export type PreflightResult = { flagged: FlaggedTransfer[]; rate_limited: boolean };

export type Decision = "remove" | "split_payment" | "pay_anyway";

export type BulkCheckResult = {
  listed: number;
  not_listed: number;
  failed: number;
  not_applicable: number;
  skipped_invoices: number;
  rate_limited: boolean;
};

export type PaymentFileFormat = "elixir" | "elixir-mpp" | "sepa";

export const PAYMENT_FILE_FORMATS: readonly { format: PaymentFileFormat; label: string }[] = [
  { format: "elixir", label: "Zwykły (Elixir-0)" },
  { format: "elixir-mpp", label: "Split payment (MPP)" },
  { format: "sepa", label: "SEPA (EUR)" },
];

export type PaymentFileResult = {
  transfers_count: number;
  paid_despite_not_listed: { invoice_number: string }[];
  skipped: { invoice_number: string; reason: string }[];
};

export type Toast = { type: "success" | "error" | "warning" | "info"; text: string };

// "YYYY-MM-DD" as DD.MM.YYYY; anything else as it came.
export function displayDate(date: string | null | undefined): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date ?? "");
  return match ? `${match[3]}.${match[2]}.${match[1]}` : (date ?? "");
}

export function accountStateText(account: Pick<AccountState, "state" | "check_date">): string {
  switch (account.state) {
    case "unchecked":
      return "Sprawdź na białej liście VAT";
    case "listed":
      return `Na białej liście VAT, stan na ${displayDate(account.check_date)}`;
    case "not_listed":
      return `Brak na białej liście VAT, stan na ${displayDate(account.check_date)}`;
    case "failed":
      return "Nie udało się sprawdzić na białej liście VAT";
    default:
      return "Nie dotyczy";
  }
}

export function accountFailureText(account: Pick<AccountState, "error_kind" | "error">): string {
  if (account.error_kind === "rate_limited") return "Dzienny limit zapytań do MF wyczerpany. Kolejne sprawdzenie po północy.";
  return account.error ? account.error : "Serwis MF nie odpowiedział.";
}

export function bulkCheckSummary(result: BulkCheckResult): Toast {
  const parts = [
    ["na liście", result.listed],
    ["spoza listy", result.not_listed],
    ["nie udało się sprawdzić", result.failed],
    ["nie dotyczy", result.not_applicable],
  ]
    .filter(([, count]) => (count as number) > 0)
    .map(([label, count]) => `${label}: ${count}`);
  let text: string;
  if (parts.length === 0) {
    text = "Biała lista VAT: zaznaczone faktury nie mają polskiego rachunku ani poprawnego NIP-u sprzedawcy do sprawdzenia.";
  } else {
    text = `Biała lista VAT, rachunki — ${parts.join(", ")}.`;
    if (result.skipped_invoices > 0)
      text += ` Pominięte faktury bez polskiego rachunku lub poprawnego NIP-u sprzedawcy: ${result.skipped_invoices}.`;
    if (result.rate_limited) text += " Dzienny limit zapytań do MF wyczerpany, kolejne sprawdzenie po północy.";
  }
  const total = result.listed + result.not_listed + result.failed + result.not_applicable;
  const type = result.not_listed > 0 || result.failed > 0 ? "warning" : total === 0 ? "info" : "success";
  return { type, text };
}

export const initialDecision = (transfer: FlaggedTransfer): Decision =>
  transfer.account.state === "not_listed" ? "remove" : "pay_anyway";

export const mppOptionLabel = (possible: boolean) =>
  possible ? "Zapłać w MPP" : "Zapłać w MPP (brak VAT lub NIP-u dostawcy)";

// The ids left for the file and the decisions sent with them (the removed ones leave both).
export function applyDecisions(
  ids: number[],
  choices: { invoice_id: number; decision: Decision }[],
): { ids: number[]; decisions: { invoice_id: number; decision: "split_payment" | "pay_anyway" }[] } {
  const removed = new Set(choices.filter((choice) => choice.decision === "remove").map((choice) => choice.invoice_id));
  return {
    ids: ids.filter((id) => !removed.has(id)),
    decisions: choices
      .filter((choice) => choice.decision !== "remove")
      .map((choice) => ({ invoice_id: choice.invoice_id, decision: choice.decision as "split_payment" | "pay_anyway" })),
  };
}

// The part after the last dot, lower-cased; "txt" without one.
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 || dot === name.length - 1 ? "txt" : name.slice(dot + 1).toLowerCase();
}

export function paymentFileToasts(result: PaymentFileResult): Toast[] {
  const n = result.transfers_count;
  const toasts: Toast[] = [
    n === 0
      ? { type: "warning", text: "Nie wygenerowano żadnego przelewu — żadna faktura się nie kwalifikuje." }
      : { type: "success", text: `Zapisano plik z ${n} ${n === 1 ? "przelewem" : "przelewami"}.` },
  ];
  const despite = result.paid_despite_not_listed ?? [];
  if (despite.length > 0)
    toasts.push({
      type: "warning",
      text:
        `W pliku są przelewy na rachunek spoza białej listy VAT: ${despite.map((item) => item.invoice_number).join(", ")}. ` +
        "Jeśli transakcja przekracza 15 000 zł brutto, w ciągu 7 dni od zlecenia przelewu w banku możesz złożyć zawiadomienie ZAW-NR do naczelnika swojego urzędu skarbowego.",
    });
  const skipped = result.skipped ?? [];
  if (skipped.length > 0)
    toasts.push({
      type: "warning",
      text: `Pominięto ${skipped.length} faktur — ${skipped.map((item) => `${item.invoice_number}: ${item.reason}`).join("; ")}`,
    });
  return toasts;
}

// The bulk bar's button: its label, and the number of received rows when only some are.
export function paymentMenuLabel(flowRunning: boolean, checkRunning: boolean): string {
  if (flowRunning) return "Generowanie...";
  if (checkRunning) return "Sprawdzanie...";
  return "Plik płatności";
}

// ------------------------------------------------------------ the flows

export type PaymentFlowDeps = {
  preflight: (ids: number[]) => Promise<PreflightResult>;
  // Resolves with a decision for every flagged invoice, or null when the user cancelled.
  askDecisions: (flagged: FlaggedTransfer[], rateLimited: boolean) => Promise<{ invoice_id: number; decision: Decision }[] | null>;
  defaultName: (format: PaymentFileFormat) => Promise<string>;
  pickPath: (name: string, extension: string) => Promise<string | null>;
  exportFile: (
    ids: number[],
    format: PaymentFileFormat,
    path: string,
    decisions: { invoice_id: number; decision: "split_payment" | "pay_anyway" }[],
  ) => Promise<PaymentFileResult>;
  refreshWhitelist: () => Promise<unknown>;
  toast: (toast: Toast) => void;
  setRunning: (running: boolean) => void;
};

export async function runPaymentFile(ids: number[], format: PaymentFileFormat, deps: PaymentFlowDeps): Promise<void> {
  if (ids.length === 0) return;
  let remaining = ids;
  let decisions: { invoice_id: number; decision: "split_payment" | "pay_anyway" }[] = [];
  if (format === "elixir") {
    deps.setRunning(true);
    let preflight: PreflightResult | null = null;
    try {
      preflight = await deps.preflight(ids);
    } catch (error) {
      console.error("Payment preflight failed:", error);
      deps.toast({ type: "warning", text: `Nie udało się sprawdzić rachunków na białej liście VAT: ${formatError(error)}` });
    }
    try {
      await deps.refreshWhitelist();
    } finally {
      deps.setRunning(false);
    }
    if (preflight && preflight.flagged.length > 0) {
      const choices = await deps.askDecisions(preflight.flagged, preflight.rate_limited);
      if (choices === null) return;
      ({ ids: remaining, decisions } = applyDecisions(ids, choices));
      if (remaining.length === 0) {
        deps.toast({ type: "info", text: "Nie wygenerowano pliku — wszystkie faktury usunięto." });
        return;
      }
    }
  }
  let name: string;
  try {
    name = await deps.defaultName(format);
  } catch (error) {
    console.error("Failed to get payment file name:", error);
    deps.toast({ type: "error", text: `Nie udało się ustalić nazwy pliku: ${formatError(error)}` });
    return;
  }
  let path: string | null;
  try {
    path = await deps.pickPath(name, fileExtension(name));
  } catch (error) {
    deps.toast({ type: "error", text: `Nie udało się otworzyć okna zapisu: ${formatError(error)}` });
    return;
  }
  if (!path) return;
  deps.setRunning(true);
  try {
    const result = await deps.exportFile(remaining, format, path, format === "elixir" ? decisions : []);
    for (const toast of paymentFileToasts(result)) deps.toast(toast);
  } catch (error) {
    console.error("Payment file export failed:", error);
    deps.toast({ type: "error", text: `Błąd generowania pliku płatności: ${formatError(error)}` });
  } finally {
    deps.setRunning(false);
  }
}

export type BulkCheckDeps = {
  check: (ids: number[]) => Promise<BulkCheckResult>;
  refreshWhitelist: () => Promise<unknown>;
  toast: (toast: Toast) => void;
  setRunning: (running: boolean) => void;
};

export async function runBulkCheck(ids: number[], deps: BulkCheckDeps): Promise<void> {
  deps.setRunning(true);
  try {
    deps.toast(bulkCheckSummary(await deps.check(ids)));
  } catch (error) {
    console.error("Bulk whitelist check failed:", error);
    deps.toast({ type: "error", text: `Nie udało się sprawdzić na białej liście VAT: ${formatError(error)}` });
  } finally {
    try {
      await deps.refreshWhitelist();
    } finally {
      deps.setRunning(false);
    }
  }
}

// The manual check of one account (detail screen): a returned error with a state other than
// "failed" is a warning; a failed call an error; the invoice's white list is refreshed always.
export type AccountCheckDeps = {
  check: () => Promise<{ account: AccountState; error?: string | null }>;
  refresh: () => Promise<unknown>;
  toast: (toast: Toast) => void;
};

export async function runAccountCheck(deps: AccountCheckDeps): Promise<void> {
  try {
    const answer = await deps.check();
    if (answer.error && answer.account?.state !== "failed") deps.toast({ type: "warning", text: `Biała lista VAT: ${answer.error}` });
  } catch (error) {
    console.error("Whitelist manual check failed:", error);
    deps.toast({ type: "error", text: `Biała lista VAT: ${formatError(error)}` });
  } finally {
    await deps.refresh();
  }
}
