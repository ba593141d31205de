// The "Faktury" tab: grouping of the list, the date that puts an invoice in a month, automatic
// NBP rates, the currencies offered, the longest payment term of a template and the company's
// invoice templates.

import { useQuery } from "@tanstack/react-query";
import { Pencil, Trash2 } from "lucide-react";
import { useState } from "react";
import { formatError } from "../../shared/ipc";
import { notify } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { useDeleteInvoiceTemplate, useInvoiceTemplates, useMaxTemplatePaymentDays, useSetMaxTemplatePaymentDays } from "../../shared/templates";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { Loading } from "../../shared/ui/WorkSign";
import { useInvoiceDisplay } from "../../stores/invoiceDisplayStore";
import type { TemplateRecord } from "../../templates/templateForm";
import { Field, Section, SelectInput, Switch, TextInput } from "../more/controls";
import type { InvoiceSettingMutations } from "../invoicesTab/mutations";
import { currenciesShown, DAY_LIMIT_ERROR, DEFAULT_TEMPLATE_DAY_LIMIT, limitReadFailure, parseDayLimit } from "../invoicesTab/rules";

type Props = { mutations: InvoiceSettingMutations; onEditTemplate: (template: TemplateRecord) => void };

const Help = ({ children }: { children: string }) => <p className="text-sm text-muted-foreground">{children}</p>;
const ReadFailure = ({ children }: { children: string }) => <p className="text-sm text-red-600 dark:text-red-400">{children}</p>;
const READ_FAILURE = "Nie udało się odczytać ustawienia z bazy danych.";

export function InvoicesTab({ mutations, onEditTemplate }: Props) {
  return (
    <div className="flex flex-col gap-6" data-tab-content="invoices">
      <ListView />
      <MonthAssignment mutations={mutations} />
      <ExchangeRate mutations={mutations} />
      <Currencies mutations={mutations} />
      <TemplateDayLimit />
      <Templates onEdit={onEditTemplate} />
    </div>
  );
}

function ListView() {
  const groupByMonth = useInvoiceDisplay((state) => state.groupByMonth);
  const setGroupByMonth = useInvoiceDisplay((state) => state.setGroupByMonth);
  return (
    <Section title="Widok listy">
      <Switch id="group-by-month" checked={groupByMonth} onChange={setGroupByMonth}>
        Grupuj faktury po miesiącach
      </Switch>
      <Help>Gdy włączone, faktury na liście są pogrupowane według miesiąca z możliwością zwijania poszczególnych grup.</Help>
    </Section>
  );
}

function MonthAssignment({ mutations }: { mutations: InvoiceSettingMutations }) {
  const stored = useQuery({ ...queries.invoiceMonthDate(), retry: 1 });
  const { monthDate } = mutations;
  return (
    <Section title="Przypisanie do miesiąca">
      <SelectInput
        id="invoice-month-date"
        aria-label="Przypisanie do miesiąca"
        className="max-w-xs"
        value={monthDate.isPending ? monthDate.variables : (stored.data ?? "issue")}
        disabled={monthDate.isPending}
        onChange={(event) => monthDate.mutate(event.target.value === "sale" ? "sale" : "issue")}
      >
        <option value="issue">Data wystawienia</option>
        <option value="sale">Data sprzedaży</option>
      </SelectInput>
      <Help>
        Decyduje, według której daty faktura jest przypisywana do miesiąca — na liście, w statystykach pulpitu, podsumowaniu kwotowym oraz statystykach CLI/MCP. Ustawienie globalne dla aplikacji. Gdy wybrana jest data sprzedaży, a faktura jej nie ma, używana jest data wystawienia.
      </Help>
      {stored.isError && <ReadFailure>{READ_FAILURE}</ReadFailure>}
    </Section>
  );
}

function ExchangeRate({ mutations }: { mutations: InvoiceSettingMutations }) {
  const stored = useQuery({ ...queries.autoExchangeRate(), select: (value) => value === true });
  const { autoRate } = mutations;
  return (
    <Section title="Kurs wymiany">
      <Switch
        id="auto-exchange-rate"
        checked={autoRate.isPending ? autoRate.variables : (stored.data ?? false)}
        disabled={autoRate.isPending}
        onChange={(checked) => autoRate.mutate(checked)}
      >
        Automatycznie pobieraj kurs wymiany z NBP
      </Switch>
      <Help>
        Gdy włączone, kurs wymiany z tabeli A NBP zostanie automatycznie pobrany przy tworzeniu faktury w walucie obcej. Pobierany jest kurs z ostatniego dnia roboczego przed datą sprzedaży/wystawienia.
      </Help>
      {stored.isError && <ReadFailure>{READ_FAILURE}</ReadFailure>}
    </Section>
  );
}

