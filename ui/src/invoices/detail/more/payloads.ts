// The create payloads the detail screen hands to the editor (a copy, a correction), the
// template made from an invoice and the parameters of a recurring schedule made from it.

import { correctedSource } from "../../editor/corrections/corrections";
import { positionText } from "../../editor/couplings";
import { matchAccount, type LiveAccount } from "../../editor/formModel";
import type { BankSnapshot, DetailData, DetailLine, Party, Subject } from "./model";

export const MAX_ACCOUNTS = 2;

export const tooManyAccountsText = (n: number) =>
  `Oryginalna faktura ma ${n} rachunków, a formularz obsługuje ${MAX_ACCOUNTS}. Pozostawiono pierwsze ${MAX_ACCOUNTS}.`;

// The first two snapshots as the editor's rows, and the warning when there were more.
export function keptAccounts(snapshots: BankSnapshot[]): { accounts: Record<string, unknown>[]; warning: string | null } {
  const accounts = snapshots.slice(0, MAX_ACCOUNTS).map((snapshot) => ({
    bank_account_id: null,
    kind: snapshot.kind ?? null,
    account_name: snapshot.account_name ?? null,
    account_number: snapshot.account_number ?? null,
    iban: snapshot.iban ?? null,
    swift: snapshot.swift ?? null,
    bank_name: snapshot.bank_name ?? null,
    opis_rachunku: snapshot.opis_rachunku ?? null,
    currency_code: snapshot.currency_code ?? null,
    identifier: snapshot.identifier ?? null,
  }));
  return { accounts, warning: snapshots.length > MAX_ACCOUNTS ? tooManyAccountsText(snapshots.length) : null };
}

export function subjectsPayload(subjects: Subject[]) {
  return subjects.map((subject) => ({
    contractor_id: subject.contractor_id ?? null,
    name: subject.name,
    short_name: subject.short_name ?? null,
    nip: subject.nip ?? null,
    tax_id_type: subject.tax_id_type ?? null,
    tax_id_value: subject.tax_id_value ?? null,
    country_code: subject.country_code ?? null,
    street: subject.street ?? null,
    building_number: subject.building_number ?? null,
    apartment_number: subject.apartment_number ?? null,
    postal_code: subject.postal_code ?? null,
    city: subject.city ?? null,
    address_line1: subject.address_line1 ?? null,
    address_line2: subject.address_line2 ?? null,
    rola: subject.rola ?? null,
    rola_inna: subject.rola_inna ?? null,
    opis_roli: subject.opis_roli ?? null,
    udzial: subject.udzial ?? null,
    nr_klienta: subject.nr_klienta ?? null,
  }));
}

function contractorFields(details: DetailData) {
  const source: Partial<Party> | null = details.contractor_snapshot ?? details.contractor ?? null;
  return {
    contractor_id: source ? (details.invoice.contractor_id ?? null) : null,
    contractor_name: source?.name ?? null,
    contractor_short_name: source?.short_name ?? null,
    contractor_nip: source?.nip ?? null,
    contractor_tax_id_type: source?.tax_id_type ?? null,
    contractor_tax_id_value: source?.tax_id_value ?? null,
    contractor_street: source?.street ?? null,
    contractor_building_number: source?.building_number ?? null,
    contractor_apartment_number: source?.apartment_number ?? null,
    contractor_postal_code: source?.postal_code ?? null,
    contractor_city: source?.city ?? null,
    contractor_country_code: source?.country_code ?? null,
    contractor_is_jst: source?.is_jst ?? false,
    contractor_is_gv: source?.is_gv ?? false,
    contractor_address_line1: source?.address_line1 ?? null,
    contractor_address_line2: source?.address_line2 ?? null,
    save_contractor: false,
  };
}

function flags(details: DetailData) {
  const invoice = details.invoice;
  return {
    // A new document is not paid because the one it comes from was.
    is_paid: false,
    is_split_payment: invoice.is_split_payment ?? false,
    use_iban: invoice.use_iban ?? false,
    is_cash_accounting: invoice.is_cash_accounting ?? false,
    is_self_billing: invoice.is_self_billing ?? false,
    is_reverse_charge: invoice.is_reverse_charge ?? false,
    issue_place: invoice.issue_place ?? null,
    margin_procedure_type: invoice.margin_procedure_type ?? null,
  };
}

export function copiedLine(line: DetailLine) {
  return {
    name: line.name,
    pkwiu: line.pkwiu ?? null,
    gtu_code: line.gtu_code ?? null,
    unit: line.unit ?? null,
    quantity: line.quantity,
    unit_net_price: line.unit_net_price,
    vat_rate: line.vat_rate,
    discount_percent: line.discount_percent ?? null,
    cn_code: line.cn_code ?? null,
    description: line.description ?? null,
    vat_exemption_reason_type: line.vat_exemption_reason_type ?? null,
    vat_exemption_reason: line.vat_exemption_reason ?? null,
    deposit_per_unit: line.deposit_per_unit ?? null,
    calc_mode: line.calc_mode ?? null,
  };
}

