// One form for a business party's identity and address: the buyer and additional subjects of
// the invoice editor, the contractor form, and (its picker, switch and lookup) the company
// form. It shows the values it is given and reports every edit as a property name and a text.

import { useState, type ReactNode } from "react";
import { normalizeTaxIdType, PARTY_TAX_ID_TYPES, SUBJECT_TAX_ID_TYPES } from "../shared/vocabulary";
import { isForeignCountry, normalizeCountryCode } from "./countries";
import { CheckboxField, SelectField, TextArea, TextField, Label } from "./controls";
import { CountryPicker } from "./CountryPicker";
import { FreeAddressLines, FreeAddressSwitch } from "./FreeAddress";
import { nipErrorAfter, nipErrorShown, nipTyped, useNipLookup, type CompanyLookupResult } from "./nipLookup";
import { NipSearchButton } from "./NipSearchButton";
import { freeAddressApplies, identifierField } from "./partyAddress";

export type PartyValues = {
  name: string;
  shortName: string;
  taxIdType: string;
  taxIdValue: string;
  regon?: string;
  countryCode: string;
  postalCode: string;
  city: string;
  street: string;
  buildingNumber: string;
  apartmentNumber: string;
  freeAddress: boolean;
  addressLine1: string;
  addressLine2: string;
  email?: string;
  phone?: string;
  notes?: string;
  emailLanguage?: string;
  isJst?: boolean;
  isGv?: boolean;
};

export type PartyField = keyof PartyValues;

type Props = {
  values: PartyValues;
  onFieldChange: (field: PartyField, value: string) => void;
  requiredAddress?: boolean;
  showContactFields?: boolean;
  showJstGvFields?: boolean;
  allowFreeAddressLines?: boolean;
  idPrefix?: string;
  identifierTypes?: "party" | "subject";
  // What the form's own save said of a field, shown at the field.
  fieldErrors?: Partial<Record<PartyField, string | undefined>>;
  // A note under the name field (not an error: the form may be saved with it).
  nameNote?: ReactNode;
};

const EMAIL_LANGUAGES = [
  { value: "pl", label: "Polski" },
  { value: "en", label: "English" },
  { value: "de", label: "Deutsch" },
];

// The properties a lookup fills, from the register's answer.
export function lookupFields(result: CompanyLookupResult): [PartyField, string][] {
  return [
    ["name", result.name],
    ["regon", result.regon],
    ["street", result.street],
    ["buildingNumber", result.building_number],
    ["apartmentNumber", result.apartment_number],
    ["postalCode", result.postal_code],
    ["city", result.city],
  ];
}

