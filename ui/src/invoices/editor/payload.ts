// The one payload the editor sends to `create_invoice`, `update_invoice`, `create_proforma`
// and `update_proforma`, built from validated form values, keys in the back-end's order.

import { isForeignCountry, savedCountryCode } from "../../parties/countries";
import { isCorrectionType, type Carried, type InvoiceFormValues, type LineValues, type SubjectValues } from "./formModel";
import { typedNumber } from "./schema";

type Json = Record<string, unknown>;

const trimmedOrNull = (text: string) => (text.trim() === "" ? null : text.trim());
const orNull = (text: string) => (text === "" ? null : text);
const idOrNull = (text: string) => {
  const n = Number(text);
  return text.trim() !== "" && Number.isInteger(n) ? n : null;
};

export const ACCOUNT_WITHOUT_ID_WARNING =
  "Pominięto rachunek bez wybranego konta bankowego — wprowadzony opis nie zostanie zapisany.";

// Rows that name an account; whether a dropped row had a description to lose.
export function accountEntries(rows: InvoiceFormValues["bank_accounts"]): { entries: Json[]; droppedDescription: boolean } {
  let droppedDescription = false;
  const entries: Json[] = [];
  for (const row of rows) {
    const id = idOrNull(row.bank_account_id);
    if (id === null) {
      if (row.opis_rachunku.trim() !== "") droppedDescription = true;
      continue;
    }
    entries.push({
      bank_account_id: id,
      account_name: null,
      account_number: null,
      iban: null,
      swift: null,
      bank_name: null,
      opis_rachunku: trimmedOrNull(row.opis_rachunku),
      currency_code: null,
    });
  }
  return { entries, droppedDescription };
}

function freeLines(country: string, free: boolean, line1: string, line2: string) {
  const applies = isForeignCountry(country) && free;
  return { line1: applies ? trimmedOrNull(line1) : null, line2: applies ? trimmedOrNull(line2) : null };
}

export function subjectEntry(subject: SubjectValues): Json {
  const lines = freeLines(subject.country_code, subject.free_address, subject.address_line1, subject.address_line2);
  const type = subject.tax_id_type;
  return {
    contractor_id: idOrNull(subject.contractor_id),
    name: subject.name.trim(),
    short_name: trimmedOrNull(subject.short_name),
    nip: type === "NIP" ? trimmedOrNull(subject.tax_id_value) : null,
    tax_id_type: orNull(type),
    tax_id_value: type === "NONE" ? null : trimmedOrNull(subject.tax_id_value),
    country_code: savedCountryCode(subject.country_code),
    street: trimmedOrNull(subject.street),
    building_number: trimmedOrNull(subject.building_number),
    apartment_number: trimmedOrNull(subject.apartment_number),
    postal_code: trimmedOrNull(subject.postal_code),
    city: trimmedOrNull(subject.city),
    address_line1: lines.line1,
    address_line2: lines.line2,
    rola: Number(subject.rola),
    rola_inna: trimmedOrNull(subject.rola_inna),
    opis_roli: trimmedOrNull(subject.opis_roli),
    udzial: trimmedOrNull(subject.udzial),
    nr_klienta: trimmedOrNull(subject.nr_klienta),
  };
}

const fromGross = (line: LineValues) => line.unit_gross_price !== null && (typedNumber(line.quantity) ?? 0) !== 0;

export type PayloadContext = {
  carried: Carried;
  // The selected advance invoices of a settlement.
  advanceInvoiceIds: number[];
  fromTemplate: boolean;
  allowDuplicate?: boolean;
};