export const tidyReason = (reason: string) => reason.replace(/\s+/g, " ").trim();

export type Payload = { payload: Record<string, unknown>; warning: string | null };

export function copyPayload(details: DetailData, today: string): Payload {
  const invoice = details.invoice;
  const { accounts, warning } = keptAccounts(details.bank_accounts);
  return {
    warning,
    payload: {
      direction: invoice.direction,
      invoice_type: invoice.invoice_type,
      invoice_number: null,
      issue_date: today,
      sale_date: today,
      due_date: null,
      ...contractorFields(details),
      currency_code: invoice.currency_code,
      payment_method: invoice.payment_method ?? null,
      exchange_rate_info: null,
      vat_exchange_rate: null,
      bank_accounts: accounts,
      ...flags(details),
      notes: invoice.notes ?? null,
      correction_reason: null,
      correction_type: null,
      correction_period: null,
      // Priced as the invoice's lines are, as the command line's copy is.
      line_items: details.line_items.map((line) => ({ ...copiedLine(line), unit_gross_price: line.unit_gross_price ?? null })),
      advance_invoice_ids: null,
      original_invoice_ids: null,
      allow_duplicate: true,
      payment_adjustments: details.payment_adjustments
        .filter((adjustment) => adjustment.origin === "manual")
        .map((adjustment) => ({ ...adjustment, reason: tidyReason(adjustment.reason) })),
      derived_from_invoice_id: invoice.id,
      additional_subjects: subjectsPayload(details.additional_subjects),
    },
  };
}

export function correctionType(type: string): string {
  if (type === "ADVANCE" || type === "ADVANCE_CORRECTING") return "ADVANCE_CORRECTING";
  if (type === "SETTLEMENT" || type === "SETTLEMENT_CORRECTING") return "SETTLEMENT_CORRECTING";
  return "VAT_CORRECTING";
}

// A line as it is stored: one priced from gross with the gross price it is priced from, which
// the before-line must repeat; the after-line starts as its copy.
function correctionLine(line: DetailLine, before: boolean) {
  const unitGross = typeof line.unit_gross_price === "number" ? line.unit_gross_price : null;
  const calcMode = unitGross === null ? (line.calc_mode ?? "od_stu") : "w_stu";
  return {
    name: line.name,
    pkwiu: line.pkwiu ?? null,
    gtu_code: line.gtu_code ?? null,
    unit: line.unit ?? null,
    quantity: line.quantity,
    vat_rate: line.vat_rate,
    discount_percent: line.discount_percent ?? null,
    cn_code: line.cn_code ?? null,
    description: line.description ?? null,
    vat_exemption_reason_type: line.vat_exemption_reason_type ?? null,
    vat_exemption_reason: line.vat_exemption_reason ?? null,
    deposit_per_unit: null,
    calc_mode: calcMode,
    unit_net_price: line.unit_net_price,
    unit_gross_price: unitGross,
    is_before_correction: before,
  };
}

// `asCorrected` is the invoice as its finalised corrections issued by `today` left it
// ("get_invoice_lines_as_corrected"): the before-state the save holds a new correction to.
export function correctionPayload(details: DetailData, today: string, asCorrected?: unknown): Payload {
  const invoice = details.invoice;
  const { accounts, warning } = keptAccounts(details.bank_accounts);
  const source = correctedSource(details, asCorrected);
  return {
    warning,
    payload: {
      invoice_type: correctionType(invoice.invoice_type),
      direction: invoice.direction,
      invoice_number: null,
      issue_date: today,
      sale_date: invoice.sale_date || invoice.issue_date,
      due_date: null,
      ...contractorFields(details),
      currency_code: invoice.currency_code,
      payment_method: invoice.payment_method ?? null,
      exchange_rate_info: invoice.exchange_rate_info ?? null,
      vat_exchange_rate: invoice.vat_exchange_rate ?? null,
      bank_accounts: accounts,
      ...flags(details),
      notes: null,
      correction_reason: null,
      correction_type: null,
      correction_period: null,
      line_items: (source.lines as unknown as DetailLine[]).flatMap((line) => [correctionLine(line, true), correctionLine(line, false)]),
      correction_start_notes: source.note === null ? [] : [source.note],
      advance_invoice_ids: null,
      original_invoice_ids: [invoice.id],
      allow_duplicate: true,
      derived_from_invoice_id: invoice.id,
      additional_subjects: subjectsPayload(details.additional_subjects),
    },
  };
}

