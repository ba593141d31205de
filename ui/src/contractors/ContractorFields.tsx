// The contractor's identity, address and contact fields with the NIP lookup. The form shows the
// values it is given and reports each edit as (property name, text), as the party form does;
// check boxes report "true" or "false", and a change of identifier type empties the identifier.

import { Loader2, Search } from "lucide-react";
import { useState } from "react";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { PARTY_TAX_ID_TYPES } from "../shared/vocabulary";
import { Button } from "../shared/ui/button";
import { CheckBox, Field, SelectInput, TextArea, TextInput } from "../settings/more/controls";
import { freeAddressMode, lookupNip, normalizedCountry, type ContractorForm, type LookupResult } from "./contractorForm";

const IDENTIFIER_FIELD: Record<string, [string, string]> = {
  NIP: ["NIP", "0000000000"],
  PESEL: ["PESEL", "00000000000"],
  OTHER: ["Numer", "Numer identyfikacyjny"],
  IDWEW: ["ID wewnętrzny", "1234567890-00001"],
};

// Element ids: "contractor-" and the property in kebab case (taxIdValue: contractor-tax-id-value).
const fieldId = (field: string) => `contractor-${field.replace(/[A-Z]/g, (letter) => `-${letter.toLowerCase()}`)}`;

type Props = { values: ContractorForm; onChange: (field: string, text: string) => void };

