// The bank accounts page: the active company's payment positions by currency, with their
// form, the default per currency and deletes behind a confirmation.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Check, ChevronDown, ChevronRight, Pencil, Plus, Star, Trash2, X } from "lucide-react";
import { useCallback, useState } from "react";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { queries } from "../shared/queries";
import { logQueryFailure, refresh, useActiveCompanyId } from "../shared/queryClient";
import { queryKeys } from "../shared/queryKeys";
import { formatAccountNumber } from "../shared/texts";
import { Button } from "../shared/ui/button";
import { cn } from "../shared/ui/cn";
import { ConfirmDialog } from "../shared/ui/ConfirmDialog";
import { useFocusWithin, useKeptLine } from "../shared/ui/keptLine";
import { Loading } from "../shared/ui/WorkSign";
import { CheckBox, ErrorBox, Field, SelectInput, TextInput } from "../settings/more/controls";
import { useMasterDataFormKeys } from "../settings/more/masterData";
import { ibanFieldMessage, nrbFieldMessage } from "./accountChecks";
import {
  accountHintText,
  bankAccountPayload,
  canSubmit,
  currencyGroups,
  currencyList,
  DEFAULT_BANK_ACCOUNT_FORM,
  formFromAccount,
  formTitle,
  submitError,
  submitLabel,
  type BankAccount,
  type BankAccountForm,
} from "./bankAccountForm";

