// The screen that edits one stored invoice template, in place of the settings tabs. It keeps
// the editor's line, subject and payment rules, with what makes a template differ: three
// types, a payment term in days under the settings' limit, at most two accounts.

import { useQuery } from "@tanstack/react-query";
import { ArrowLeft, Plus, SlidersHorizontal, Trash2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useActionBarSpace } from "../shared/ui/actionBarSpace";
import { ACCENT_STYLES } from "../shared/accent";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { queries } from "../shared/queries";
import { logQueryFailure, toCompanyInfo, useActiveCompany } from "../shared/queryClient";
import { formatAccountNumber, formatCurrency } from "../shared/texts";
import { useMaxTemplatePaymentDays, useUpdateInvoiceTemplate } from "../shared/templates";
import { Button } from "../shared/ui/button";
import { cn } from "../shared/ui/cn";
import { DecimalInput } from "../shared/ui/DecimalInput";
import { INVOICE_TYPE_LABELS, TEMPLATE_INVOICE_TYPES } from "../shared/vocabulary";
import { useInvoiceForm } from "../stores/invoiceFormStore";
import { navigationGuard } from "../stores/navigationGuard";
import { modalDialogOpen } from "../settings/more/controls";
import { lineAmounts, netFromGrossText, totals } from "../invoices/editor/amounts";
import {
  contractorOptionLabel,
  currencyOptions,
  descriptionOnAccountChange,
  methodFromPositions,
  onMethodAccounts,
  PAYMENT_METHODS,
  showsAccounts,
  onSubjectEdit,
  subjectFromContractor,
  type Contractor,
  type Remembered,
} from "../invoices/editor/couplings";
import { Checkbox, Collapsible, Field, FieldError, IconButton, Section, Select, TextInput, inputClass } from "../invoices/editor/fields";
import { blankLine, blankSubject, type AccountRow, type LineValues, type LiveAccount, type SubjectValues } from "../invoices/editor/formModel";
import { LegalBasisField } from "../invoices/editor/LegalBasisField";
import { partyValues, ROLES } from "../invoices/editor/BuyerSection";
import { PartyForm } from "../parties/PartyForm";
import { EXEMPTION_BASIS_TYPES, GTU_CODES, vatRateLabel, vatRateOptions } from "../invoices/editor/vatRates";
import {
  ACCOUNT_WITHOUT_ID_WARNING,
  DEFAULT_DAY_LIMIT,
  formFromTemplate,
  issueLabel,
  issuesByPath,
  lineDepositTotal,
  MARGIN_PROCEDURES,
  positionsText,
  startingGrossText,
  templateIssues,
  templateUpdatePayload,
  unsupportedTypeLabel,
  unsupportedTypeNote,
  type TemplateFormValues,
  type TemplateRecord,
} from "./templateForm";

type Props = { template: TemplateRecord; onCancel: () => void; onSaved: () => void };

function grossTextsOf(lines: readonly LineValues[]): Record<string, string> {
  const texts: Record<string, string> = {};
  for (const line of lines) {
    const text = startingGrossText(line);
    if (text !== undefined) texts[line.key] = text;
  }
  return texts;
}

// The values without the lines' own keys, which differ on every load.
const comparable = (values: TemplateFormValues) => JSON.stringify({ ...values, line_items: values.line_items.map(({ key: _key, ...line }) => line) });

function accountLabel(account: LiveAccount): string {
  const base = `${account.account_name ?? ""} (${account.currency_code ?? "PLN"})`;
  if (account.kind === "other") return account.identifier ? `${base} - ${account.identifier}` : base;
  const number = account.iban || account.account_number;
  return number ? `${base} - ${formatAccountNumber(number)}` : base;
}

