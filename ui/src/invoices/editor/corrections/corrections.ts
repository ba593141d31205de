// What ties an invoice to other documents: the before/after line pairs of a correction, the
// deduction lines of a settlement converted into its currency at NBP mid rates, and the texts
// of the pickers.

import { roundMoney } from "../../../shared/money";
import { pluralPl } from "../../../shared/texts";
import { blankLine, openingGrossText, rateText, storedLineValues, type LineValues } from "../formModel";

type Rec = Record<string, unknown>;

const text = (value: unknown) => (typeof value === "string" ? value : value == null ? "" : String(value));
const isRec = (value: unknown): value is Rec => typeof value === "object" && value !== null && !Array.isArray(value);

// ------------------------------------------------------------ corrections

export type CorrectableInvoice = {
  id: number;
  invoice_number: string;
  issue_date: string;
  ksef_number?: string | null;
  ksef_status: string;
  gross_total: number;
  currency_code: string;
};

export type RateCopy = { exchange_rate: string; exchange_rate_date: string; exchange_rate_table_no: string; vat_exchange_rate?: string };

export type CorrectionStart = {
  lines: LineValues[];
  // The gross price each gross-mode line shows, by line key.
  grossTexts: Record<string, string>;
  saleDate: string | undefined;
  rate: RateCopy | undefined;
  // What the before-state includes beyond the invoices as issued: a sentence for each invoice
  // that finalised corrections changed.
  notes: string[];
};

// A stored line as form values, without its deposit (a caller that keeps it adds it), priced
// as it was stored.
export function storedLine(stored: Rec, before: boolean): LineValues {
  return { ...storedLineValues(stored, before), deposit_per_unit: "" };
}

export const correctedSoFarNote = (invoiceNumber: string, corrections: readonly string[]) =>
  `Stan przed korektą faktury ${invoiceNumber} uwzględnia ${corrections.length === 1 ? "korektę" : "korekty"} ${corrections.join(", ")}.`;

// The lines, sale date and rate a correction starts from, given the details of the corrected
// invoices in the order they were selected and, at the same places, each invoice as its
// finalised corrections left it ("get_invoice_lines_as_corrected"): those lines where given, else
// the invoice's own. Lines that are themselves before-correction lines are not copied; every
// other line gives a before and an after copy: the before-line is the stored line, and the
// after-line starts as its copy, priced the same way.
export function correctionStart(details: readonly unknown[], asCorrected: readonly unknown[] = []): CorrectionStart {
  const lines: LineValues[] = [];
  const grossTexts: Record<string, string> = {};
  const notes: string[] = [];
  let saleDate: string | undefined;
  let rate: RateCopy | undefined;
  details.forEach((entry, i) => {
    if (!isRec(entry)) return;
    const invoice = isRec(entry.invoice) ? entry.invoice : {};
    if (i === 0) saleDate = text(invoice.sale_date) || text(invoice.issue_date) || undefined;
    const info = invoice.exchange_rate_info;
    if (rate === undefined && isRec(info)) {
      rate = { exchange_rate: rateText(info.rate), exchange_rate_date: text(info.date), exchange_rate_table_no: text(info.table_no) };
      const vatRate = rateText(invoice.vat_exchange_rate);
      if (vatRate !== "") rate.vat_exchange_rate = vatRate;
    }
    const source = correctedSource(entry, asCorrected[i]);
    if (source.note !== null) notes.push(source.note);
    for (const stored of source.lines)
      for (const line of [storedLine(stored, true), storedLine(stored, false)]) {
        lines.push(line);
        const grossText = openingGrossText(line, stored);
        if (grossText !== undefined) grossTexts[line.key] = grossText;
      }
  });
  return { lines, grossTexts, saleDate, rate, notes };
}

// The stored lines a correction of one invoice starts from, whichever way it is begun: the
// invoice as its finalised corrections left it where that state was given, else its own lines;
// never its before-correction lines. With the sentence saying which corrections that includes.
export function correctedSource(details: unknown, asCorrected: unknown): { lines: Rec[]; note: string | null } {
  const entry = isRec(details) ? details : {};
  const invoice = isRec(entry.invoice) ? entry.invoice : {};
  const corrected = isRec(asCorrected) ? asCorrected : null;
  const source = corrected && Array.isArray(corrected.line_items) ? corrected.line_items : entry.line_items;
  const applied = corrected && Array.isArray(corrected.corrections) ? corrected.corrections.map(text) : [];
  const note = applied.length > 0 ? correctedSoFarNote(text(invoice.invoice_number) || text(corrected?.invoice_number), applied) : null;
  const lines = (Array.isArray(source) ? source.filter(isRec) : []).filter((line) => line.is_before_correction !== true);
  return { lines, note };
}

export const noSelectionLines = (): LineValues[] => [blankLine()];

export const correctionSelectionText = (n: number) => `Wybrano ${n} ${pluralPl(n, "fakturę", "faktury", "faktur")} do korekty`;

export function extraRefsNote(numbers: readonly string[]): string {
  const count = numbers.length === 1 ? "jedną fakturę korygowaną" : `${numbers.length} faktury korygowane`;
  return `Ta korekta ma jeszcze ${count} spoza aplikacji (${numbers.join(", ")}); zapis zachowa je bez zmian.`;
}