export function BankAccountsPage() {
  const client = useQueryClient();
  const cid = useActiveCompanyId();
  const list = useQuery(queries.bankAccounts(cid));
  logQueryFailure(list.isError, list.error, "load bank accounts");
  const currencies = useQuery(queries.allowedCurrencies());
  logQueryFailure(currencies.isError, currencies.error, "load allowed currencies");
  const currencyOptions = currencyList(currencies.data);

  const [form, setForm] = useState<BankAccountForm>(DEFAULT_BANK_ACCOUNT_FORM);
  const [shown, setShown] = useState(false);
  const [editingId, setEditingId] = useState<number | null>(null);
  const [deletingId, setDeletingId] = useState<number | null>(null);
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const accountFocus = useFocusWithin();

  const stale = () => refresh(client, queryKeys.bankAccounts);

  const create = useMutation({
    mutationFn: (payload: Record<string, unknown>) => commands.createBankAccount(payload),
  });
  const update = useMutation({
    mutationFn: ({ id, payload }: { id: number; payload: Record<string, unknown> }) => commands.updateBankAccount(id, payload),
  });

  const cancel = useCallback(() => {
    create.reset();
    update.reset();
    setForm(DEFAULT_BANK_ACCOUNT_FORM);
    setEditingId(null);
    setShown(false);
  }, [create, update]);

  const openBlank = useCallback(() => {
    setForm(DEFAULT_BANK_ACCOUNT_FORM);
    setEditingId(null);
    setShown(true);
  }, []);

  const setDefault = useMutation({
    mutationFn: (id: number) => commands.setDefaultBankAccount(id),
    onSuccess: () => {
      void stale();
      notify.success("Konto ustawiono jako domyślne");
    },
    onError: (error) => {
      console.error("Failed to set default bank account:", error);
      notify.error(`Nie udało się ustawić konta: ${formatError(error)}`);
    },
  });
  const unsetDefault = useMutation({
    mutationFn: (id: number) => commands.unsetDefaultBankAccount(id),
    onSuccess: () => {
      void stale();
      notify.success("Usunięto status domyślnego konta");
    },
    onError: (error) => {
      console.error("Failed to unset default bank account:", error);
      notify.error(`Nie udało się zmienić statusu konta: ${formatError(error)}`);
    },
  });
  const remove = useMutation({
    mutationFn: (id: number) => commands.deleteBankAccount(id),
    onSuccess: () => {
      void stale();
      setDeletingId(null);
      notify.success("Konto usunięte");
    },
    onError: (error) => {
      console.error("Failed to delete bank account:", error);
      setDeletingId(null);
      notify.error(`Nie udało się usunąć konta: ${formatError(error)}`);
    },
  });
  const rowBusy = setDefault.isPending || unsetDefault.isPending || remove.isPending;

  useMasterDataFormKeys(shown, openBlank, cancel);

  const edit = <K extends keyof BankAccountForm>(field: K, value: BankAccountForm[K]) =>
    setForm((current) => ({ ...current, [field]: value }));

  const editing = editingId !== null;
  const saving = create.isPending || update.isPending;

  const submit = () => {
    const error = submitError(form);
    if (error) {
      notify.error(error);
      return;
    }
    const kind = form.kind;
    if (editing)
      update.mutate(
        { id: editingId, payload: bankAccountPayload(form, false) },
        {
          onSuccess: () => {
            void stale();
            cancel();
            notify.success(kind === "other" ? "Metoda płatności została zaktualizowana" : "Konto bankowe zostało zaktualizowane");
          },
          onError: (failure) => {
            console.error("Failed to update bank account:", failure);
            notify.error(`Nie udało się zapisać zmian: ${formatError(failure)}`);
          },
        },
      );
    else
      create.mutate(bankAccountPayload(form, true), {
        onSuccess: () => {
          void stale();
          cancel();
          notify.success(kind === "other" ? "Metoda płatności została dodana" : "Konto bankowe zostało dodane");
        },
        onError: (failure) => {
          console.error("Failed to create bank account:", failure);
          notify.error(`Nie udało się dodać pozycji: ${formatError(failure)}`);
        },
      });
  };

  const openRow = (account: BankAccount) => {
    setEditingId(account.id);
    setForm(formFromAccount(account));
    setShown(true);
  };

  const rows = (list.data ?? []) as BankAccount[];
  const numberMessage = nrbFieldMessage(form.accountNumber);
  const ibanMessage = ibanFieldMessage(form.iban);

  return (
    <div className="space-y-6 p-6" data-testid="bank-accounts-page">
      <div className="flex items-center justify-between">
        <h1 className="text-2xl font-semibold">Konta bankowe</h1>
        {shown ? (
          <Button id="bank-accounts-toggle" variant="outline" onClick={cancel}>
            <X className="size-4" /> Anuluj
          </Button>
        ) : (
          <Button id="bank-accounts-toggle" onClick={openBlank}>
            <Plus className="size-4" /> Dodaj konto
          </Button>
        )}
      </div>

      {shown && (
        <form
          id="bank-account-form"
          className="space-y-4 rounded-lg border border-border bg-card p-4 text-card-foreground"
          onSubmit={(event) => {
            event.preventDefault();
            submit();
          }}
        >
          <h2 className="text-lg font-semibold">{formTitle(form.kind, editing)}</h2>
          <div className="flex flex-wrap gap-6 text-sm">
            <label className="inline-flex items-center gap-2">
              <input type="radio" name="bank-account-kind" id="kind-bank" checked={form.kind === "bank"} onChange={() => edit("kind", "bank")} />
              Rachunek bankowy
            </label>
            <label className="inline-flex items-center gap-2">
              <input type="radio" name="bank-account-kind" id="kind-other" checked={form.kind === "other"} onChange={() => edit("kind", "other")} />
              Inna metoda płatności (np. PayPal, Revolut, Wise)
            </label>
          </div>
          <div className="grid grid-cols-[1fr_10rem] gap-4">
            <Field label={form.kind === "other" ? "Nazwa metody *" : "Nazwa konta *"} htmlFor="account-name">
              <TextInput
                id="account-name"
                value={form.accountName}
                placeholder={form.kind === "other" ? "np. PayPal" : "np. Konto firmowe PLN"}
                onChange={(e) => edit("accountName", e.target.value)}
              />
            </Field>
            <Field label="Waluta *" htmlFor="account-currency">
              <SelectInput id="account-currency" value={form.currencyCode} onChange={(e) => edit("currencyCode", e.target.value)}>
                {[...new Set([...currencyOptions, form.currencyCode])].map((code) => (
                  <option key={code} value={code}>
                    {code}
                  </option>
                ))}
              </SelectInput>
            </Field>
          </div>

          {form.kind === "other" ? (
            <>
              <Field label="Identyfikator / dane do płatności *" htmlFor="account-identifier">
                <TextInput
                  id="account-identifier"
                  value={form.identifier}
                  placeholder="np. jan@example.com, @revtag, routing 026009593 / konto 1234567890"
                  onChange={(e) => edit("identifier", e.target.value)}
                />
              </Field>
              <p className="text-xs text-muted-foreground">
                To, co odbiorca faktury ma wpisać, żeby zapłacić: e-mail, tag albo numer konta w systemie płatności.
              </p>
              <Field label="Opis (opcjonalnie)" htmlFor="account-description">
                <TextInput
                  id="account-description"
                  value={form.description}
                  placeholder="np. płatności z USA"
                  onChange={(e) => edit("description", e.target.value)}
                />
              </Field>
            </>
          ) : (
            <>
              <div className="space-y-4" {...accountFocus.handlers}>
              <AccountField
                id="account-number"
                label="Numer konta (26 cyfr)"
                value={form.accountNumber}
                placeholder="00 0000 0000 0000 0000 0000 0000"
                message={numberMessage}
                hint={accountHintText(form)}
                holding={accountFocus.inside}
                onChange={(text) => edit("accountNumber", text)}
              />
              <div className="grid grid-cols-[1fr_12rem] gap-4">
                <AccountField
                  id="account-iban"
                  label="IBAN"
                  value={form.iban}
                  placeholder="PL00 0000 0000 0000 0000 0000 0000"
                  message={ibanMessage}
                  holding={accountFocus.inside}
                  onChange={(text) => edit("iban", text)}
                />
                <Field label="SWIFT / BIC" htmlFor="account-swift">
                  <TextInput id="account-swift" value={form.swift} placeholder="BREXPLPW" onChange={(e) => edit("swift", e.target.value)} />
                </Field>
              </div>
              </div>
              <Field label="Nazwa banku" htmlFor="account-bank">
                <TextInput id="account-bank" value={form.bankName} placeholder="np. mBank" onChange={(e) => edit("bankName", e.target.value)} />
              </Field>
              <CheckBox id="account-send-opis" checked={form.sendOpisRachunku} onChange={(checked) => edit("sendOpisRachunku", checked)}>
                Wysyłaj nazwę konta do KSeF jako opis rachunku
              </CheckBox>
            </>
          )}

          {!editing && (
            <div>
              <CheckBox id="account-default" checked={form.isDefault} onChange={(checked) => edit("isDefault", checked)}>
                Ustaw jako domyślne dla {form.currencyCode}
              </CheckBox>
            </div>
          )}

          <div className="flex justify-end gap-2">
            <Button type="button" variant="outline" onClick={cancel}>
              Anuluj
            </Button>
            <Button id="bank-account-submit" type="submit" disabled={saving || !canSubmit(form)}>
              {submitLabel(form.kind, editing, saving)}
            </Button>
          </div>
        </form>
      )}

      {list.isError ? (
        <ErrorBox>Nie udało się załadować kont bankowych: {formatError(list.error)}</ErrorBox>
      ) : list.isPending ? (
        <Loading />
      ) : rows.length === 0 ? (
        <div className="space-y-2 rounded-lg border border-dashed border-border p-8 text-center">
          <p className="font-medium">Brak kont bankowych</p>
          <p className="text-sm text-muted-foreground">Dodaj konto bankowe, aby numer rachunku pojawiał się na fakturach.</p>
          <Button onClick={openBlank}>
            <Plus className="size-4" /> Dodaj konto
          </Button>
        </div>
      ) : (
        <table className="w-full text-sm" id="bank-accounts-table">
          <thead>
            <tr className="border-b border-border text-left text-muted-foreground">
              <th className="py-2 pr-2 font-medium">Nazwa</th>
              <th className="py-2 pr-2 font-medium">Numer</th>
              <th className="py-2 pr-2 font-medium">IBAN</th>
              <th className="py-2 pr-2 font-medium">Bank</th>
              <th className="py-2 text-right font-medium">Akcje</th>
            </tr>
          </thead>
          <tbody>
            {currencyGroups(rows).map(({ currency, accounts }) => {
              const closed = collapsed.has(currency);
              return [
                <tr
                  key={`group-${currency}`}
                  data-currency-group={currency}
                  className="cursor-pointer border-b border-border bg-muted/50"
                  onClick={() =>
                    setCollapsed((current) => {
                      const next = new Set(current);
                      if (next.has(currency)) next.delete(currency);
                      else next.add(currency);
                      return next;
                    })
                  }
                >
                  <td colSpan={5} className="py-1.5 font-medium">
                    <span className="inline-flex items-center gap-1">
                      {closed ? <ChevronRight className="size-4" /> : <ChevronDown className="size-4" />}
                      {currency} ({accounts.length})
                    </span>
                  </td>
                </tr>,
                ...(closed
                  ? []
                  : accounts.map((account) => (
                      <AccountRow
                        key={account.id}
                        account={account}
                        busy={rowBusy}
                        onEdit={() => openRow(account)}
                        onDelete={() => setDeletingId(account.id)}
                        onToggleDefault={() =>
                          account.is_default ? unsetDefault.mutate(account.id) : setDefault.mutate(account.id)
                        }
                      />
                    ))),
              ];
            })}
          </tbody>
        </table>
      )}

      <ConfirmDialog
        open={deletingId !== null}
        onOpenChange={(open) => !open && setDeletingId(null)}
        title="Usuń konto bankowe"
        description="Czy na pewno chcesz usunąć to konto bankowe?"
        pending={remove.isPending}
        onConfirm={() => remove.mutate(deletingId!)}
      />
    </div>
  );
}