export function TemplateForm({ template, onCancel, onSaved }: Props) {
  const actionBar = useActionBarSpace();
  const company = toCompanyInfo(useActiveCompany().data);
  const cid = company?.id;
  const contractorsQuery = useQuery(queries.contractors(cid));
  const accountsQuery = useQuery(queries.bankAccounts(cid));
  const currenciesQuery = useQuery(queries.allowedCurrencies());
  const limitQuery = useMaxTemplatePaymentDays();
  logQueryFailure(contractorsQuery.isError, contractorsQuery.error, "load contractors");
  logQueryFailure(accountsQuery.isError, accountsQuery.error, "load bank accounts");
  logQueryFailure(currenciesQuery.isError, currenciesQuery.error, "load allowed currencies");
  const contractors = (contractorsQuery.data ?? []) as Contractor[];
  const accounts = (accountsQuery.data ?? []) as LiveAccount[];
  const limit = typeof limitQuery.data === "number" ? limitQuery.data : DEFAULT_DAY_LIMIT;
  const update = useUpdateInvoiceTemplate();

  const [values, setValues] = useState<TemplateFormValues>(() => formFromTemplate(template));
  const [grossTexts, setGrossTexts] = useState<Record<string, string>>(() => grossTextsOf(values.line_items));
  const [openExtras, setOpenExtras] = useState<Set<string>>(new Set());
  const [errors, setErrors] = useState<Map<string, string> | null>(null);
  const remembered = useRef<Remembered>(null);
  const subjectsOpen = useInvoiceForm((state) => state.additionalSubjectsExpanded);
  const setSubjectsOpen = useInvoiceForm((state) => state.setAdditionalSubjectsExpanded);

  // The values follow the record given; a template with subjects opens their card once.
  useEffect(() => {
    const loaded = formFromTemplate(template);
    setValues(loaded);
    setGrossTexts(grossTextsOf(loaded.line_items));
    setOpenExtras(new Set());
    setErrors(null);
    if (loaded.additional_subjects.length > 0) setSubjectsOpen(true);
  }, [template, setSubjectsOpen]);

  // A method "other" stored without a description takes its first position's text, once.
  const filledOnce = useRef(false);
  useEffect(() => {
    if (filledOnce.current || accounts.length === 0) return;
    filledOnce.current = true;
    setValues((current) => {
      if (current.payment_method !== "other" || current.payment_description.trim() !== "") return current;
      const text = positionsText(current.bank_accounts, accounts);
      return text === "" ? current : { ...current, payment_description: text };
    });
  }, [accounts]);

  // Unsaved changes hold a move to another page and Escape (both ask, as in the invoice
  // editor); "Anuluj" and "Wróć do ustawień" are the user's own choice and leave at once.
  const loadedText = useMemo(() => comparable(formFromTemplate(template)), [template]);
  const dirty = comparable(values) !== loadedText;
  useEffect(() => {
    navigationGuard.getState().setDirty(dirty);
  }, [dirty]);
  useEffect(() => () => navigationGuard.getState().setDirty(false), []);

  // Escape leaves the form unless a dialog is open over it; with unsaved changes it asks first.
  const cancelRef = useRef(onCancel);
  cancelRef.current = onCancel;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || modalDialogOpen()) return;
      event.preventDefault();
      navigationGuard.getState().guardedNavigate(() => cancelRef.current());
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const recheck = (next: TemplateFormValues) => {
    if (errors !== null) setErrors(issuesByPath(templateIssues(next, limit, template.payment_days)));
  };
  const patch = (changes: Partial<TemplateFormValues>) =>
    setValues((current) => {
      const next = { ...current, ...changes };
      recheck(next);
      return next;
    });
  const setLine = (index: number, changes: Partial<LineValues>) =>
    patch({ line_items: values.line_items.map((line, i) => (i === index ? { ...line, ...changes } : line)) });
  // Read afresh: the party form reports a type change and the emptied identifier in a row.
  const setSubject = (index: number, change: (subject: SubjectValues) => SubjectValues) =>
    setValues((current) => {
      const next = { ...current, additional_subjects: current.additional_subjects.map((s, i) => (i === index ? change(s) : s)) };
      recheck(next);
      return next;
    });
  const error = (path: string) => errors?.get(path);

  const changeMethod = (method: string) => {
    const { patch: accountPatch, remembered: next } = onMethodAccounts(values, values.payment_method, method, remembered.current, accounts);
    remembered.current = next;
    patch({ ...accountPatch, payment_method: method });
  };
  const changeAccounts = (rows: AccountRow[]) => {
    const methodPatch = methodFromPositions(values, values.bank_accounts, rows, accounts);
    patch({ bank_accounts: rows, ...methodPatch });
  };
  const chooseAccount = (index: number, id: string) =>
    changeAccounts(
      values.bank_accounts.map((row, i) =>
        i === index ? { bank_account_id: id, opis_rachunku: descriptionOnAccountChange(row, id, accounts) } : row,
      ),
    );

  const removeLine = (index: number) => {
    const removed = values.line_items[index];
    setGrossTexts(({ [removed.key]: _gone, ...rest }) => rest);
    setOpenExtras((current) => new Set([...current].filter((key) => key !== removed.key)));
    patch({ line_items: values.line_items.filter((_, i) => i !== index) });
  };

  const submit = () => {
    const issues = templateIssues(values, limit, template.payment_days);
    if (issues.length > 0) {
      setErrors(issuesByPath(issues));
      if (issues.some((issue) => issue.path[0] === "additional_subjects")) setSubjectsOpen(true);
      const depositLines = issues.filter((issue) => issue.path[0] === "line_items" && issue.path[2] === "deposit_per_unit");
      if (depositLines.length > 0)
        setOpenExtras((current) => new Set([...current, ...depositLines.map((issue) => values.line_items[issue.path[1] as number].key)]));
      const entries: string[] = [];
      for (const issue of issues) {
        const label = issueLabel(issue.path);
        const entry = label ? `${label} — ${issue.message}` : issue.message;
        if (!entries.includes(entry)) entries.push(entry);
      }
      notify.error(`Nie można zapisać. Popraw: ${entries.slice(0, 3).join("; ")}${entries.length > 3 ? "; ..." : ""}`);
      return;
    }
    const { payload, droppedDescription } = templateUpdatePayload(values, accounts);
    if (droppedDescription) {
      console.warn("Template account row without an account dropped");
      notify.warning(ACCOUNT_WITHOUT_ID_WARNING);
    }
    update.mutate(
      { id: template.id, payload },
      {
        onSuccess: () => {
          navigationGuard.getState().setDirty(false);
          notify.success("Szablon został zaktualizowany");
          onSaved();
        },
        onError: (failure) => {
          console.error("Failed to update template:", failure);
          notify.error(`Nie udało się zaktualizować szablonu: ${formatError(failure)}`);
        },
      },
    );
  };

  const storedTypeLabel = unsupportedTypeLabel(template.invoice_type);
  const typeOptions = [
    ...(storedTypeLabel !== null ? [{ value: "", label: "— wybierz typ —", disabled: true }] : []),
    ...TEMPLATE_INVOICE_TYPES.map((type) => ({ value: type, label: INVOICE_TYPE_LABELS[type] })),
  ];
  const currency = values.currency_code || "PLN";
  const currencies = currencyOptions(currenciesQuery.data, values.currency_code);
  const sum = totals(values.line_items);
  const listError = error("line_items");

  return (
    <div className="flex min-h-full flex-col" data-page="template-form">
      <div className="flex-1 space-y-4 p-6">
        <div className="flex items-center gap-3">
          <Button variant="ghost" id="template-back" onClick={onCancel}>
            <ArrowLeft className="size-4" /> Wróć do ustawień
          </Button>
          <h1 className="text-2xl font-semibold">Edytuj szablon</h1>
        </div>
        {company && (
          <div className={cn("rounded-md border-l-4 px-3 py-1.5 text-sm font-medium", ACCENT_STYLES[company.accent_color].edge, ACCENT_STYLES[company.accent_color].pale)}>
            {company.company_name}
          </div>
        )}
        {listError && <div className="rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-700 dark:bg-red-950 dark:text-red-300">{listError}</div>}
        {update.isError && (
          <div role="alert" className="rounded-md border border-destructive/40 bg-destructive/10 p-3 text-sm text-destructive-foreground">
            {formatError(update.error)}
          </div>
        )}

        <Section title="Dane podstawowe">
          <div className="grid gap-4 md:grid-cols-3">
            <Field label="Nazwa szablonu" htmlFor="template-name" error={error("name")}>
              <TextInput id="template-name" placeholder="np. Faktura dla Klienta X" value={values.name} onValueChange={(name) => patch({ name })} />
            </Field>
            <Field label="Typ" htmlFor="template-type" error={error("invoice_type")}>
              <Select
                id="template-type"
                className={cn(values.invoice_type === "" && "border-red-500")}
                value={values.invoice_type}
                options={typeOptions}
                onValueChange={(invoice_type) => patch({ invoice_type, margin_procedure_type: invoice_type === "MARGIN" ? values.margin_procedure_type : "" })}
              />
              {storedTypeLabel !== null && values.invoice_type === "" && (
                <p className="text-sm text-red-600 dark:text-red-400" id="template-type-note">
                  {unsupportedTypeNote(storedTypeLabel)}
                </p>
              )}
            </Field>
            {values.invoice_type === "MARGIN" && (
              <Field label="Procedura marży" htmlFor="template-margin" error={error("margin_procedure_type")}>
                <Select
                  id="template-margin"
                  value={values.margin_procedure_type}
                  options={[{ value: "", label: "-- Wybierz --" }, ...MARGIN_PROCEDURES]}
                  onValueChange={(margin_procedure_type) => patch({ margin_procedure_type })}
                />
              </Field>
            )}
          </div>
        </Section>

        <Section title="Kontrahent">
          <Select
            id="template-contractor"
            aria-label="Kontrahent"
            value={values.contractor_id}
            options={[{ value: "", label: "- Wybierz kontrahenta -" }, ...contractors.map((c) => ({ value: String(c.id), label: contractorOptionLabel(c) }))]}
            onValueChange={(contractor_id) => patch({ contractor_id })}
          />
        </Section>

        <Collapsible
          title="Dodatkowe podmioty"
          open={subjectsOpen}
          onToggle={() => setSubjectsOpen(!subjectsOpen)}
          mark={values.additional_subjects.length > 0 ? "(wypełnione)" : undefined}
        >
          <div className="space-y-3">
            {values.additional_subjects.map((subject, i) => (
              <SubjectCard
                key={i}
                index={i}
                subject={subject}
                contractors={contractors}
                error={(field) => error(`additional_subjects.${i}.${field}`)}
                onChange={(change) => setSubject(i, change)}
                onRemove={() => patch({ additional_subjects: values.additional_subjects.filter((_, j) => j !== i) })}
              />
            ))}
            <Button variant="outline" onClick={() => patch({ additional_subjects: [...values.additional_subjects, blankSubject()] })}>
              <Plus className="size-4" /> Dodaj podmiot
            </Button>
          </div>
        </Collapsible>

        <Section title="Pozycje szablonu">
          <div className="overflow-x-auto">
            <table className="w-full min-w-[900px] table-fixed text-sm" id="template-lines">
              <thead>
                <tr className="text-left text-muted-foreground">
                  <th className="p-1 font-medium">Nazwa</th>
                  <th className="w-20 p-1 font-medium">J.m.</th>
                  <th className="w-24 p-1 font-medium">Ilość</th>
                  <th className="w-36 p-1 font-medium">Cena</th>
                  <th className="w-36 p-1 font-medium">VAT</th>
                  <th className="w-20 p-1 font-medium">Rabat %</th>
                  <th className="w-28 p-1 text-right font-medium">Netto</th>
                  <th className="w-28 p-1 text-right font-medium">Brutto</th>
                  <th className="w-20 p-1" />
                </tr>
              </thead>
              <tbody>
                {values.line_items.map((line, i) => (
                  <LineRow
                    key={line.key}
                    index={i}
                    line={line}
                    currency={currency}
                    grossText={grossTexts[line.key]}
                    extrasOpen={openExtras.has(line.key)}
                    canRemove={values.line_items.length > 1}
                    error={(field) => error(`line_items.${i}.${field}`)}
                    onChange={(changes) => setLine(i, changes)}
                    onGrossText={(text) => setGrossTexts((current) => ({ ...current, [line.key]: text }))}
                    onToggleExtras={() =>
                      setOpenExtras((current) => {
                        const next = new Set(current);
                        if (next.has(line.key)) next.delete(line.key);
                        else next.add(line.key);
                        return next;
                      })
                    }
                    onRemove={() => removeLine(i)}
                  />
                ))}
              </tbody>
            </table>
          </div>
          <div className="mt-3 flex items-center justify-between">
            <Button variant="outline" id="template-add-line" onClick={() => patch({ line_items: [...values.line_items, blankLine()] })}>
              <Plus className="size-4" /> Dodaj pozycję
            </Button>
            <p className="text-sm" id="template-totals">
              Razem: <span className="font-medium">{formatCurrency(sum.net, currency)}</span> netto,{" "}
              <span className="font-semibold">{formatCurrency(sum.gross, currency)}</span> brutto
            </p>
          </div>
        </Section>

        <Section title="Płatność">
          <div className="grid gap-4 md:grid-cols-3">
            <Field label="Waluta" htmlFor="template-currency">
              <Select id="template-currency" value={values.currency_code} options={currencies.map((code) => ({ value: code, label: code }))} onValueChange={(currency_code) => patch({ currency_code })} />
              {currenciesQuery.isError && <p className="text-sm text-red-600 dark:text-red-400">Nie udało się załadować listy walut.</p>}
            </Field>
            <Field label="Metoda płatności" htmlFor="template-method">
              <Select id="template-method" value={values.payment_method} options={PAYMENT_METHODS} onValueChange={changeMethod} />
            </Field>
            {values.payment_method === "other" && (
              <Field label="Opis płatności" htmlFor="template-payment-description" error={error("payment_description")}>
                <TextInput
                  id="template-payment-description"
                  placeholder="np. PayU, Przelewy24"
                  value={values.payment_description}
                  onValueChange={(payment_description) => patch({ payment_description })}
                />
              </Field>
            )}
          </div>
          {showsAccounts(values.payment_method) && (
            <div className="mt-4 space-y-3" id="template-accounts">
              {values.bank_accounts.map((row, i) => (
                <div key={i} className="grid items-end gap-3 md:grid-cols-[2fr_1fr_auto]">
                  <Field label={i === 0 ? "Konto bankowe" : `Konto bankowe ${i + 1}`} htmlFor={`template-account-${i}`}>
                    <Select
                      id={`template-account-${i}`}
                      value={row.bank_account_id}
                      options={[{ value: "", label: "- Brak -" }, ...accounts.map((account) => ({ value: String(account.id), label: accountLabel(account) }))]}
                      onValueChange={(id) => chooseAccount(i, id)}
                    />
                  </Field>
                  <Field label="Opis rachunku" htmlFor={`template-account-opis-${i}`}>
                    <TextInput
                      id={`template-account-opis-${i}`}
                      placeholder="np. konto rozliczeniowe EUR"
                      value={row.opis_rachunku}
                      onValueChange={(opis_rachunku) => patch({ bank_accounts: values.bank_accounts.map((r, j) => (j === i ? { ...r, opis_rachunku } : r)) })}
                    />
                  </Field>
                  <div className="flex gap-1">
                    {i === values.bank_accounts.length - 1 && values.bank_accounts.length < 2 && (
                      <Button variant="outline" onClick={() => patch({ bank_accounts: [...values.bank_accounts, { bank_account_id: "", opis_rachunku: "" }] })}>
                        + Dodaj rachunek
                      </Button>
                    )}
                    <IconButton aria-label={`Usuń rachunek ${i + 1}`} onClick={() => changeAccounts(values.bank_accounts.filter((_, j) => j !== i))}>
                      <Trash2 className="size-4" />
                    </IconButton>
                  </div>
                </div>
              ))}
              {values.bank_accounts.length === 0 && (
                <Button variant="outline" onClick={() => patch({ bank_accounts: [{ bank_account_id: "", opis_rachunku: "" }] })}>
                  + Dodaj rachunek
                </Button>
              )}
              <FieldError message={error("bank_accounts")} />
            </div>
          )}
          <div className="mt-4 flex flex-col gap-2">
            <Checkbox id="template-split" label="Mechanizm podzielonej płatności (split payment)" checked={values.is_split_payment} onCheckedChange={(is_split_payment) => patch({ is_split_payment })} />
            <Checkbox
              id="template-paid"
              label='Domyślnie zapłacona (faktura z szablonu startuje z zaznaczonym "Zapłacono")'
              checked={values.is_paid}
              onCheckedChange={(is_paid) => patch({ is_paid })}
            />
          </div>
          <Field label="Termin płatności (dni)" htmlFor="template-payment-days" className="mt-4 max-w-md" error={error("payment_days")}>
            <TextInput id="template-payment-days" inputMode="numeric" placeholder="np. 14" value={values.payment_days} onValueChange={(payment_days) => patch({ payment_days })} />
            <p className="text-xs text-muted-foreground">Faktura z szablonu dostaje termin liczony od daty wystawienia. Puste pole oznacza fakturę bez terminu.</p>
            {limitQuery.isError && (
              <p className="text-xs text-amber-700 dark:text-amber-400">
                Nie udało się odczytać granicy terminu płatności z ustawień — przyjęto {DEFAULT_DAY_LIMIT} dni.
              </p>
            )}
          </Field>
        </Section>

        <Section title="Adnotacje">
          <Field label="Miejsce wystawienia" htmlFor="template-issue-place" className="max-w-md">
            <TextInput id="template-issue-place" placeholder="np. Warszawa" value={values.issue_place} onValueChange={(issue_place) => patch({ issue_place })} />
          </Field>
          <div className="mt-3 flex flex-col gap-2">
            <Checkbox id="template-cash" label="Metoda kasowa" checked={values.is_cash_accounting} onCheckedChange={(is_cash_accounting) => patch({ is_cash_accounting })} />
            <Checkbox id="template-self-billing" label="Samofakturowanie" checked={values.is_self_billing} onCheckedChange={(is_self_billing) => patch({ is_self_billing })} />
            <Checkbox id="template-reverse" label="Odwrotne obciążenie" checked={values.is_reverse_charge} onCheckedChange={(is_reverse_charge) => patch({ is_reverse_charge })} />
          </div>
        </Section>

        <Section title="Uwagi">
          <textarea
            id="template-notes"
            rows={3}
            className={cn(inputClass, "h-auto py-2")}
            placeholder="Opcjonalne uwagi do faktury..."
            value={values.notes}
            onChange={(event) => patch({ notes: event.currentTarget.value })}
          />
        </Section>
      </div>
      <div ref={actionBar} className="sticky bottom-0 flex justify-end gap-2 border-t border-border bg-background p-4">
        <Button variant="outline" onClick={onCancel}>
          Anuluj
        </Button>
        <Button id="template-save" disabled={update.isPending} onClick={submit}>
          {update.isPending ? "Zapisywanie..." : "Zapisz szablon"}
        </Button>
      </div>
    </div>
  );
}