function Currencies({ mutations }: { mutations: InvoiceSettingMutations }) {
  const stored = useQuery(queries.allowedCurrencies());
  const [text, setText] = useState<string | null>(null);
  const { currencies } = mutations;
  const shown = text ?? currenciesShown(stored.data);
  const save = () =>
    currencies.mutate(shown, {
      onSuccess: () => setText(null),
    });
  return (
    <Section title="Waluty">
      <Field label="Dostępne waluty" htmlFor="allowed-currencies">
        <div className="flex max-w-xl gap-2">
          <TextInput
            id="allowed-currencies"
            placeholder="PLN, EUR, USD, GBP"
            value={shown}
            onChange={(event) => setText(event.target.value)}
          />
          <Button id="allowed-currencies-save" disabled={currencies.isPending || shown.trim() === ""} onClick={save}>
            {currencies.isPending ? "Zapisywanie..." : "Zapisz"}
          </Button>
        </div>
      </Field>
      <Help>Lista kodów walut oddzielonych przecinkami, np. PLN, EUR, USD, GBP</Help>
      {stored.isError && <ReadFailure>Nie udało się odczytać listy walut z bazy danych.</ReadFailure>}
    </Section>
  );
}

function TemplateDayLimit() {
  const stored = useMaxTemplatePaymentDays();
  const save = useSetMaxTemplatePaymentDays();
  const [edit, setEdit] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const limit = typeof stored.data === "number" ? stored.data : DEFAULT_TEMPLATE_DAY_LIMIT;
  const shown = edit ?? String(limit);
  const submit = () => {
    const days = parseDayLimit(shown);
    if (days === null) {
      setError(DAY_LIMIT_ERROR);
      return;
    }
    save.mutate(days, {
      onSuccess: () => {
        setEdit(null);
        notify.success("Maksymalny termin płatności w szablonie został zapisany");
      },
      onError: (failure) => {
        console.error("Failed to set max template payment days:", failure);
        notify.error(`Nie udało się zapisać ustawienia: ${formatError(failure)}`);
      },
    });
  };
  return (
    <Section title="Termin płatności w szablonach">
      <Field label="Maksymalny termin płatności w szablonie (dni)" htmlFor="max-template-payment-days">
        <div className="flex max-w-xs gap-2">
          <TextInput
            id="max-template-payment-days"
            inputMode="numeric"
            aria-invalid={error !== null}
            className={cn(error !== null && "border-destructive")}
            value={shown}
            onChange={(event) => {
              setEdit(event.target.value);
              setError(null);
            }}
          />
          <Button id="max-template-payment-days-save" disabled={save.isPending || edit === null} onClick={submit}>
            {save.isPending ? "Zapisywanie..." : "Zapisz"}
          </Button>
        </div>
      </Field>
      {error !== null && <p className="text-sm text-red-600 dark:text-red-400">{error}</p>}
      <Help>
        Najdłuższy termin, jaki można wpisać w szablonie faktury, liczony od daty wystawienia. Obniżenie granicy nie zmienia zapisanych szablonów.
      </Help>
      {stored.isError && <ReadFailure>{limitReadFailure(DEFAULT_TEMPLATE_DAY_LIMIT)}</ReadFailure>}
    </Section>
  );
}

function Templates({ onEdit }: { onEdit: (template: TemplateRecord) => void }) {
  const templates = useInvoiceTemplates();
  const remove = useDeleteInvoiceTemplate();
  const [deleteId, setDeleteId] = useState<number | null>(null);
  const rows = (templates.data ?? []) as TemplateRecord[];
  const body = templates.isLoading ? (
    <Loading />
  ) : templates.isError ? (
    <p className="text-sm text-red-600 dark:text-red-400">Nie udało się załadować szablonów.</p>
  ) : rows.length === 0 ? (
    <p className="text-sm text-muted-foreground">
      Brak szablonów. Możesz utworzyć szablon z poziomu szczegółów faktury (przycisk "Zapisz jako szablon").
    </p>
  ) : (
    <table className="w-full text-sm" id="invoice-templates">
      <thead>
        <tr className="border-b border-border text-left text-muted-foreground">
          <th className="py-2 font-medium">Nazwa</th>
          <th className="py-2 font-medium">Waluta</th>
          <th className="py-2 text-right font-medium">Pozycje</th>
          <th className="py-2 text-right font-medium">Akcje</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((template) => (
          <tr key={template.id} className="border-b border-border last:border-0" data-template-id={template.id}>
            <td className="py-2">{template.name}</td>
            <td className="py-2">{template.currency_code}</td>
            <td className="py-2 text-right">{template.line_items?.length ?? 0}</td>
            <td className="py-2 text-right">
              <Button variant="ghost" className="size-8 p-0" aria-label="Edytuj szablon" data-action="edit-template" onClick={() => onEdit(template)}>
                <Pencil className="size-4" />
              </Button>
              <Button
                variant="ghost"
                className="size-8 p-0"
                aria-label="Usuń szablon"
                data-action="delete-template"
                disabled={remove.isPending}
                onClick={() => setDeleteId(template.id)}
              >
                <Trash2 className="size-4" />
              </Button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
  return (
    <Section title="Szablony faktur">
      {body}
      <ConfirmDialog
        open={deleteId !== null}
        onOpenChange={(open) => !open && setDeleteId(null)}
        title="Usuń szablon"
        description="Czy na pewno chcesz usunąć ten szablon? Tej operacji nie można cofnąć."
        pending={remove.isPending}
        onConfirm={() =>
          deleteId !== null &&
          remove.mutate(deleteId, {
            onSuccess: () => {
              setDeleteId(null);
              notify.success("Szablon został usunięty");
            },
            onError: (error) => {
              console.error("Failed to delete template:", error);
              notify.error(`Błąd usuwania szablonu: ${formatError(error)}`);
            },
          })
        }
      />
    </Section>
  );
}
