// "Płatność" and "Kurs wymiany": currency, method, paid flag, accounts and the exchange rate.

import { Loader2, Plus, Trash2 } from "lucide-react";
import { useFormContext, useFormState, useWatch } from "react-hook-form";
import { formatAccountNumber, RATE_DECIMALS } from "../../shared/texts";
import { shownDecimal } from "../../shared/decimalText";
import { DecimalInput } from "../../shared/ui/DecimalInput";
import { Button } from "../../shared/ui/button";
import {
  descriptionOnAccountChange,
  foreignBuyerAccountWarning,
  ibanFor,
  ibanLocked,
  methodFromPositions,
  onPaidToggle,
  PAYMENT_METHODS,
  showsAccounts,
} from "./couplings";
import { DateField } from "./DateField";
import { isoToShown } from "./dates";
import { Checkbox, Field, FieldError, IconButton, Section, Select, TextInput } from "./fields";
import { localDate, type InvoiceFormValues, type LiveAccount } from "./formModel";

function accountLabel(account: LiveAccount): string {
  const number = account.kind === "other" ? (account.identifier ?? "") : formatAccountNumber(account.iban || account.account_number || "");
  const head = `${account.account_name ?? ""} (${account.currency_code ?? "PLN"})`;
  return number ? `${head} - ${number}` : head;
}

type PaymentProps = {
  accounts: readonly LiveAccount[];
  currencies: string[];
  currenciesFailed: boolean;
  onCurrencyChange: (currency: string) => void;
  onMethodChange: (method: string) => void;
};

