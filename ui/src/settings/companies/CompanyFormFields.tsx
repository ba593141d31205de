// The fields of the company form, the same for a new and an edited company; the correction
// numbering block only when editing.

import { useMemo } from "react";
import { CountryPicker } from "../../parties/CountryPicker";
import { CheckboxField, Label, TextField } from "../../parties/controls";
import { FreeAddressLines, FreeAddressSwitch } from "../../parties/FreeAddress";
import { nipTyped, useNipLookup } from "../../parties/nipLookup";
import { NipSearchButton } from "../../parties/NipSearchButton";
import { isForeignCountry } from "../../parties/countries";
import { ACCENT_STYLES } from "../../shared/accent";
import { ACCENT_COLORS, type AccentColor } from "../../shared/queryClient";
import { cn } from "../../shared/ui/cn";
import {
  DEFAULT_CORRECTION_PATTERN,
  DEFAULT_DOWNLOAD_PATTERN,
  DEFAULT_INVOICE_PATTERN,
  downloadNamePreview,
  numberPreview,
  isFreeAddressMode,
  previewLine,
  withCorrectionNumbering,
  type CompanyForm,
} from "./companyForm";

const ACCENT_NAMES: Record<AccentColor, string> = {
  blue: "Niebieski",
  green: "Zielony",
  amber: "Bursztynowy",
  red: "Czerwony",
  purple: "Fioletowy",
  pink: "Różowy",
  teal: "Morski",
  indigo: "Indygo",
  orange: "Pomarańczowy",
  cyan: "Turkusowy",
};

const NUMBER_SYMBOLS: [string, string][] = [
  ["{YYYY}", "rok 4-cyfrowy"],
  ["{YY}", "rok 2-cyfrowy"],
  ["{MM}", "miesiąc"],
  ["{DD}", "dzień"],
  ["{NNN}", "numer 3-cyfrowy"],
  ["{NN}", "2-cyfrowy"],
  ["{N}", "bez zer wiodących"],
];

const FILE_SYMBOLS: [string, string][] = [
  ["{NUMER}", "numer faktury"],
  ["{KONTRAHENT}", "nazwa kontrahenta"],
  ["{DATA}", "data wystawienia"],
  ["{YYYY}", "rok"],
  ["{MM}", "miesiąc"],
  ["{DD}", "dzień"],
  ["{KSEF}", "numer KSeF"],
  ["{KIERUNEK}", "wystawiona/otrzymana"],
];

function Symbols({ symbols }: { symbols: [string, string][] }) {
  return (
    <p className="text-xs text-muted-foreground">
      Symbole:{" "}
      {symbols.map(([symbol, meaning], index) => (
        <span key={symbol}>
          <code className="rounded bg-muted px-1">{symbol}</code> {meaning}
          {index < symbols.length - 1 ? ", " : "."}
        </span>
      ))}
    </p>
  );
}

type Props = { form: CompanyForm; setForm: (form: CompanyForm) => void; editing: boolean };