// An account field with one line under it: its check's message, else the form's hint. The
// hint gives way to the message as the first digit is typed, in the same line; a line that
// goes keeps its place while the user is in the account fields (`holding`), so nothing below
// moves as they type, and gives it back once they leave them.
function AccountField(props: {
  id: string;
  label: string;
  value: string;
  placeholder: string;
  message: string | null;
  hint?: string | null;
  holding: boolean;
  onChange: (text: string) => void;
}) {
  const line = useKeptLine<{ text: string; error: boolean }>(
    props.message ? { text: props.message, error: true } : props.hint ? { text: props.hint, error: false } : null,
    props.holding,
  );
  return (
    <Field label={props.label} htmlFor={props.id}>
      <TextInput
        id={props.id}
        className="font-mono"
        value={props.value}
        placeholder={props.placeholder}
        onChange={(e) => props.onChange(e.target.value)}
      />
      {line.content !== null && (
        <p
          id={line.shown && line.content.error ? `${props.id}-message` : undefined}
          className={cn("text-xs", line.content.error ? "text-destructive-foreground" : "text-muted-foreground", !line.shown && "invisible")}
          aria-hidden={line.shown ? undefined : true}
        >
          {line.content.text}
        </p>
      )}
    </Field>
  );
}

function AccountRow({
  account,
  busy,
  onEdit,
  onDelete,
  onToggleDefault,
}: {
  account: BankAccount;
  busy: boolean;
  onEdit: () => void;
  onDelete: () => void;
  onToggleDefault: () => void;
}) {
  const other = account.kind === "other";
  const number = other
    ? account.identifier || "—"
    : account.account_number
      ? formatAccountNumber(account.account_number)
      : account.iban
        ? formatAccountNumber(account.iban)
        : "—";
  const isDefault = account.is_default === true;
  return (
    <tr className="border-b border-border" data-account-id={account.id} data-default={isDefault ? "true" : "false"}>
      <td className="py-2 pr-2">
        {account.account_name}
        {other && <span className="ml-2 rounded bg-muted px-1.5 py-0.5 text-xs">inna metoda</span>}
      </td>
      <td className="py-2 pr-2 font-mono">{number}</td>
      <td className="py-2 pr-2">{!other && account.iban ? <Check className="size-4 text-success" aria-label="IBAN" /> : null}</td>
      <td className="py-2 pr-2">{account.bank_name || "—"}</td>
      <td className="py-2 text-right whitespace-nowrap">
        <Button
          variant="ghost"
          className="h-8 px-2"
          disabled={busy}
          aria-label={isDefault ? "Usuń status domyślnego" : "Ustaw jako domyślne"}
          title={isDefault ? "Usuń status domyślnego" : "Ustaw jako domyślne"}
          data-action="default"
          onClick={onToggleDefault}
        >
          <Star className={cn("size-4", isDefault && "fill-warning text-warning")} />
        </Button>
        <Button variant="ghost" className="h-8 px-2" disabled={busy} aria-label="Edytuj konto" title="Edytuj konto" data-action="edit" onClick={onEdit}>
          <Pencil className="size-4" />
        </Button>
        <Button
          variant="ghost"
          className="h-8 px-2 text-destructive-foreground"
          disabled={busy}
          aria-label="Usuń konto"
          title="Usuń konto"
          data-action="delete"
          onClick={onDelete}
        >
          <Trash2 className="size-4" />
        </Button>
      </td>
    </tr>
  );
}
