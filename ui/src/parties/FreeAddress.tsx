// The free-address switch and its two lines, shared by the party form and the company form.

import { CheckboxField, TextField } from "./controls";
import { FREE_ADDRESS_LINE_MAX } from "./partyAddress";

export function FreeAddressSwitch({
  idPrefix,
  checked,
  onCheckedChange,
}: {
  idPrefix: string;
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
}) {
  return (
    <CheckboxField
      id={`${idPrefix}-free-address`}
      checked={checked}
      onCheckedChange={onCheckedChange}
      label="Adres w dwóch wolnych liniach"
      hint="Dla adresów, których nie da się rozpisać na ulicę i numer, np. w Chinach czy Japonii. Linie trafiają na fakturę bez zmian."
    />
  );
}

export function FreeAddressLines({
  idPrefix,
  line1,
  line2,
  onChange,
  required = false,
}: {
  idPrefix: string;
  line1: string;
  line2: string;
  onChange: (field: "addressLine1" | "addressLine2", value: string) => void;
  required?: boolean;
}) {
  return (
    <div className="grid gap-3">
      <TextField
        id={`${idPrefix}-address-line1`}
        label={required ? "Linia adresu 1 *" : "Linia adresu 1"}
        placeholder="Room 1204, Building 3, 88 Chaoyang Park Road"
        maxLength={FREE_ADDRESS_LINE_MAX}
        value={line1}
        onValueChange={(value) => onChange("addressLine1", value)}
      />
      <TextField
        id={`${idPrefix}-address-line2`}
        label="Linia adresu 2"
        placeholder="Chaoyang District, Beijing 100026"
        maxLength={FREE_ADDRESS_LINE_MAX}
        value={line2}
        onValueChange={(value) => onChange("addressLine2", value)}
      />
    </div>
  );
}