type LineRowProps = {
  index: number;
  line: LineValues;
  currency: string;
  grossText: string | undefined;
  extrasOpen: boolean;
  canRemove: boolean;
  error: (field: string) => string | undefined;
  onChange: (changes: Partial<LineValues>) => void;
  onGrossText: (text: string) => void;
  onToggleExtras: () => void;
  onRemove: () => void;
};

function LineRow({ index, line, currency, grossText, extrasOpen, canRemove, error, onChange, onGrossText, onToggleExtras, onRemove }: LineRowProps) {
  const amounts = lineAmounts(line);
  const deposit = lineDepositTotal(line);
  const gross = line.calc_mode === "w_stu";
  const id = (field: string) => `template-line-${index}-${field}`;
  const typeGross = (text: string) => {
    onGrossText(text);
    const net = netFromGrossText(line, text);
    if (net !== undefined) onChange({ unit_net_price: String(net) });
  };
  return (
    <>
      <tr className="align-top" data-line={index}>
        <td className="p-1">
          <TextInput id={id("name")} aria-label="Nazwa" placeholder="Nazwa towaru/usługi" value={line.name} onValueChange={(name) => onChange({ name })} />
          {deposit > 0 && <p className="mt-1 text-xs text-muted-foreground">kaucja {formatCurrency(deposit, currency)}</p>}
          <FieldError message={error("name")} />
        </td>
        <td className="p-1">
          <TextInput id={id("unit")} aria-label="J.m." placeholder="szt." value={line.unit} onValueChange={(unit) => onChange({ unit })} />
        </td>
        <td className="p-1">
          <DecimalInput id={id("quantity")} aria-label="Ilość" value={line.quantity} onValueChange={(quantity) => onChange({ quantity })} />
          <FieldError message={error("quantity")} />
        </td>
        <td className="p-1">
          <div className="flex gap-1">
            <div className="flex flex-col">
              <button type="button" className={cn("rounded px-1 text-xs", !gross && "bg-primary text-primary-foreground")} aria-pressed={!gross} title="Cena netto" onClick={() => onChange({ calc_mode: "od_stu" })}>
                N
              </button>
              <button
                type="button"
                className={cn("rounded px-1 text-xs", gross && "bg-primary text-primary-foreground")}
                aria-pressed={gross}
                title="Cena brutto"
                onClick={() => {
                  if (!gross && grossText === undefined) onGrossText(startingGrossText({ ...line, calc_mode: "w_stu" }) ?? "");
                  onChange({ calc_mode: "w_stu" });
                }}
              >
                B
              </button>
            </div>
            {gross ? (
              <DecimalInput id={id("gross")} aria-label="Cena brutto" fixedDecimals={2} value={grossText ?? ""} onValueChange={typeGross} />
            ) : (
              <DecimalInput id={id("price")} aria-label="Cena netto" fixedDecimals={2} value={line.unit_net_price} onValueChange={(unit_net_price) => onChange({ unit_net_price })} />
            )}
          </div>
          <FieldError message={error("unit_net_price")} />
        </td>
        <td className="p-1">
          <Select
            id={id("vat")}
            aria-label="VAT"
            title={vatRateLabel(line.vat_rate)}
            value={line.vat_rate}
            options={vatRateOptions(line.vat_rate)}
            onValueChange={(vat_rate) => onChange({ vat_rate })}
          />
          <FieldError message={error("vat_rate")} />
        </td>
        <td className="p-1">
          <DecimalInput id={id("discount")} aria-label="Rabat %" maxDecimals={1} value={line.discount_percent} onValueChange={(discount_percent) => onChange({ discount_percent })} />
        </td>
        <td className="p-1 pt-3 text-right tabular-nums">{formatCurrency(amounts.net, currency)}</td>
        <td className={cn("p-1 pt-3 text-right tabular-nums", gross && "text-amber-700 dark:text-amber-400")}>{formatCurrency(amounts.gross, currency)}</td>
        <td className="p-1 whitespace-nowrap">
          <IconButton aria-label="Pola dodatkowe" aria-expanded={extrasOpen} onClick={onToggleExtras}>
            <SlidersHorizontal className="size-4" />
          </IconButton>
          {canRemove && (
            <IconButton aria-label="Usuń pozycję" onClick={onRemove}>
              <Trash2 className="size-4" />
            </IconButton>
          )}
        </td>
      </tr>
      {line.vat_rate === "zw" && (
        <tr>
          <td colSpan={9} className="p-1">
            <div className="flex gap-2">
              <div className="w-48 shrink-0">
                <Select
                  id={id("basis-type")}
                  aria-label="Typ podstawy zwolnienia"
                  value={line.vat_exemption_reason_type}
                  options={EXEMPTION_BASIS_TYPES}
                  onValueChange={(vat_exemption_reason_type) => onChange({ vat_exemption_reason_type })}
                />
              </div>
              <LegalBasisField id={id("basis")} basisType={line.vat_exemption_reason_type} value={line.vat_exemption_reason} onChange={(vat_exemption_reason) => onChange({ vat_exemption_reason })} />
            </div>
            <FieldError message={error("vat_exemption_reason")} />
          </td>
        </tr>
      )}
      {extrasOpen && (
        <tr>
          <td colSpan={9} className="p-1">
            <div className="grid gap-2 md:grid-cols-5">
              <Field label="PKWiU" htmlFor={id("pkwiu")}>
                <TextInput id={id("pkwiu")} value={line.pkwiu} onValueChange={(pkwiu) => onChange({ pkwiu })} />
              </Field>
              <Field label="GTU" htmlFor={id("gtu")}>
                <Select id={id("gtu")} value={line.gtu_code} options={[{ value: "", label: "- brak -" }, ...GTU_CODES.map((code) => ({ value: code, label: code }))]} onValueChange={(gtu_code) => onChange({ gtu_code })} />
              </Field>
              <Field label="CN" htmlFor={id("cn")}>
                <TextInput id={id("cn")} value={line.cn_code} onValueChange={(cn_code) => onChange({ cn_code })} />
              </Field>
              <Field label="Opis (lokalny)" htmlFor={id("description")}>
                <TextInput id={id("description")} value={line.description} onValueChange={(description) => onChange({ description })} />
              </Field>
              <Field label="Kaucja za sztukę" htmlFor={id("deposit")} error={error("deposit_per_unit")}>
                <DecimalInput id={id("deposit")} placeholder="0,00" fixedDecimals={2} value={line.deposit_per_unit} onValueChange={(deposit_per_unit) => onChange({ deposit_per_unit })} />
              </Field>
            </div>
          </td>
        </tr>
      )}
    </>
  );
}

