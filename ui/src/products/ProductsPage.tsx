// The products page: the active company's catalogue with a search, one inline form to add or
// change a product, and deletes behind a confirmation.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Info, Pencil, Plus, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { queries } from "../shared/queries";
import { logQueryFailure, refresh, useActiveCompanyId } from "../shared/queryClient";
import { queryKeys } from "../shared/queryKeys";
import { formatCurrency } from "../shared/texts";
import { Button } from "../shared/ui/button";
import { cn } from "../shared/ui/cn";
import { ConfirmDialog } from "../shared/ui/ConfirmDialog";
import { DecimalInput } from "../shared/ui/DecimalInput";
import { Tooltip } from "../shared/ui/tooltip";
import { ErrorBox, Field, SelectInput, TextInput } from "../settings/more/controls";
import { useMasterDataFormKeys } from "../settings/more/masterData";
import { LegalBasisField } from "../invoices/editor/LegalBasisField";
import { EXEMPTION_BASIS_TYPES, GTU_CODES, vatRateLabel, vatRateOptions, vatRateShortLabel } from "../invoices/editor/vatRates";
import {
  basisTypeOf,
  DEFAULT_PRODUCT_FORM,
  DEPOSIT_CHOICES,
  DEPOSIT_HINT,
  depositError,
  formFromProduct,
  productCurrencies,
  productPayload,
  submitRefusal,
  type DepositChoice,
  type Product,
  type ProductForm,
  type ProductPayload,
} from "./productForm";

type Props = { openForm?: boolean; onOpenFormConsumed?: () => void };

