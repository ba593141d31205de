// "Kontrahent" and "Dodatkowe podmioty".

import { Plus, Trash2 } from "lucide-react";
import { useFormContext, useFormState, useWatch } from "react-hook-form";
import { Button } from "../../shared/ui/button";
import { contractorOptionLabel, onBuyerChoice, onBuyerEdit, onSubjectEdit, subjectFromContractor, type Contractor } from "./couplings";
import { Checkbox, Collapsible, Field, FieldError, IconButton, Select } from "./fields";
import { blankSubject, type InvoiceFormValues, type SubjectValues } from "./formModel";
import { PartyForm } from "../../parties/PartyForm";

const contractorOptions = (contractors: readonly Contractor[]) => [
  { value: "", label: "- Wybierz kontrahenta -" },
  ...contractors.map((contractor) => ({ value: String(contractor.id), label: contractorOptionLabel(contractor) })),
];

const BUYER_NAMES = [
  "contractor_id",
  "contractor_name",
  "contractor_short_name",
  "contractor_tax_id_type",
  "contractor_tax_id_value",
  "contractor_country_code",
  "contractor_postal_code",
  "contractor_city",
  "contractor_street",
  "contractor_building_number",
  "contractor_apartment_number",
  "contractor_free_address",
  "contractor_address_line1",
  "contractor_address_line2",
  "save_contractor",
] as const;

// `notice`: what the last save said of a missing buyer; it stands while the name is empty.
export function BuyerSection({ contractors, notice = null }: { contractors: readonly Contractor[]; notice?: string | null }) {
  const { control, setValue, getValues } = useFormContext<InvoiceFormValues>();
  // Only the buyer's fields: watching the whole form would copy every line at each keystroke.
  const watched = useWatch({ control, name: BUYER_NAMES });
  const values = Object.fromEntries(BUYER_NAMES.map((name, i) => [name, watched[i]])) as Partial<InvoiceFormValues>;
  const { errors } = useFormState({ control });
  const apply = (patch: Partial<InvoiceFormValues>) => {
    for (const [field, value] of Object.entries(patch))
      setValue(field as keyof InvoiceFormValues, value as never, { shouldDirty: true, shouldValidate: errors[field as keyof InvoiceFormValues] !== undefined });
  };
  const listed = values.contractor_id ?? "";
  return (
    <section className="rounded-lg border border-border bg-card p-4" id="section-buyer">
      <h2 className="mb-3 text-base font-semibold">Kontrahent</h2>
      <Field label="Wybierz z listy (opcjonalnie)" htmlFor="contractor_id" className="mb-3">
        <Select id="contractor_id" value={listed} options={contractorOptions(contractors)} onValueChange={(id) => apply(onBuyerChoice(id, contractors))} />
      </Field>
      <PartyForm
        values={{
          name: values.contractor_name ?? "",
          shortName: values.contractor_short_name ?? "",
          taxIdType: values.contractor_tax_id_type ?? "NIP",
          taxIdValue: values.contractor_tax_id_value ?? "",
          countryCode: values.contractor_country_code ?? "PL",
          postalCode: values.contractor_postal_code ?? "",
          city: values.contractor_city ?? "",
          street: values.contractor_street ?? "",
          buildingNumber: values.contractor_building_number ?? "",
          apartmentNumber: values.contractor_apartment_number ?? "",
          freeAddress: values.contractor_free_address ?? false,
          addressLine1: values.contractor_address_line1 ?? "",
          addressLine2: values.contractor_address_line2 ?? "",
        }}
        allowFreeAddressLines
        fieldErrors={{ name: errors.contractor_name?.message, taxIdValue: errors.contractor_nip?.message }}
        nameNote={
          notice !== null && (values.contractor_name ?? "").trim() === "" ? (
            <span role="status" id="buyer-missing-notice" className="block text-sm text-amber-800 dark:text-amber-300">
              {notice}
            </span>
          ) : undefined
        }
        onFieldChange={(property, text) => {
          const patch = onBuyerEdit(getValues(), property, text);
          if (patch) apply(patch);
        }}
      />
      <FieldError message={errors.contractor_address_line1?.message} />
      {listed === "" && (
        <div className="mt-3">
          <Checkbox id="save_contractor" label="Zapisz kontrahenta na liście" checked={values.save_contractor ?? false} onCheckedChange={(checked) => apply({ save_contractor: checked })} />
          <FieldError message={errors.save_contractor?.message} />
        </div>
      )}
    </section>
  );
}