export function PartyForm({
  values,
  onFieldChange,
  requiredAddress = false,
  showContactFields = false,
  showJstGvFields = false,
  allowFreeAddressLines = false,
  idPrefix = "contractor",
  identifierTypes = "party",
  fieldErrors = {},
  nameNote,
}: Props) {
  const types = identifierTypes === "subject" ? SUBJECT_TAX_ID_TYPES : PARTY_TAX_ID_TYPES;
  const taxIdType = normalizeTaxIdType(values.taxIdType);
  const field = identifierField(taxIdType, values.countryCode);
  const foreign = isForeignCountry(values.countryCode);
  const free = allowFreeAddressLines && freeAddressApplies(values.countryCode, values.freeAddress);
  const star = (label: string, when = requiredAddress) => (when ? `${label} *` : label);
  // A NIP with wrong check digits is named at the field as the user leaves it.
  const [nipError, setNipError] = useState<string | null>(null);
  const isNip = taxIdType === "NIP";
  const { lookup, pending } = useNipLookup((result) => {
    for (const [name, value] of lookupFields(result)) onFieldChange(name, value);
  });

  return (
    <div className="grid gap-4">
      <div className="grid gap-3 sm:grid-cols-3">
        <SelectField
          id={`${idPrefix}-tax-id-type`}
          label="Typ identyfikatora"
          value={taxIdType}
          options={types}
          onValueChange={(type) => {
            setNipError(null);
            onFieldChange("taxIdType", type);
            onFieldChange("taxIdValue", "");
          }}
        />
        {field && (
          <TextField
            id={`${idPrefix}-tax-id-value`}
            label={field.label}
            placeholder={field.placeholder}
            value={values.taxIdValue}
            error={(isNip ? nipErrorShown(nipError, values.taxIdValue) : null) ?? fieldErrors.taxIdValue}
            onValueChange={(value) => {
              onFieldChange("taxIdValue", value);
              if (isNip) {
                nipTyped(value);
                setNipError((current) => nipErrorAfter(current, "change", value));
              }
            }}
            onBlur={(event) => {
              if (isNip) setNipError(nipErrorAfter(nipError, "blur", event.currentTarget.value));
            }}
            adornment={
              taxIdType === "NIP" && (
                <NipSearchButton pending={pending} onClick={() => void lookup(values.taxIdValue)} />
              )
            }
          />
        )}
        {showContactFields && (
          <TextField
            id={`${idPrefix}-regon`}
            label="REGON"
            placeholder="000000000"
            value={values.regon ?? ""}
            onValueChange={(value) => onFieldChange("regon", value)}
          />
        )}
      </div>

      <div className="grid gap-3 sm:grid-cols-2">
        <TextField
          id={`${idPrefix}-name`}
          label={star("Nazwa")}
          placeholder="Nazwa firmy"
          value={values.name}
          error={fieldErrors.name}
          hint={nameNote}
          onValueChange={(value) => onFieldChange("name", value)}
        />
        <TextField
          id={`${idPrefix}-short-name`}
          label="Nazwa skrócona"
          placeholder="Skrót"
          value={values.shortName}
          onValueChange={(value) => onFieldChange("shortName", value)}
        />
      </div>

      {free ? (
        <div className="grid gap-3">
          <CountryPicker id={`${idPrefix}-country`} value={values.countryCode} onChange={(code) => onFieldChange("countryCode", code)} />
          <FreeAddressSwitch
            idPrefix={idPrefix}
            checked
            onCheckedChange={(checked) => onFieldChange("freeAddress", String(checked))}
          />
          <FreeAddressLines
            idPrefix={idPrefix}
            line1={values.addressLine1}
            line2={values.addressLine2}
            required={requiredAddress}
            onChange={onFieldChange}
          />
        </div>
      ) : (
        <div className="grid gap-3">
          <div className="grid gap-3 sm:grid-cols-3">
            <CountryPicker id={`${idPrefix}-country`} value={values.countryCode} onChange={(code) => onFieldChange("countryCode", code)} />
            <TextField
              id={`${idPrefix}-postal-code`}
              label={star("Kod pocztowy", requiredAddress && normalizeCountryCode(values.countryCode) === "PL")}
              placeholder="00-001"
              value={values.postalCode}
              onValueChange={(value) => onFieldChange("postalCode", value)}
            />
            <TextField
              id={`${idPrefix}-city`}
              label={star("Miasto")}
              placeholder="Warszawa"
              value={values.city}
              onValueChange={(value) => onFieldChange("city", value)}
            />
          </div>
          <div className="grid gap-3 sm:grid-cols-[2fr_1fr_1fr]">
            <TextField
              id={`${idPrefix}-street`}
              label="Ulica"
              placeholder="ul. Marszałkowska"
              value={values.street}
              onValueChange={(value) => onFieldChange("street", value)}
            />
            <TextField
              id={`${idPrefix}-building-number`}
              label={star("Nr budynku")}
              placeholder="10"
              value={values.buildingNumber}
              onValueChange={(value) => onFieldChange("buildingNumber", value)}
            />
            <TextField
              id={`${idPrefix}-apartment-number`}
              label="Nr lokalu"
              placeholder="5"
              value={values.apartmentNumber}
              onValueChange={(value) => onFieldChange("apartmentNumber", value)}
            />
          </div>
          {allowFreeAddressLines && foreign && (
            <FreeAddressSwitch
              idPrefix={idPrefix}
              checked={false}
              onCheckedChange={(checked) => onFieldChange("freeAddress", String(checked))}
            />
          )}
        </div>
      )}

      {showContactFields && (
        <div className="grid gap-3 sm:grid-cols-3">
          <TextField
            id={`${idPrefix}-email`}
            type="email"
            label="E-mail"
            placeholder="biuro@example.com"
            value={values.email ?? ""}
            onValueChange={(value) => onFieldChange("email", value)}
          />
          <TextField
            id={`${idPrefix}-phone`}
            label="Telefon"
            placeholder="+48 000 000 000"
            value={values.phone ?? ""}
            onValueChange={(value) => onFieldChange("phone", value)}
          />
          <SelectField
            id={`${idPrefix}-email-language`}
            label="Język emaila"
            value={values.emailLanguage || "pl"}
            options={EMAIL_LANGUAGES}
            onValueChange={(value) => onFieldChange("emailLanguage", value)}
          />
          <div className="flex flex-col gap-1.5 sm:col-span-3">
            <Label htmlFor={`${idPrefix}-notes`}>Uwagi</Label>
            <TextArea
              id={`${idPrefix}-notes`}
              rows={3}
              placeholder="Dodatkowe informacje o kontrahencie..."
              value={values.notes ?? ""}
              onChange={(event) => onFieldChange("notes", event.target.value)}
            />
          </div>
        </div>
      )}

      {showJstGvFields && (
        <div className="flex flex-wrap gap-6">
          <CheckboxField
            id={`${idPrefix}-is-jst`}
            label="Jednostka samorządu terytorialnego (JST)"
            checked={values.isJst ?? false}
            onCheckedChange={(checked) => onFieldChange("isJst", String(checked))}
          />
          <CheckboxField
            id={`${idPrefix}-is-gv`}
            label="Grupa VAT (GV)"
            checked={values.isGv ?? false}
            onCheckedChange={(checked) => onFieldChange("isGv", String(checked))}
          />
        </div>
      )}
    </div>
  );
}
