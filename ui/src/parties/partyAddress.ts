// The address rules the party form shows and its callers save: a foreign party may use two
// free lines instead of the structured address.

import { isForeignCountry, savedCountryCode } from "./countries";

export const FREE_ADDRESS_LINE_MAX = 512;

export function freeAddressApplies(countryCode: string | null | undefined, freeAddress: boolean): boolean {
  return isForeignCountry(countryCode) && freeAddress;
}

const lineOrNull = (line: string | null | undefined) => {
  const trimmed = (line ?? "").trim();
  return trimmed === "" ? null : trimmed;
};

// The country and the two lines as a party is saved.
export function savedPartyAddress(values: {
  countryCode: string | null | undefined;
  freeAddress: boolean;
  addressLine1: string | null | undefined;
  addressLine2: string | null | undefined;
}): { country_code: string | null; address_line1: string | null; address_line2: string | null } {
  const free = freeAddressApplies(values.countryCode, values.freeAddress);
  return {
    country_code: savedCountryCode(values.countryCode),
    address_line1: free ? lineOrNull(values.addressLine1) : null,
    address_line2: free ? lineOrNull(values.addressLine2) : null,
  };
}

type IdentifierField = { label: string; placeholder: string } | null;

// The identifier field's label and placeholder by type; none for NONE.
export function identifierField(taxIdType: string, countryCode: string | null | undefined): IdentifierField {
  switch (taxIdType) {
    case "NIP":
      return { label: "NIP", placeholder: "0000000000" };
    case "PESEL":
      return { label: "PESEL", placeholder: "00000000000" };
    case "VAT_EU":
      return { label: "Numer VAT UE", placeholder: `${savedCountryCode(countryCode) ?? ""}123456789` };
    case "OTHER":
      return { label: "Numer", placeholder: "Numer identyfikacyjny" };
    case "IDWEW":
      return { label: "ID wewnętrzny", placeholder: "1234567890-00001" };
    case "NONE":
      return null;
    default:
      return { label: "NIP", placeholder: "0000000000" };
  }
}