export function CompanyFormFields({ form, setForm, editing }: Props) {
  const set = (field: string, value: string) => setForm({ ...form, [field]: value });
  const shown = (field: string, fallback = "") => form[field] ?? fallback;
  const free = isFreeAddressMode(form);
  const today = useMemo(() => new Date(), []);
  const { lookup, pending } = useNipLookup((result) =>
    setForm({
      ...form,
      company_name: result.name,
      regon: result.regon,
      street: result.street,
      building_number: result.building_number,
      apartment_number: result.apartment_number,
      postal_code: result.postal_code,
      city: result.city,
    }),
  );
  const invoicePattern = shown("invoice_number_pattern", DEFAULT_INVOICE_PATTERN);
  const correctionOn = form.correction_numbering_enabled === "true";
  const correctionPattern = shown("correction_number_pattern", DEFAULT_CORRECTION_PATTERN);
  const downloadPattern = shown("download_filename_pattern", DEFAULT_DOWNLOAD_PATTERN);
  const accent = (ACCENT_COLORS as readonly string[]).includes(form.accent_color ?? "") ? form.accent_color : "blue";

  return (
    <div className="grid gap-4" data-form="company">
      <div className="grid gap-3 sm:grid-cols-2">
        <TextField
          id="company-nip"
          label="NIP"
          value={shown("nip")}
          onValueChange={(value) => {
            set("nip", value);
            nipTyped(value);
          }}
          adornment={
            <NipSearchButton pending={pending} onClick={() => void lookup(shown("nip"))} />
          }
        />
        <TextField id="company-name" label="Nazwa firmy" value={shown("company_name")} onValueChange={(v) => set("company_name", v)} />
      </div>
      <div className="grid gap-3 sm:grid-cols-3">
        <TextField id="company-regon" label="REGON" value={shown("regon")} onValueChange={(v) => set("regon", v)} />
        <TextField id="company-krs" label="KRS" value={shown("krs")} onValueChange={(v) => set("krs", v)} />
        <CountryPicker id="company-country" value={shown("country_code")} onChange={(code) => set("country_code", code)} />
      </div>

      {free ? (
        <div className="grid gap-3">
          <FreeAddressSwitch idPrefix="company" checked onCheckedChange={(on) => set("free_address", String(on))} />
          <FreeAddressLines
            idPrefix="company"
            line1={shown("address_line1")}
            line2={shown("address_line2")}
            onChange={(field, value) => set(field === "addressLine1" ? "address_line1" : "address_line2", value)}
          />
        </div>
      ) : (
        <div className="grid gap-3">
          <div className="grid gap-3 sm:grid-cols-[2fr_1fr_1fr]">
            <TextField id="company-street" label="Ulica" value={shown("street")} onValueChange={(v) => set("street", v)} />
            <TextField
              id="company-building-number"
              label="Nr budynku"
              value={shown("building_number")}
              onValueChange={(v) => set("building_number", v)}
            />
            <TextField
              id="company-apartment-number"
              label="Nr lokalu"
              value={shown("apartment_number")}
              onValueChange={(v) => set("apartment_number", v)}
            />
          </div>
          <div className="grid gap-3 sm:grid-cols-[1fr_2fr]">
            <TextField
              id="company-postal-code"
              label="Kod pocztowy"
              value={shown("postal_code")}
              onValueChange={(v) => set("postal_code", v)}
            />
            <TextField id="company-city" label="Miasto" value={shown("city")} onValueChange={(v) => set("city", v)} />
          </div>
          {isForeignCountry(form.country_code) && (
            <FreeAddressSwitch idPrefix="company" checked={false} onCheckedChange={(on) => set("free_address", String(on))} />
          )}
        </div>
      )}

      <div className="grid gap-3 sm:grid-cols-2">
        <TextField id="company-email" type="email" label="Email" value={shown("email")} onValueChange={(v) => set("email", v)} />
        <TextField id="company-phone" label="Telefon" value={shown("phone")} onValueChange={(v) => set("phone", v)} />
      </div>

      <div className="grid gap-2">
        <div className="grid gap-3 sm:grid-cols-[2fr_1fr]">
          <TextField
            id="company-invoice-pattern"
            label="Wzorzec numeru faktury"
            value={invoicePattern}
            onValueChange={(v) => set("invoice_number_pattern", v)}
          />
          {editing && (
            <TextField
              id="company-next-sequence"
              label="Następny NNN"
              type="number"
              min={1}
              value={shown("next_invoice_sequence", "1")}
              onValueChange={(v) => set("next_invoice_sequence", v)}
            />
          )}
        </div>
        <Symbols symbols={NUMBER_SYMBOLS} />
        <p className="text-sm" data-preview="invoice-number">
          Następny numer faktury: {previewLine(invoicePattern, shown("next_invoice_sequence", "1"), today)}
        </p>
      </div>

      {editing && (
        <div className="grid gap-2 rounded-md border border-border p-3">
          <CheckboxField
            id="company-correction-numbering"
            label="Osobna numeracja dla faktur korygujących"
            checked={correctionOn}
            onCheckedChange={(on) => setForm(withCorrectionNumbering(form, on))}
          />
          <p className="text-xs text-muted-foreground">
            Gdy włączone, faktury korygujące (korekty faktur VAT, zaliczkowych i rozliczeniowych) dostają własną pulę numeryczną — np.{" "}
            <code>FKOR/2026/05/001</code> zamiast wpadania w ciąg <code>FV/2026/05/...</code> razem z fakturami
            regularnymi.
          </p>
          {correctionOn && (
            <>
              <div className="grid gap-3 sm:grid-cols-[2fr_1fr]">
                <TextField
                  id="company-correction-pattern"
                  label="Wzorzec numeru korygującej"
                  value={correctionPattern}
                  onValueChange={(v) => set("correction_number_pattern", v)}
                />
                <TextField
                  id="company-next-correction-sequence"
                  label="Następny NNN"
                  type="number"
                  min={1}
                  value={shown("next_correction_sequence", "1")}
                  onValueChange={(v) => set("next_correction_sequence", v)}
                />
              </div>
              <p className="text-sm" data-preview="correction-number">
                Następna korygująca: {previewLine(correctionPattern, shown("next_correction_sequence", "1"), today)}
              </p>
            </>
          )}
        </div>
      )}

      <div className="grid gap-2">
        <TextField
          id="company-download-pattern"
          label="Wzorzec nazwy pobieranego pliku"
          value={downloadPattern}
          onValueChange={(v) => set("download_filename_pattern", v)}
        />
        <Symbols symbols={FILE_SYMBOLS} />
        <p className="text-sm" data-preview="download-name">
          Podgląd: {downloadNamePreview(downloadPattern, numberPreview(invoicePattern, shown("next_invoice_sequence", "1"), today), today)}
        </p>
      </div>

      <div className="grid gap-2">
        <Label>Kolor akcentu</Label>
        <div className="flex flex-wrap gap-2">
          {ACCENT_COLORS.map((color) => (
            <button
              key={color}
              type="button"
              title={ACCENT_NAMES[color]}
              aria-label={ACCENT_NAMES[color]}
              aria-pressed={accent === color}
              data-accent={color}
              onClick={() => set("accent_color", color)}
              className={cn(
                "size-7 rounded-full transition-opacity",
                ACCENT_STYLES[color].dot,
                accent === color ? "ring-2 ring-ring ring-offset-2 ring-offset-background" : "opacity-40 hover:opacity-100",
              )}
            />
          ))}
        </div>
      </div>
    </div>
  );
}
