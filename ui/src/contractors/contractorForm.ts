// The contractor form of the contractors page apart from the screen: its values, their filling
// from a stored contractor, the payload they give, the completeness of the address, the groups
// of the list and the duplicate check's states (the register lookup is the party form's).

import type { PartyValues } from "../parties/PartyForm";
import { normalizeTaxIdType } from "../shared/vocabulary";

// The party form's values, every one of them kept by this page.
export type ContractorForm = Required<PartyValues>;

export const DEFAULT_CONTRACTOR_FORM: ContractorForm = {
  name: "",
  shortName: "",
  taxIdType: "NIP",
  taxIdValue: "",
  regon: "",
  countryCode: "PL",
  postalCode: "",
  city: "",
  street: "",
  buildingNumber: "",
  apartmentNumber: "",
  email: "",
  phone: "",
  notes: "",
  isJst: false,
  isGv: false,
  emailLanguage: "pl",
  freeAddress: false,
  addressLine1: "",
  addressLine2: "",
};

export type Contractor = {
  id: number;
  company_id: number | null;
  name: string;
  short_name?: string | null;
  nip?: string | null;
  tax_id_type?: string | null;
  tax_id_value?: string | null;
  regon?: string | null;
  country_code?: string | null;
  postal_code?: string | null;
  city?: string | null;
  street?: string | null;
  building_number?: string | null;
  apartment_number?: string | null;
  email?: string | null;
  phone?: string | null;
  notes?: string | null;
  is_jst?: boolean | null;
  is_gv?: boolean | null;
  email_language?: string | null;
  address_line1?: string | null;
  address_line2?: string | null;
};

export type ContractorPayload = {
  name: string;
  short_name: string | null;
  tax_id_type: string;
  tax_id_value: string | null;
  nip: string | null;
  regon: string | null;
  country_code: string | null;
  postal_code: string;
  city: string;
  street: string;
  building_number: string;
  apartment_number: string | null;
  email: string | null;
  phone: string | null;
  notes: string | null;
  is_jst: boolean;
  is_gv: boolean;
  email_language: string;
  address_line1: string | null;
  address_line2: string | null;
  allow_duplicate?: boolean;
};

const BOOLEAN_FIELDS: readonly string[] = ["isJst", "isGv", "freeAddress"];

// One edit reported by the party form (a property name and a text).
export function applyEdit(form: ContractorForm, field: string, text: string): ContractorForm {
  if (!(field in form)) return form;
  if (BOOLEAN_FIELDS.includes(field)) return { ...form, [field]: text === "true" };
  return { ...form, [field]: text };
}

const orNull = (text: string) => {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
};

export function normalizedCountry(code: string): string {
  return code.trim().toUpperCase();
}

// The two free lines stand for the address only for a foreign country.
export function freeAddressMode(form: ContractorForm): boolean {
  const country = normalizedCountry(form.countryCode);
  return form.freeAddress && country !== "" && country !== "PL";
}

export function addressComplete(form: ContractorForm): boolean {
  if (freeAddressMode(form)) return form.addressLine1.trim() !== "";
  if (form.city.trim() === "" || form.buildingNumber.trim() === "") return false;
  return normalizedCountry(form.countryCode) !== "PL" || form.postalCode.trim() !== "";
}

export function formComplete(form: ContractorForm): boolean {
  return form.name.trim() !== "" && addressComplete(form);
}

export function contractorPayload(form: ContractorForm): ContractorPayload {
  const free = freeAddressMode(form);
  const value = form.taxIdValue.trim();
  return {
    name: form.name.trim(),
    short_name: orNull(form.shortName),
    tax_id_type: form.taxIdType,
    tax_id_value: form.taxIdType === "NONE" || value === "" ? null : value,
    nip: form.taxIdType === "NIP" && value !== "" ? value : null,
    regon: orNull(form.regon),
    country_code: orNull(normalizedCountry(form.countryCode)),
    postal_code: form.postalCode.trim(),
    city: form.city.trim(),
    street: form.street.trim(),
    building_number: form.buildingNumber.trim(),
    apartment_number: orNull(form.apartmentNumber),
    email: orNull(form.email),
    phone: orNull(form.phone),
    notes: orNull(form.notes),
    is_jst: form.isJst,
    is_gv: form.isGv,
    email_language: form.emailLanguage,
    address_line1: free ? orNull(form.addressLine1) : null,
    address_line2: free ? orNull(form.addressLine2) : null,
  };
}