type SubjectProps = {
  index: number;
  subject: SubjectValues;
  contractors: readonly Contractor[];
  error: (field: string) => string | undefined;
  onChange: (change: (subject: SubjectValues) => SubjectValues) => void;
  onRemove: () => void;
};

// A subject as the editor shows it: role, a listed contractor to copy, the party form.
function SubjectCard({ index, subject, contractors, error, onChange, onRemove }: SubjectProps) {
  return (
    <div className="space-y-3 rounded-md border border-border p-3" data-subject={index}>
      <div className="flex items-center justify-between">
        <h3 className="text-sm font-semibold">Podmiot {index + 1}</h3>
        <IconButton aria-label={`Usuń podmiot ${index + 1}`} onClick={onRemove}>
          <Trash2 className="size-4" />
        </IconButton>
      </div>
      <div className="grid gap-3 sm:grid-cols-2">
        <Field label="Rola" htmlFor={`subject-${index}-rola`} error={error("rola")}>
          <Select id={`subject-${index}-rola`} value={subject.rola} options={ROLES} onValueChange={(rola) => onChange((current) => ({ ...current, rola }))} />
        </Field>
        <Field label="Wybierz z listy (opcjonalnie)" htmlFor={`subject-${index}-contractor`}>
          <Select
            id={`subject-${index}-contractor`}
            value={subject.contractor_id}
            options={[{ value: "", label: "- Wybierz kontrahenta -" }, ...contractors.map((c) => ({ value: String(c.id), label: contractorOptionLabel(c) }))]}
            onValueChange={(value) => {
              const chosen = contractors.find((c) => String(c.id) === value);
              onChange((current) => (chosen ? subjectFromContractor(current, chosen) : { ...current, contractor_id: "" }));
            }}
          />
        </Field>
      </div>
      <PartyForm
        values={partyValues(subject)}
        idPrefix={`subject-${index}`}
        identifierTypes="subject"
        allowFreeAddressLines
        onFieldChange={(property, text) => onChange((current) => onSubjectEdit(current, property, text))}
      />
      <FieldError message={error("name")} />
      <FieldError message={error("address_line1")} />
      <FieldError message={error("tax_id_value")} />
    </div>
  );
}