export function ProductsPage({ openForm, onOpenFormConsumed }: Props) {
  const client = useQueryClient();
  const cid = useActiveCompanyId();
  const [search, setSearch] = useState("");
  const list = useQuery(queries.products(cid, search));
  logQueryFailure(list.isError, list.error, "load products");
  const currencySetting = useQuery(queries.allowedCurrencies());

  const [form, setForm] = useState<ProductForm>(DEFAULT_PRODUCT_FORM);
  const [shown, setShown] = useState(false);
  const [editing, setEditing] = useState<Product | null>(null);
  const [deletingId, setDeletingId] = useState<number | null>(null);
  const [showDepositError, setShowDepositError] = useState(false);

  const stale = () => refresh(client, queryKeys.products);
  const clearForm = () => {
    setEditing(null);
    setForm(DEFAULT_PRODUCT_FORM);
    setShowDepositError(false);
  };
  const afterSave = (text: string) => {
    void stale();
    setShown(false);
    clearForm();
    notify.success(text);
  };

  const create = useMutation({
    mutationFn: (payload: ProductPayload) => commands.createProduct(payload),
    onSuccess: () => afterSave("Produkt został dodany"),
    onError: (error) => {
      console.error("Failed to create product:", error);
      notify.error(`Nie udało się dodać produktu: ${formatError(error)}`);
    },
  });
  const update = useMutation({
    mutationFn: ({ id, payload }: { id: number; payload: ProductPayload }) => commands.updateProduct(id, payload),
    onSuccess: () => afterSave("Produkt został zaktualizowany"),
    onError: (error) => {
      console.error("Failed to update product:", error);
      notify.error(`Nie udało się zaktualizować produktu: ${formatError(error)}`);
    },
  });
  const remove = useMutation({
    mutationFn: (id: number) => commands.deleteProduct(id),
    onSuccess: (_, id) => {
      void stale();
      if (editing?.id === id) {
        clearForm();
        setShown(false);
      }
      setDeletingId(null);
      notify.success("Produkt usunięty");
    },
    onError: (error) => {
      console.error("Failed to delete product:", error);
      setDeletingId(null);
      notify.error(`Nie udało się usunąć produktu: ${formatError(error)}`);
    },
  });

  const cancel = useCallback(() => {
    create.reset();
    update.reset();
    remove.reset();
    setEditing(null);
    setForm(DEFAULT_PRODUCT_FORM);
    setShowDepositError(false);
    setShown(false);
  }, [create, update, remove]);

  const openBlank = useCallback(() => {
    setEditing(null);
    setForm(DEFAULT_PRODUCT_FORM);
    setShowDepositError(false);
    setShown(true);
  }, []);

  useEffect(() => {
    if (!openForm) return;
    setShown(true);
    onOpenFormConsumed?.();
  }, [openForm, onOpenFormConsumed]);

  useMasterDataFormKeys(shown, openBlank, cancel);

  const openProduct = (product: Product) => {
    create.reset();
    update.reset();
    setEditing(product);
    setShowDepositError(false);
    setForm(formFromProduct(product));
    setShown(true);
  };

  const submit = () => {
    const refusal = submitRefusal(form);
    if (refusal === "deposit") {
      setShowDepositError(true);
      return;
    }
    if (refusal !== null) {
      notify.error(refusal);
      return;
    }
    const payload = productPayload(form);
    if (editing) update.mutate({ id: editing.id, payload });
    else create.mutate(payload);
  };

  const set = <K extends keyof ProductForm>(field: K, value: ProductForm[K]) => setForm((current) => ({ ...current, [field]: value }));
  const saving = create.isPending || update.isPending;
  const submitText = editing ? (update.isPending ? "Zapisywanie..." : "Zapisz zmiany") : create.isPending ? "Dodawanie..." : "Dodaj produkt";
  const saveError = create.isError ? create.error : update.isError ? update.error : null;
  const deposit = depositError(form);
  const currencies = productCurrencies(currencySetting.data);
  if (form.currencyCode !== "" && !currencies.includes(form.currencyCode)) currencies.push(form.currencyCode);
  const rows = (list.data ?? []) as Product[];

  return (
    <div className="space-y-6 p-6" data-testid="products-page">
      <div className="flex items-center justify-between">
        <h1 className="text-2xl font-semibold">Produkty</h1>
        {shown && !editing ? (
          <Button id="products-toggle" variant="outline" onClick={cancel}>
            <X className="size-4" /> Anuluj
          </Button>
        ) : (
          <Button
            id="products-toggle"
            onClick={() => {
              create.reset();
              update.reset();
              remove.reset();
              openBlank();
            }}
          >
            <Plus className="size-4" /> Dodaj produkt
          </Button>
        )}
      </div>

      {shown && (
        <form
          id="product-form"
          className="space-y-4 rounded-lg border border-border bg-card p-4 text-card-foreground"
          onSubmit={(event) => {
            event.preventDefault();
            submit();
          }}
        >
          <h2 className="text-lg font-semibold">{editing ? "Edycja produktu" : "Nowy produkt"}</h2>
          <div className="grid grid-cols-1 gap-4 md:grid-cols-3 xl:grid-cols-5">
            <Field label="Nazwa *" htmlFor="product-name" className="md:col-span-2">
              <TextInput id="product-name" placeholder="Nazwa produktu lub usługi" value={form.name} onChange={(e) => set("name", e.target.value)} />
            </Field>
            <Field label="Jednostka" htmlFor="product-unit">
              <TextInput id="product-unit" placeholder="szt." value={form.unit} onChange={(e) => set("unit", e.target.value)} />
            </Field>
            <Field label="Ilość" htmlFor="product-quantity">
              <DecimalInput id="product-quantity" placeholder="opcjonalna" maxDecimals={2} value={form.quantity} onValueChange={(text) => set("quantity", text)} />
            </Field>
            <Field label="Cena netto" htmlFor="product-price">
              <DecimalInput
                id="product-price"
                placeholder="0.00"
                maxDecimals={2}
                allowNegative
                value={form.unitNetPrice}
                onValueChange={(text) => set("unitNetPrice", text)}
              />
            </Field>
            <Field label="Waluta" htmlFor="product-currency">
              <SelectInput id="product-currency" value={form.currencyCode} onChange={(e) => set("currencyCode", e.target.value)}>
                {currencies.map((code) => (
                  <option key={code} value={code}>
                    {code}
                  </option>
                ))}
              </SelectInput>
            </Field>
            <Field label="Stawka VAT" htmlFor="product-vat">
              <SelectInput id="product-vat" title={vatRateLabel(form.vatRate)} value={form.vatRate} onChange={(e) => set("vatRate", e.target.value)}>
                {vatRateOptions(form.vatRate).map((rate) => (
                  <option key={rate.value} value={rate.value}>
                    {rate.label}
                  </option>
                ))}
              </SelectInput>
            </Field>
            {form.vatRate === "zw" && (
              <div className="col-span-full flex flex-col gap-1.5">
                <span className="text-sm font-medium">Podstawa zwolnienia</span>
                <div className="flex gap-2">
                  <div className="w-48 shrink-0">
                    <SelectInput
                      id="product-basis-type"
                      aria-label="Typ podstawy zwolnienia"
                      value={basisTypeOf(form.vatExemptionReasonType)}
                      onChange={(e) => set("vatExemptionReasonType", e.target.value)}
                    >
                      {EXEMPTION_BASIS_TYPES.map((type) => (
                        <option key={type.value} value={type.value}>
                          {type.label}
                        </option>
                      ))}
                    </SelectInput>
                  </div>
                  <LegalBasisField
                    id="product-basis"
                    basisType={basisTypeOf(form.vatExemptionReasonType)}
                    value={form.vatExemptionReason}
                    onChange={(text) => set("vatExemptionReason", text)}
                  />
                </div>
              </div>
            )}
            <Field label="PKWiU" htmlFor="product-pkwiu">
              <TextInput id="product-pkwiu" placeholder="np. 62.01.11.0" value={form.pkwiu} onChange={(e) => set("pkwiu", e.target.value)} />
            </Field>
            <Field label="GTU" htmlFor="product-gtu">
              <SelectInput id="product-gtu" value={form.gtuCode} onChange={(e) => set("gtuCode", e.target.value)}>
                <option value="">- brak -</option>
                {GTU_CODES.map((code) => (
                  <option key={code} value={code}>
                    {code}
                  </option>
                ))}
              </SelectInput>
            </Field>
            <Field label="CN" htmlFor="product-cn">
              <TextInput id="product-cn" placeholder="Kod CN" value={form.cnCode} onChange={(e) => set("cnCode", e.target.value)} />
            </Field>
            <Field label="Rabat (%)" htmlFor="product-discount">
              <DecimalInput id="product-discount" placeholder="0" maxDecimals={2} value={form.discountPercent} onValueChange={(text) => set("discountPercent", text)} />
            </Field>
            <div className="flex flex-col gap-1.5 md:col-span-2">
              <span className="flex items-center gap-1 text-sm font-medium">
                <label htmlFor="product-deposit">Kaucja za sztukę</label>
                <Tooltip text={DEPOSIT_HINT}>
                  <button type="button" aria-label="Stawki kaucji" className="text-muted-foreground">
                    <Info className="size-4" />
                  </button>
                </Tooltip>
              </span>
              <div className="flex gap-2">
                <SelectInput
                  id="product-deposit"
                  className="w-32"
                  value={form.depositChoice}
                  onChange={(e) => set("depositChoice", e.target.value as DepositChoice)}
                >
                  {DEPOSIT_CHOICES.map((choice) => (
                    <option key={choice.value} value={choice.value}>
                      {choice.label}
                    </option>
                  ))}
                </SelectInput>
                {form.depositChoice === "other" && (
                  <DecimalInput
                    id="product-deposit-other"
                    aria-label="Kwota kaucji za sztukę"
                    aria-invalid={showDepositError && deposit !== null}
                    className={cn("w-32", showDepositError && deposit !== null && "border-destructive")}
                    placeholder="0,00"
                    value={form.depositOther}
                    onValueChange={(text) => set("depositOther", text)}
                  />
                )}
              </div>
              {showDepositError && deposit !== null && (
                <p className="text-sm text-red-600 dark:text-red-400" id="product-deposit-error">
                  {deposit}
                </p>
              )}
            </div>
            <Field label="Opis" htmlFor="product-description" className="md:col-span-2">
              <TextInput id="product-description" placeholder="Opis pozycji na fakturze" value={form.description} onChange={(e) => set("description", e.target.value)} />
            </Field>
            <Field label="Notatki" htmlFor="product-notes" className="md:col-span-2">
              <TextInput
                id="product-notes"
                placeholder="Notatki wewnętrzne (nie drukowane na fakturze)"
                value={form.notes}
                onChange={(e) => set("notes", e.target.value)}
              />
            </Field>
          </div>
          {saveError !== null && <ErrorBox>{formatError(saveError)}</ErrorBox>}
          <div className="flex justify-end gap-2">
            <Button type="button" variant="outline" onClick={cancel}>
              Anuluj
            </Button>
            <Button id="product-submit" type="submit" disabled={saving || form.name.trim() === ""}>
              {submitText}
            </Button>
          </div>
        </form>
      )}

      {remove.isError && <ErrorBox>{formatError(remove.error)}</ErrorBox>}

      <TextInput id="products-search" value={search} placeholder="Szukaj po nazwie lub PKWiU..." onChange={(e) => setSearch(e.target.value)} />

      {list.isError ? (
        <ErrorBox>Nie udało się załadować produktów: {formatError(list.error)}</ErrorBox>
      ) : list.isPending ? (
        <p className="text-sm text-muted-foreground">Ładowanie...</p>
      ) : rows.length === 0 ? (
        <div className="space-y-2 rounded-lg border border-dashed border-border p-8 text-center">
          <p className="font-medium">Brak produktów</p>
          <p className="text-sm text-muted-foreground">Dodaj produkty i usługi, aby szybko dodawać je do faktur.</p>
          <Button onClick={openBlank}>
            <Plus className="size-4" /> Dodaj produkt
          </Button>
        </div>
      ) : (
        <table className="w-full table-fixed text-sm" id="products-list">
          <thead>
            <tr className="border-b border-border text-left text-muted-foreground">
              <th className="w-[38%] py-2 pr-2 font-medium">Nazwa</th>
              <th className="w-[10%] py-2 pr-2 font-medium">J.m.</th>
              <th className="w-[16%] py-2 pr-2 text-right font-medium">Cena netto</th>
              <th className="w-[12%] py-2 pl-4 pr-2 font-medium">VAT</th>
              <th className="py-2 pr-2 font-medium">PKWiU</th>
              <th className="w-24 py-2 text-right font-medium">Akcje</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => (
              <tr key={row.id} data-product-id={row.id} className="cursor-pointer border-b border-border hover:bg-muted/50" onClick={() => openProduct(row)}>
                <td className="py-2 pr-2">
                  <span className="block truncate font-bold">{row.name}</span>
                  {row.notes && <span className="block truncate text-xs text-muted-foreground">{row.notes}</span>}
                </td>
                <td className="truncate py-2 pr-2">{row.unit || "—"}</td>
                <td className="py-2 pr-2 text-right tabular-nums">{formatCurrency(row.unit_net_price ?? 0, row.currency_code || "PLN")}</td>
                <td className="py-2 pl-4 pr-2" title={vatRateLabel(row.vat_rate ?? "")}>
                  {vatRateShortLabel(row.vat_rate ?? "")}
                </td>
                <td className="truncate py-2 pr-2">{row.pkwiu || "—"}</td>
                <td className="py-2 text-right whitespace-nowrap">
                  <Button
                    variant="ghost"
                    className="h-8 px-2"
                    aria-label="Edytuj"
                    data-action="edit"
                    onClick={(event) => {
                      event.stopPropagation();
                      openProduct(row);
                    }}
                  >
                    <Pencil className="size-4" />
                  </Button>
                  <Button
                    variant="ghost"
                    className="h-8 px-2 text-destructive-foreground"
                    aria-label="Usuń"
                    data-action="delete"
                    onClick={(event) => {
                      event.stopPropagation();
                      setDeletingId(row.id);
                    }}
                  >
                    <Trash2 className="size-4" />
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}

      <ConfirmDialog
        open={deletingId !== null}
        onOpenChange={(open) => !open && setDeletingId(null)}
        title="Usuń produkt"
        description="Czy na pewno chcesz usunąć ten produkt?"
        pending={remove.isPending}
        onConfirm={() => remove.mutate(deletingId!)}
      />
    </div>
  );
}