export function ContractorFields({ values, onChange }: Props) {
  const [looking, setLooking] = useState(false);
  const country = normalizedCountry(values.countryCode);
  const foreign = country !== "" && country !== "PL";
  const free = freeAddressMode(values);
  const mark = (label: string) => `${label} *`;
  const [idLabel, idPlaceholder] =
    values.taxIdType === "VAT_EU" ? ["Numer VAT UE", `${country || "DE"}123456789`] : (IDENTIFIER_FIELD[values.taxIdType] ?? IDENTIFIER_FIELD.NIP);

  const lookup = async () => {
    const nip = lookupNip(values.taxIdValue);
    if (nip === null) {
      notify.error("NIP musi składać się z 10 cyfr");
      return;
    }
    setLooking(true);
    try {
      const found = (await commands.searchCompanyByNip(nip)) as LookupResult;
      onChange("name", found.name);
      onChange("regon", found.regon);
      onChange("street", found.street);
      onChange("buildingNumber", found.building_number);
      onChange("apartmentNumber", found.apartment_number);
      onChange("postalCode", found.postal_code);
      onChange("city", found.city);
      notify.success("Dane firmy zostały pobrane z GUS");
    } catch (error) {
      console.error("Company NIP lookup failed:", error);
      notify.error(formatError(error));
    } finally {
      setLooking(false);
    }
  };

  const text = (field: keyof ContractorForm, label: string, placeholder: string, extra: object = {}) => (
    <Field label={label} htmlFor={fieldId(field)}>
      <TextInput
        id={fieldId(field)}
        value={values[field] as string}
        placeholder={placeholder}
        onChange={(e) => onChange(field, e.target.value)}
        {...extra}
      />
    </Field>
  );

  const freeBox = (
    <div className="space-y-1">
      <CheckBox id="contractor-free-address" checked={free} onChange={(checked) => onChange("freeAddress", String(checked))}>
        Adres w dwóch wolnych liniach
      </CheckBox>
      <p className="text-xs text-muted-foreground">
        Dla adresów, których nie da się rozpisać na ulicę i numer, np. w Chinach czy Japonii. Linie trafiają na fakturę bez zmian.
      </p>
    </div>
  );

  return (
    <div className="space-y-4">
      <div className="grid grid-cols-[12rem_1fr_1fr] items-end gap-4">
        <Field label="Typ identyfikatora" htmlFor={fieldId("taxIdType")}>
          <SelectInput
            id={fieldId("taxIdType")}
            value={values.taxIdType}
            onChange={(e) => {
              onChange("taxIdType", e.target.value);
              onChange("taxIdValue", "");
            }}
          >
            {PARTY_TAX_ID_TYPES.map((type) => (
              <option key={type.value} value={type.value}>
                {type.label}
              </option>
            ))}
            {!PARTY_TAX_ID_TYPES.some((type) => type.value === values.taxIdType) && (
              <option value={values.taxIdType}>{IDENTIFIER_FIELD[values.taxIdType]?.[0] ?? values.taxIdType}</option>
            )}
          </SelectInput>
        </Field>
        {values.taxIdType !== "NONE" && (
          <Field label={idLabel} htmlFor={fieldId("taxIdValue")}>
            <div className="flex gap-2">
              <TextInput
                id={fieldId("taxIdValue")}
                value={values.taxIdValue}
                placeholder={idPlaceholder}
                onChange={(e) => onChange("taxIdValue", e.target.value)}
              />
              {values.taxIdType === "NIP" && (
                <Button
                                    type="button"
                  variant="outline"
                  className="px-3"
                  disabled={looking}
                  title="Szukaj firmy po NIP"
                  aria-label="Szukaj firmy po NIP"
                  onClick={() => void lookup()}
                >
                  {looking ? <Loader2 className="size-4 animate-spin" /> : <Search className="size-4" />}
                </Button>
              )}
            </div>
          </Field>
        )}
        {text("regon", "REGON", "000000000")}
      </div>
      <div className="grid grid-cols-[2fr_1fr] gap-4">
        {text("name", mark("Nazwa"), "Nazwa firmy")}
        {text("shortName", "Nazwa skrócona", "Skrót")}
      </div>
      <div className="grid grid-cols-[12rem_10rem_1fr] gap-4">
        {text("countryCode", "Kraj", "PL", { maxLength: 2, className: "uppercase" })}
        {!free && text("postalCode", country === "PL" ? mark("Kod pocztowy") : "Kod pocztowy", "00-001")}
        {!free && text("city", mark("Miasto"), "Warszawa")}
      </div>
      {free ? (
        <div className="space-y-3">
          {freeBox}
          {text("addressLine1", mark("Linia adresu 1"), "Room 1204, Building 3, 88 Chaoyang Park Road", { maxLength: 512 })}
          {text("addressLine2", "Linia adresu 2", "Chaoyang District, Beijing 100026", { maxLength: 512 })}
        </div>
      ) : (
        <>
          <div className="grid grid-cols-[2fr_1fr_1fr] gap-4">
            {text("street", "Ulica", "ul. Marszałkowska")}
            {text("buildingNumber", mark("Nr budynku"), "10")}
            {text("apartmentNumber", "Nr lokalu", "5")}
          </div>
          {foreign && freeBox}
        </>
      )}
      <div className="grid grid-cols-3 gap-4">
        {text("email", "E-mail", "kontakt@example.com", { type: "email" })}
        {text("phone", "Telefon", "+48 000 000 000")}
        <Field label="Język emaila" htmlFor={fieldId("emailLanguage")}>
          <SelectInput id={fieldId("emailLanguage")} value={values.emailLanguage} onChange={(e) => onChange("emailLanguage", e.target.value)}>
            <option value="pl">Polski</option>
            <option value="en">English</option>
            <option value="de">Deutsch</option>
          </SelectInput>
        </Field>
      </div>
      <Field label="Uwagi" htmlFor={fieldId("notes")}>
        <TextArea
          id={fieldId("notes")}
          rows={2}
          value={values.notes}
          placeholder="Dodatkowe informacje o kontrahencie..."
          onChange={(e) => onChange("notes", e.target.value)}
        />
      </Field>
      <div className="flex flex-wrap gap-6">
        <CheckBox id={fieldId("isJst")} checked={values.isJst} onChange={(checked) => onChange("isJst", String(checked))}>
          Jednostka samorządu terytorialnego (JST)
        </CheckBox>
        <CheckBox id={fieldId("isGv")} checked={values.isGv} onChange={(checked) => onChange("isGv", String(checked))}>
          Grupa VAT (GV)
        </CheckBox>
      </div>
    </div>
  );
}