export const droppedRefsWarning = (numbers: readonly string[]) =>
  `Zmiana kierunku usunęła z korekty faktury korygowane spoza aplikacji: ${numbers.join(", ")}.`;

export const correctableEmptyText = (direction: "issued" | "received") =>
  direction === "received"
    ? "Brak faktur tego kontrahenta pobranych z KSeF. Fakturę korygowaną możesz wpisać poniżej."
    : "Brak faktur w KSeF (status pending/accepted/synced) tego kontrahenta — korekta wymaga wysłanej i potwierdzonej faktury źródłowej.";

// "brak nr KSeF" marks an invoice KSeF accepted whose number is not known here.
export const lacksKsefNumber = (invoice: CorrectableInvoice) =>
  (invoice.ksef_status === "accepted" || invoice.ksef_status === "synced") && !invoice.ksef_number;

// ------------------------------------------------------------ settlement

export type VatSummaryEntry = { vat_rate: string; net_amount: number };

export type AdvanceInvoice = {
  id: number;
  invoice_number: string;
  issue_date: string;
  currency_code: string;
  gross_total: number;
  vat_summary?: VatSummaryEntry[] | null;
};

// NBP mid rates in PLN per unit, by currency.
export type Rates = Readonly<Record<string, number | undefined>>;

// An amount moved from one currency into another; none when a rate it needs is missing.
export function convertAmount(amount: number, from: string, to: string, rates: Rates): number | undefined {
  if (from === to) return amount;
  const rateOf = (code: string) => {
    const rate = rates[code];
    return typeof rate === "number" && Number.isFinite(rate) && rate > 0 ? rate : undefined;
  };
  if (from === "PLN") {
    const r = rateOf(to);
    return r === undefined ? undefined : roundMoney(amount / r);
  }
  const rFrom = rateOf(from);
  if (rFrom === undefined) return undefined;
  if (to === "PLN") return roundMoney(amount * rFrom);
  const rTo = rateOf(to);
  return rTo === undefined ? undefined : roundMoney((amount * rFrom) / rTo);
}

// The currencies whose rates the conversion needs, for the listed advance invoices.
export function neededRates(advances: readonly AdvanceInvoice[], currency: string): string[] {
  const needed = new Set<string>();
  for (const advance of advances) {
    if (advance.currency_code === currency) continue;
    if (advance.currency_code !== "PLN") needed.add(advance.currency_code);
    if (currency !== "PLN") needed.add(currency);
  }
  return [...needed];
}

export type Settlement = { lines: LineValues[]; selected: number[]; withoutSummary: number[] };

// The deduction lines of the selected advance invoices (in selection order), after the lines
// that are not deductions. An advance invoice without a VAT summary gives no line and leaves
// the selection.
export function settlementLines(
  lines: readonly LineValues[],
  selected: readonly number[],
  advances: readonly AdvanceInvoice[],
  currency: string,
  rates: Rates,
): Settlement {
  const deductions: LineValues[] = [];
  const kept: number[] = [];
  const withoutSummary: number[] = [];
  for (const id of selected) {
    const advance = advances.find((candidate) => candidate.id === id);
    if (!advance) continue;
    const summary = advance.vat_summary ?? [];
    if (summary.length === 0) {
      withoutSummary.push(id);
      continue;
    }
    kept.push(id);
    for (const entry of summary) {
      const converted = convertAmount(entry.net_amount, advance.currency_code, currency, rates);
      let name = `Rozliczenie zaliczki nr ${advance.invoice_number}`;
      if (advance.currency_code !== currency) name += converted === undefined ? ` (${advance.currency_code}, brak kursu!)` : ` (z ${advance.currency_code})`;
      const net = converted ?? entry.net_amount;
      deductions.push({
        ...blankLine(),
        name,
        unit: "szt.",
        quantity: "1",
        vat_rate: entry.vat_rate,
        unit_net_price: String(-net),
        calc_mode: "od_stu",
        advance_invoice_id: id,
      });
    }
  }
  return { lines: [...lines.filter((line) => line.advance_invoice_id === undefined), ...deductions], selected: kept, withoutSummary };
}

export const advanceSelectionText = (n: number) =>
  `Wybrano ${n} ${pluralPl(n, "zaliczkę", "zaliczki", "zaliczek")} — pozycje odliczenia zostaną dodane automatycznie`;

// ------------------------------------------------------------ payment adjustments

export const ADJUSTMENT_KINDS = {
  charge: { label: "Obciążenie", lower: "obciążenie", sign: "+", placeholder: "np. Kaucja za opakowania zwrotne: skrzynka" },
  deduction: { label: "Odliczenie", lower: "odliczenie", sign: "−", placeholder: "np. Zwrot opakowań zwrotnych: skrzynka" },
} as const;

export type Suggestion = { reason: string; amount: number };

// The highlight moved by the arrow keys, going round at both ends.
export function movedHighlight(current: number, count: number, key: "ArrowDown" | "ArrowUp"): number {
  if (count === 0) return 0;
  return key === "ArrowDown" ? (current + 1) % count : (current - 1 + count) % count;
}

// "Do zapłaty" or, for a negative amount, "Do rozliczenia (nadpłata)" with the amount unsigned.
export function amountDueLine(grosze: number): { label: string; amount: number } {
  return grosze < 0 ? { label: "Do rozliczenia (nadpłata)", amount: -grosze / 100 } : { label: "Do zapłaty", amount: grosze / 100 };
}
