// The party form the editor's buyer and subjects use.
// Stand-in until the shared party form is on main: the same properties and reports.

import { PARTY_TAX_ID_TYPES, SUBJECT_TAX_ID_TYPES } from "../../shared/vocabulary";
import { isForeignCountry } from "./country";
import { Checkbox, Field, Select, TextInput } from "./fields";

export type PartyValues = {
  name: string;
  shortName: string;
  taxIdType: string;
  taxIdValue: string;
  countryCode: string;
  postalCode: string;
  city: string;
  street: string;
  buildingNumber: string;
  apartmentNumber: string;
  freeAddress: boolean;
  addressLine1: string;
  addressLine2: string;
};

type Props = {
  values: PartyValues;
  onFieldChange: (field: string, value: string) => void;
  allowFreeAddressLines?: boolean;
  idPrefix?: string;
  identifierTypes?: "party" | "subject";
};

export function PartyForm({ values, onFieldChange, allowFreeAddressLines = false, idPrefix = "contractor", identifierTypes = "party" }: Props) {
  const types = identifierTypes === "subject" ? SUBJECT_TAX_ID_TYPES : PARTY_TAX_ID_TYPES;
  const free = allowFreeAddressLines && isForeignCountry(values.countryCode) && values.freeAddress;
  const id = (field: string) => `${idPrefix}-${field}`;
  const text = (field: keyof PartyValues, label: string, placeholder = "") => (
    <Field label={label} htmlFor={id(field)}>
      <TextInput id={id(field)} placeholder={placeholder} value={String(values[field])} onValueChange={(v) => onFieldChange(field, v)} />
    </Field>
  );
  return (
    <div className="grid gap-3">
      <div className="grid gap-3 sm:grid-cols-3">
        <Field label="Typ identyfikatora" htmlFor={id("taxIdType")}>
          <Select id={id("taxIdType")} value={values.taxIdType} options={types} onValueChange={(v) => { onFieldChange("taxIdType", v); onFieldChange("taxIdValue", ""); }} />
        </Field>
        {values.taxIdType !== "NONE" && text("taxIdValue", values.taxIdType === "NIP" ? "NIP" : "Numer", values.taxIdType === "NIP" ? "0000000000" : "")}
      </div>
      <div className="grid gap-3 sm:grid-cols-2">
        {text("name", "Nazwa", "Nazwa firmy")}
        {text("shortName", "Nazwa skrócona", "Skrót")}
      </div>
      <div className="grid gap-3 sm:grid-cols-3">
        {text("countryCode", "Kraj")}
        {!free && text("postalCode", "Kod pocztowy", "00-001")}
        {!free && text("city", "Miasto", "Warszawa")}
      </div>
      {free ? (
        <div className="grid gap-3">
          {text("addressLine1", "Linia adresu 1")}
          {text("addressLine2", "Linia adresu 2")}
        </div>
      ) : (
        <div className="grid gap-3 sm:grid-cols-3">
          {text("street", "Ulica", "ul. Marszałkowska")}
          {text("buildingNumber", "Nr budynku", "10")}
          {text("apartmentNumber", "Nr lokalu", "5")}
        </div>
      )}
      {allowFreeAddressLines && isForeignCountry(values.countryCode) && (
        <Checkbox id={`${idPrefix}-free-address`} label="Adres w dwóch wolnych liniach" checked={values.freeAddress} onCheckedChange={(c) => onFieldChange("freeAddress", String(c))} />
      )}
    </div>
  );
}