export const ROLES = [
  "1 - Faktor",
  "2 - Odbiorca (jednostka wewnętrzna nabywcy)",
  "3 - Podmiot pierwotny",
  "4 - Dodatkowy nabywca",
  "5 - Wystawca faktury (w imieniu podatnika)",
  "6 - Dokonujący płatności",
  "7 - JST — wystawca",
  "8 - JST — odbiorca",
  "9 - Członek grupy VAT — wystawca",
  "10 - Członek grupy VAT — odbiorca",
  "11 - Pracownik",
].map((label, i) => ({ value: String(i + 1), label }));

export const partyValues = (subject: SubjectValues) => ({
  name: subject.name,
  shortName: subject.short_name,
  taxIdType: subject.tax_id_type,
  taxIdValue: subject.tax_id_value,
  countryCode: subject.country_code,
  postalCode: subject.postal_code,
  city: subject.city,
  street: subject.street,
  buildingNumber: subject.building_number,
  apartmentNumber: subject.apartment_number,
  freeAddress: subject.free_address,
  addressLine1: subject.address_line1,
  addressLine2: subject.address_line2,
});

export function SubjectsSection({ contractors, open, onToggle }: { contractors: readonly Contractor[]; open: boolean; onToggle: () => void }) {
  const { control, setValue, getValues } = useFormContext<InvoiceFormValues>();
  const subjects = useWatch({ control, name: "additional_subjects" });
  const { errors } = useFormState({ control });
  const setSubjects = (next: SubjectValues[]) =>
    setValue("additional_subjects", next, { shouldDirty: true, shouldValidate: errors.additional_subjects !== undefined });
  // Read afresh: the party form reports a type change and the emptied identifier in a row.
  const update = (index: number, change: (subject: SubjectValues) => SubjectValues) =>
    setSubjects(getValues("additional_subjects").map((entry, i) => (i === index ? change(entry) : entry)));
  return (
    <Collapsible id="section-subjects" title="Dodatkowe podmioty" open={open} onToggle={onToggle} mark={subjects.length > 0 ? "(wypełnione)" : undefined}>
      <div className="grid gap-4">
        {subjects.map((subject, index) => {
          const subjectErrors = errors.additional_subjects?.[index];
          return (
            <div key={index} className="rounded-md border border-border p-3" data-subject={index}>
              <div className="mb-2 flex items-center justify-between">
                <h3 className="font-semibold">Podmiot {index + 1}</h3>
                <IconButton aria-label={`Usuń podmiot ${index + 1}`} onClick={() => setSubjects(subjects.filter((_, i) => i !== index))}>
                  <Trash2 className="size-4" />
                </IconButton>
              </div>
              <div className="mb-3 grid gap-3 sm:grid-cols-2">
                <Field label="Rola" htmlFor={`subject-${index}-rola`} error={subjectErrors?.rola?.message}>
                  <Select id={`subject-${index}-rola`} value={subject.rola} options={ROLES} onValueChange={(rola) => update(index, (current) => ({ ...current, rola }))} />
                </Field>
                <Field label="Wybierz z listy (opcjonalnie)" htmlFor={`subject-${index}-contractor`}>
                  <Select
                    id={`subject-${index}-contractor`}
                    value={subject.contractor_id}
                    options={contractorOptions(contractors)}
                    onValueChange={(id) => {
                      const contractor = contractors.find((entry) => String(entry.id) === id);
                      update(index, (current) => (contractor ? subjectFromContractor(current, contractor) : { ...current, contractor_id: "" }));
                    }}
                  />
                </Field>
              </div>
              <PartyForm
                values={partyValues(subject)}
                idPrefix={`subject-${index}`}
                identifierTypes="subject"
                allowFreeAddressLines
                fieldErrors={{ name: subjectErrors?.name?.message, taxIdValue: subjectErrors?.tax_id_value?.message }}
                onFieldChange={(property, text) => update(index, (current) => onSubjectEdit(current, property, text))}
              />
              <FieldError message={subjectErrors?.address_line1?.message} />
            </div>
          );
        })}
        <Button type="button" variant="outline" className="w-fit" onClick={() => setSubjects([...subjects, blankSubject()])}>
          <Plus className="size-4" /> Dodaj podmiot
        </Button>
      </div>
    </Collapsible>
  );
}