export function formFromContractor(record: Contractor): ContractorForm {
  const text = (value: string | null | undefined) => value ?? "";
  const country = normalizedCountry(text(record.country_code));
  return {
    name: text(record.name),
    shortName: text(record.short_name),
    taxIdType: normalizeTaxIdType(record.tax_id_type),
    taxIdValue: record.tax_id_value || record.nip || "",
    regon: text(record.regon),
    countryCode: country === "" ? "PL" : country,
    postalCode: text(record.postal_code),
    city: text(record.city),
    street: text(record.street),
    buildingNumber: text(record.building_number),
    apartmentNumber: text(record.apartment_number),
    email: text(record.email),
    phone: text(record.phone),
    notes: text(record.notes),
    isJst: record.is_jst === true,
    isGv: record.is_gv === true,
    emailLanguage: record.email_language || "pl",
    freeAddress: text(record.address_line1).trim() !== "",
    addressLine1: text(record.address_line1),
    addressLine2: text(record.address_line2),
  };
}

// The identifier shown in the list: the tax identifier, else the NIP, else a dash.
export function shownIdentifier(record: Contractor): string {
  return record.tax_id_value || record.nip || "—";
}

// The active company's own contractors and the shared ones; rows of other companies are left
// out; the order of the result is kept.
export function contractorGroups(rows: Contractor[], companyId: number | undefined) {
  return {
    assigned: companyId === undefined ? [] : rows.filter((row) => row.company_id === companyId),
    shared: rows.filter((row) => row.company_id == null),
  };
}

// ------------------------------------------------------------ the duplicate check

export type DuplicateFound = { contractor: Contractor; match_type: "nip" | "name" };

export type DuplicateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "found"; contractor: Contractor; matchType: "nip" | "name"; payload: ContractorPayload };

export type DuplicateEvent =
  | { type: "check" }
  | { type: "result"; found: DuplicateFound | null; payload: ContractorPayload }
  | { type: "failed" }
  | { type: "close" };

export function duplicateStep(state: DuplicateState, event: DuplicateEvent): DuplicateState {
  switch (event.type) {
    case "check":
      return { kind: "checking" };
    case "result":
      if (state.kind !== "checking") return state;
      return event.found
        ? { kind: "found", contractor: event.found.contractor, matchType: event.found.match_type, payload: event.payload }
        : { kind: "idle" };
    case "failed":
    case "close":
      return { kind: "idle" };
  }
}

export function duplicateDescription(matchType: "nip" | "name", found: Contractor): string {
  return matchType === "nip" && found.nip
    ? `Kontrahent z tym samym NIP-em (${found.nip}) już istnieje:`
    : "Kontrahent o tej samej nazwie już istnieje:";
}

// The list statement's search, `name LIKE %text% OR nip LIKE … OR tax_id_value LIKE …`, over
// rows the page holds: "%" stands for any run of characters and "_" for one, only the ASCII
// letters match either case, and an empty field matches nothing.
export function likeSearch(text: string): (row: Contractor) => boolean {
  let source = "";
  for (const char of text) {
    if (char === "%") source += "[\\s\\S]*";
    else if (char === "_") source += "[\\s\\S]";
    else if (/[A-Za-z]/.test(char)) source += `[${char.toLowerCase()}${char.toUpperCase()}]`;
    else source += char.replace(/[\\^$.*+?()[\]{}|/-]/g, "\\$&");
  }
  const pattern = new RegExp(source, "u");
  const matches = (value: string | null | undefined) => value != null && pattern.test(value);
  return (row) => matches(row.name) || matches(row.nip) || matches(row.tax_id_value);
}

// The rows of the whole list that the search would give, in the list's order.
export function searchHeld(rows: Contractor[], text: string): Contractor[] {
  if (text === "") return rows;
  return rows.filter(likeSearch(text));
}

// The last search's result over the held list it came from.
export type HeldSearch = { all: Contractor[]; text: string; rows: Contractor[] };

// The same rows as `searchHeld(all, text)`, from the last result when the text only grew: what
// matches the longer text matches the shorter, so a narrowing keystroke tests only the rows
// the last one left.
export function narrowHeld(all: Contractor[], last: HeldSearch | null, text: string): HeldSearch {
  const from = last && last.all === all && text.startsWith(last.text) ? last.rows : all;
  return { all, text, rows: searchHeld(from, text) };
}

// How many of the first `rows` are drawn already (their ids in `drawn`): a new search's first
// frame keeps those instead of drawing them again.
export function keptRows(drawn: Set<number>, rows: Contractor[]): number {
  let kept = 0;
  while (kept < rows.length && drawn.has(rows[kept].id)) kept += 1;
  return kept;
}