export function PaymentSection({ accounts, currencies, currenciesFailed, onCurrencyChange, onMethodChange }: PaymentProps) {
  const { control, setValue, getValues } = useFormContext<InvoiceFormValues>();
  const [currency, method, isPaid, paymentDate, split, rows, useIban] = useWatch({
    control,
    name: ["currency_code", "payment_method", "is_paid", "payment_date", "is_split_payment", "bank_accounts", "use_iban"],
  });
  const description = useWatch({ control, name: "payment_description" });
  const [direction, buyerCountry] = useWatch({ control, name: ["direction", "contractor_country_code"] });
  const accountWarning = foreignBuyerAccountWarning(
    { direction, currency_code: currency, contractor_country_code: buyerCountry, bank_accounts: rows },
    accounts,
  );
  const { errors } = useFormState({ control });
  const dirty = { shouldDirty: true } as const;
  const quiet = { shouldDirty: false } as const;

  const setRows = (next: InvoiceFormValues["bank_accounts"]) => setValue("bank_accounts", next, dirty);
  const chooseAccount = (index: number, id: string) => {
    const before = getValues("bank_accounts");
    const row = before[index];
    const opis = descriptionOnAccountChange(row, id, accounts);
    const after = before.map((entry, i) => (i === index ? { bank_account_id: id, opis_rachunku: entry.opis_rachunku } : entry));
    setRows(after);
    if (opis !== row.opis_rachunku) setValue(`bank_accounts.${index}.opis_rachunku`, opis, quiet);
    if (index === 0) setValue("use_iban", ibanFor(id, accounts), dirty);
    const patch = methodFromPositions(getValues(), before, after, accounts);
    if (patch.payment_method) setValue("payment_method", patch.payment_method, dirty);
    if (patch.payment_description !== undefined) setValue("payment_description", patch.payment_description, quiet);
  };
  const firstHasIban = rows[0] && accounts.find((account) => String(account.id) === rows[0].bank_account_id)?.iban;

  return (
    <Section title="Płatność" id="section-payment">
      <div className="grid gap-3 md:grid-cols-3">
        <Field label="Waluta" htmlFor="currency_code">
          <Select id="currency_code" value={currency} options={currencies.map((code) => ({ value: code, label: code }))} onValueChange={onCurrencyChange} />
          {currenciesFailed && <p className="text-xs text-amber-700 dark:text-amber-300">Nie udało się załadować listy walut.</p>}
        </Field>
        <Field label="Metoda płatności" htmlFor="payment_method">
          <Select id="payment_method" value={method} options={PAYMENT_METHODS} onValueChange={onMethodChange} />
        </Field>
        {method === "other" && (
          <Field label="Opis płatności" htmlFor="payment_description" error={errors.payment_description?.message}>
            <TextInput id="payment_description" placeholder="np. PayU, Przelewy24" value={description} onValueChange={(v) => setValue("payment_description", v, { shouldDirty: true, shouldValidate: errors.payment_description !== undefined })} />
          </Field>
        )}
      </div>
      <div className="mt-3 flex flex-wrap items-end gap-6">
        <Checkbox id="is_paid" label="Zapłacono" checked={isPaid} onCheckedChange={(checked) => {
          const patch = onPaidToggle(getValues(), checked, localDate());
          for (const [field, value] of Object.entries(patch)) setValue(field as "is_paid", value as boolean, dirty);
        }} />
        {isPaid && (
          <Field label="Data zapłaty" htmlFor="payment_date" error={errors.payment_date?.message}>
            <DateField id="payment_date" value={paymentDate} onChange={(iso) => setValue("payment_date", iso, dirty)} />
          </Field>
        )}
        <Checkbox id="is_split_payment" label="Mechanizm podzielonej płatności" checked={split} onCheckedChange={(checked) => setValue("is_split_payment", checked, dirty)} />
      </div>
      {showsAccounts(method) && (
        <div className="mt-4 grid gap-3" id="account-rows">
          {rows.length === 0 && (
            <Button type="button" variant="outline" className="w-fit" onClick={() => setRows([{ bank_account_id: "", opis_rachunku: "" }])}>
              <Plus className="size-4" /> Dodaj rachunek
            </Button>
          )}
          {rows.map((row, index) => (
            <div key={index} className="grid items-end gap-2 md:grid-cols-[2fr_1.5fr_auto_auto]">
              <Field label={index === 0 ? "Konto bankowe" : `Konto bankowe ${index + 1}`} htmlFor={`bank_account_${index}`}>
                <Select
                  id={`bank_account_${index}`}
                  value={row.bank_account_id}
                  options={[{ value: "", label: "- Brak -" }, ...accounts.map((account) => ({ value: String(account.id), label: accountLabel(account) }))]}
                  onValueChange={(id) => chooseAccount(index, id)}
                />
              </Field>
              <Field label="Opis rachunku" htmlFor={`opis_rachunku_${index}`}>
                <TextInput id={`opis_rachunku_${index}`} placeholder="np. konto rozliczeniowe EUR" value={row.opis_rachunku} onValueChange={(v) => setValue(`bank_accounts.${index}.opis_rachunku`, v, dirty)} />
              </Field>
              <div className="flex h-9 items-center gap-3">
                {index === 0 && firstHasIban && (
                  <Checkbox id="use_iban" label="Użyj IBAN" checked={useIban} disabled={ibanLocked(row.bank_account_id, accounts)} onCheckedChange={(checked) => setValue("use_iban", checked, dirty)} />
                )}
                {index === rows.length - 1 && rows.length < 2 && (
                  <Button type="button" variant="outline" onClick={() => setRows([...rows, { bank_account_id: "", opis_rachunku: "" }])}>
                    + Dodaj rachunek
                  </Button>
                )}
              </div>
              <IconButton aria-label={`Usuń rachunek ${index + 1}`} onClick={() => setRows(rows.filter((_, i) => i !== index))}>
                <Trash2 className="size-4" />
              </IconButton>
            </div>
          ))}
          <FieldError message={errors.bank_accounts?.message ?? errors.bank_accounts?.root?.message} />
          {accountWarning && (
            <p className="text-sm text-amber-700 dark:text-amber-300" id="foreign-account-warning" role="status">
              {accountWarning}
            </p>
          )}
        </div>
      )}
    </Section>
  );
}

// Where the rate on the form comes from: NBP's table when it has the table's number, else the user.
export function rateSource(tableNo: string, rateDate: string): string {
  const day = isoToShown(rateDate) || rateDate;
  return tableNo.trim() !== "" ? `kurs średni NBP z dnia ${day}, tabela ${tableNo.trim()}` : `kurs podany, data kursu ${day}`;
}

export const RATE_PENDING =
  "Bez kursu: przy zapisie zostanie pobrany kurs średni NBP. Gdy NBP nie odpowiada, szkic zapisze się bez kursu, a kurs zostanie pobrany w tle. Do zatwierdzenia do wysyłki kurs jest wymagany.";

type RateProps = {
  rateCopied: boolean;
  autoRate: boolean;
  autoRateFailed: boolean;
  fetching: boolean;
  onFetch: () => void;
  onRateTyped: () => void;
};