export function buildPayload(values: InvoiceFormValues, context: PayloadContext): { payload: Json; droppedDescription: boolean } {
  const type = values.invoice_type;
  const correction = isCorrectionType(type);
  const foreign = values.currency_code !== "PLN";
  const rate = typedNumber(values.exchange_rate);
  const buyerLines = freeLines(
    values.contractor_country_code,
    values.contractor_free_address,
    values.contractor_address_line1,
    values.contractor_address_line2,
  );
  const { entries, droppedDescription } = accountEntries(values.bank_accounts);
  const received = values.direction === "received";
  const outsideFilled = [values.corrected_invoice_number, values.corrected_invoice_issue_date, values.corrected_invoice_ksef_number].some(
    (field) => field.trim() !== "",
  );
  const refs =
    correction && received
      ? [
          ...(outsideFilled
            ? [
                {
                  invoice_number: values.corrected_invoice_number.trim(),
                  issue_date: values.corrected_invoice_issue_date.trim(),
                  ksef_number: trimmedOrNull(values.corrected_invoice_ksef_number),
                },
              ]
            : []),
          ...context.carried.extra_corrected_refs,
        ]
      : [];

  const payload: Json = {
    direction: values.direction,
    invoice_type: type,
    invoice_number: values.invoice_number,
    issue_date: values.issue_date,
    sale_date: orNull(values.sale_date),
    period_start: context.carried.period_start,
    period_end: context.carried.period_end,
    due_date: orNull(values.due_date),
    contractor_id: idOrNull(values.contractor_id),
    contractor_name: trimmedOrNull(values.contractor_name),
    contractor_short_name: trimmedOrNull(values.contractor_short_name),
    contractor_nip: trimmedOrNull(values.contractor_nip),
    contractor_tax_id_type: orNull(values.contractor_tax_id_type),
    contractor_tax_id_value: trimmedOrNull(values.contractor_tax_id_value),
    contractor_street: trimmedOrNull(values.contractor_street),
    contractor_building_number: trimmedOrNull(values.contractor_building_number),
    contractor_apartment_number: trimmedOrNull(values.contractor_apartment_number),
    contractor_postal_code: trimmedOrNull(values.contractor_postal_code),
    contractor_city: trimmedOrNull(values.contractor_city),
    contractor_country_code: savedCountryCode(values.contractor_country_code),
    contractor_is_jst: values.contractor_is_jst,
    contractor_is_gv: values.contractor_is_gv,
    contractor_address_line1: buyerLines.line1,
    contractor_address_line2: buyerLines.line2,
    save_contractor: values.save_contractor,
    currency_code: values.currency_code,
    exchange_rate_info:
      foreign && rate !== undefined
        ? { rate, date: values.exchange_rate_date, table_no: trimmedOrNull(values.exchange_rate_table_no) }
        : null,
    vat_exchange_rate: foreign ? (typedNumber(values.vat_exchange_rate) ?? null) : null,
    payment_method: values.payment_method,
    payment_description: values.payment_method === "other" ? values.payment_description.trim() : null,
    bank_account_id: idOrNull(values.bank_accounts[0]?.bank_account_id ?? ""),
    bank_accounts: entries,
    is_paid: values.is_paid,
    payment_date: values.is_paid ? orNull(values.payment_date) : null,
    is_split_payment: values.is_split_payment,
    is_cash_accounting: values.is_cash_accounting,
    is_self_billing: values.is_self_billing,
    is_reverse_charge: values.is_reverse_charge,
    margin_procedure_type: orNull(values.margin_procedure_type),
    issue_place: trimmedOrNull(values.issue_place),
    use_iban: values.use_iban,
    notes: orNull(values.notes),
    correction_reason: correction ? trimmedOrNull(values.correction_reason) : null,
    correction_type: correction && ["1", "2", "3"].includes(values.correction_type) ? values.correction_type : null,
    correction_period: correction ? trimmedOrNull(values.correction_period) : null,
    line_items: values.line_items.map((line) => ({
      name: line.name,
      unit: orNull(line.unit),
      quantity: typedNumber(line.quantity) ?? 0,
      // A line priced from gross states that price alone: the back-end derives the net one. At
      // quantity 0 (a line a correction withdraws) any price comes to nothing and no net price
      // can be derived, so it goes at the net price it shows.
      unit_net_price: fromGross(line) ? 0 : (typedNumber(line.unit_net_price) ?? 0),
      calc_mode: line.calc_mode,
      unit_gross_price: fromGross(line) ? (typedNumber(line.unit_gross_price ?? "") ?? 0) : null,
      vat_rate: line.vat_rate,
      discount_percent: typedNumber(line.discount_percent) ?? null,
      pkwiu: trimmedOrNull(line.pkwiu),
      gtu_code: orNull(line.gtu_code),
      cn_code: trimmedOrNull(line.cn_code),
      description: trimmedOrNull(line.description),
      vat_exemption_reason_type: line.vat_rate === "zw" ? orNull(line.vat_exemption_reason_type) : null,
      vat_exemption_reason: line.vat_rate === "zw" ? trimmedOrNull(line.vat_exemption_reason) : null,
      deposit_per_unit: correction ? null : (typedNumber(line.deposit_per_unit) ?? null),
      is_before_correction: line.is_before_correction,
    })),
    advance_invoice_ids: type === "SETTLEMENT" && context.advanceInvoiceIds.length > 0 ? context.advanceInvoiceIds : null,
    original_invoice_ids: correction && values.original_invoice_ids.length > 0 ? values.original_invoice_ids : null,
    corrected_invoice_refs: refs,
    payment_adjustments: values.payment_adjustments.map((row) => ({
      kind: row.kind,
      amount: typedNumber(row.amount) ?? 0,
      reason: row.reason.trim(),
    })),
    additional_subjects: values.additional_subjects.map(subjectEntry),
    derived_from_invoice_id: context.fromTemplate ? null : context.carried.derived_from_invoice_id,
    derived_from_template_id: context.fromTemplate ? context.carried.template_id : null,
  };
  if (context.allowDuplicate) payload.allow_duplicate = true;
  return { payload, droppedDescription };
}