// A correction begun from the invoice's detail: it starts, as one begun in the editor's picker
// does, from the invoice as its finalised corrections left it.
export async function correctionFromDetail(
  details: DetailData,
  today: string,
  linesAsCorrected: (id: number, issueDate: string | null, correctionId: number | null) => Promise<unknown>,
): Promise<Payload> {
  return correctionPayload(details, today, await linesAsCorrected(details.invoice.id, today, null));
}

// ------------------------------------------------------------ template

export function templateAccounts(
  snapshots: BankSnapshot[],
  live: LiveAccount[] | null,
): { accounts: { bank_account_id: number; opis_rachunku: string | null; live: LiveAccount }[]; warnings: string[] } {
  const warnings: string[] = [];
  const matched = (live ? snapshots : [])
    .map((snapshot) => ({ snapshot, account: matchAccount(snapshot, live ?? []) }))
    .filter((pair): pair is { snapshot: BankSnapshot; account: LiveAccount } => pair.account !== undefined);
  const dropped = live ? snapshots.length - matched.length : 0;
  if (dropped > 0)
    warnings.push(`Pominięto ${dropped} rachunków faktury, których nie ma już w Kontach bankowych — wybierz je w szablonie ręcznie.`);
  if (matched.length > MAX_ACCOUNTS)
    warnings.push(
      `Oryginalna faktura ma ${snapshots.length} rachunków, a formularz obsługuje ${MAX_ACCOUNTS}. Pozostawiono pierwsze ${MAX_ACCOUNTS} z odnalezionych.`,
    );
  return {
    accounts: matched.slice(0, MAX_ACCOUNTS).map(({ snapshot, account }) => ({
      bank_account_id: account.id,
      opis_rachunku: snapshot.opis_rachunku ?? null,
      live: account,
    })),
    warnings,
  };
}

// The template's payment description: the invoice's own, else for the method "other" the
// text of the first kept "other" position.
export { type LiveAccount };

export function templatePaymentDescription(method: string | null | undefined, own: string | null | undefined, kept: LiveAccount[]): string | null {
  if (own && own.trim() !== "") return own;
  if (method !== "other") return null;
  const other = kept.find((account) => account.kind === "other");
  return other ? positionText(other) || null : null;
}

export function templatePayload(
  details: DetailData,
  name: string,
  accounts: { bank_account_id: number; opis_rachunku: string | null; live: LiveAccount }[],
  paymentDays: number | null,
) {
  const invoice = details.invoice;
  return {
    name: name.trim(),
    currency_code: invoice.currency_code,
    contractor_id: invoice.contractor_id ?? null,
    payment_method: invoice.payment_method ?? null,
    bank_accounts: accounts.map(({ bank_account_id, opis_rachunku }) => ({ bank_account_id, opis_rachunku })),
    payment_description: templatePaymentDescription(invoice.payment_method, invoice.payment_description, accounts.map((a) => a.live)),
    payment_days: paymentDays,
    is_split_payment: invoice.is_split_payment ?? false,
    use_iban: invoice.use_iban ?? false,
    is_cash_accounting: invoice.is_cash_accounting ?? false,
    is_self_billing: invoice.is_self_billing ?? false,
    is_reverse_charge: invoice.is_reverse_charge ?? false,
    invoice_type: invoice.invoice_type,
    margin_procedure_type: invoice.margin_procedure_type ?? null,
    issue_place: invoice.issue_place ?? null,
    notes: invoice.notes ?? null,
    line_items: details.line_items.map(copiedLine),
    derived_from_invoice_id: invoice.id,
    additional_subjects: subjectsPayload(details.additional_subjects),
  };
}

// The name a new template or schedule starts with.
export const startingName = (details: DetailData) => details.contractor?.short_name || details.contractor_snapshot?.short_name || "";

// ------------------------------------------------------------ recurring schedule

export type RecurringDialogValues = {
  name: string;
  interval_type: string;
  interval_value: number;
  day_of_month: number;
  day_of_week: number;
  prefer_business_day: boolean;
  mode: string;
  payment_days: number | null;
};

export const DEFAULT_RECURRING_VALUES: RecurringDialogValues = {
  name: "",
  interval_type: "monthly",
  interval_value: 1,
  day_of_month: 1,
  day_of_week: 0,
  prefer_business_day: true,
  mode: "draft",
  payment_days: 14,
};

export function recurringParams(values: RecurringDialogValues): Record<string, unknown> {
  return {
    name: values.name.trim(),
    interval_type: values.interval_type,
    ...(values.interval_type === "custom" ? { interval_value: values.interval_value } : {}),
    day_of_month: values.day_of_month,
    ...(values.interval_type === "weekly" ? { day_of_week: values.day_of_week } : {}),
    prefer_business_day: values.prefer_business_day,
    mode: values.mode,
    ...(values.payment_days !== null ? { payment_days: values.payment_days } : {}),
  };
}