export function ExchangeRateSection({ rateCopied, autoRate, autoRateFailed, fetching, onFetch, onRateTyped }: RateProps) {
  const { control, setValue, getValues } = useFormContext<InvoiceFormValues>();
  const [currency, rate, rateDate, tableNo, vatRate] = useWatch({
    control,
    name: ["currency_code", "exchange_rate", "exchange_rate_date", "exchange_rate_table_no", "vat_exchange_rate"],
  });
  const { errors } = useFormState({ control });
  const dirty = { shouldDirty: true } as const;
  return (
    <Section title="Kurs wymiany" id="section-rate">
      {rateCopied && <p className="mb-2 text-sm text-blue-700 dark:text-blue-300">Kurs przepisany z faktury pierwotnej (art. 31b VAT)</p>}
      <div className="grid items-end gap-3 md:grid-cols-4">
        <Field label="Kurs wymiany" htmlFor="exchange_rate" error={errors.exchange_rate?.message}>
          <DecimalInput
            id="exchange_rate"
            maxDecimals={RATE_DECIMALS}
            fixedDecimals={RATE_DECIMALS}
            placeholder="np. 4,1234"
            value={rate}
            onValueChange={(v) => {
              setValue("exchange_rate", v, { shouldDirty: true, shouldValidate: errors.exchange_rate !== undefined });
              setValue("exchange_rate_table_no", "", dirty);
              onRateTyped();
            }}
          />
        </Field>
        <Field label="Data kursu" htmlFor="exchange_rate_date" error={errors.exchange_rate_date?.message}>
          <DateField
            id="exchange_rate_date"
            value={rateDate}
            onChange={(iso) => setValue("exchange_rate_date", iso, { shouldDirty: true, shouldValidate: errors.exchange_rate_date !== undefined })}
          />
        </Field>
        <Field label="Numer tabeli" htmlFor="exchange_rate_table_no">
          <TextInput id="exchange_rate_table_no" placeholder="np. 029/A/NBP/2026" value={tableNo} onValueChange={(v) => setValue("exchange_rate_table_no", v, dirty)} />
        </Field>
        <Button type="button" variant="outline" id="fetch-nbp" disabled={fetching} onClick={onFetch}>
          {fetching ? <><Loader2 className="size-4 animate-spin" /> Pobieranie...</> : "Pobierz kurs NBP"}
        </Button>
      </div>
      {autoRateFailed && <p className="mt-2 text-xs text-amber-700 dark:text-amber-300">Nie udało się odczytać ustawienia automatycznego kursu.</p>}
      {rate !== "" && rateDate !== "" && (
        <p className="mt-2 text-sm" id="rate-line">
          1 {currency} = {shownDecimal(rate)} PLN ({rateSource(tableNo, rateDate)})
        </p>
      )}
      {rate === "" && (
        <p className="mt-2 text-sm text-amber-800 dark:text-amber-200" id="rate-pending" role="status">
          {RATE_PENDING}
        </p>
      )}
      <p className="mt-1 text-xs text-muted-foreground">
        {autoRate
          ? "Kurs jest pobierany automatycznie przy zmianie waluty, daty sprzedaży lub daty wystawienia."
          : "Kliknij „Pobierz kurs NBP\", aby pobrać kurs z tabeli A NBP, lub wpisz ręcznie."}
      </p>
      <h3 className="mt-4 text-sm font-semibold">Kurs VAT (art. 106e ust. 11)</h3>
      <div className="mt-2 flex items-end gap-2">
        <Field label="Kurs do celów VAT" htmlFor="vat_exchange_rate" error={errors.vat_exchange_rate?.message} className="w-48">
          <DecimalInput id="vat_exchange_rate" maxDecimals={RATE_DECIMALS} fixedDecimals={RATE_DECIMALS} placeholder="np. 4,1234" value={vatRate} onValueChange={(v) => setValue("vat_exchange_rate", v, dirty)} />
        </Field>
        <Button type="button" variant="outline" disabled={rate === ""} onClick={() => setValue("vat_exchange_rate", getValues("exchange_rate"), dirty)}>
          Użyj kursu umownego
        </Button>
      </div>
      <p className="mt-1 text-xs text-muted-foreground">
        Kurs NBP z dnia poprzedzającego powstanie obowiązku podatkowego (dział VI ustawy o VAT). Wymagany dla faktur walutowych z VAT. Pozostaw puste, aby nie podawać na fakturze podatku przeliczonego na złote.
      </p>
    </Section>
  );
}
