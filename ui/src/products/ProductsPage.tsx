// The products page: the active company's catalogue with a search, one inline form to add or
// change a product, and deletes behind a confirmation.

import { useQuery } from "@tanstack/react-query";
import { Info } from "lucide-react";
import { useState } from "react";
import { commands } from "../shared/commands";
import { notify } from "../shared/notify";
import { queries } from "../shared/queries";
import { logQueryFailure, useActiveCompanyId } from "../shared/queryClient";
import { queryKeys } from "../shared/queryKeys";
import { formatCurrency } from "../shared/texts";
import { cn } from "../shared/ui/cn";
import { DecimalInput } from "../shared/ui/DecimalInput";
import { Tooltip } from "../shared/ui/tooltip";
import { Field, SelectInput, TextInput } from "../settings/more/controls";
import { MasterForm, MasterListPage, RowActions, submitLabel, useMasterList } from "../settings/more/MasterListPage";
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
  priceNote,
  productPayload,
  submitRefusal,
  type DepositChoice,
  type Product,
  type ProductForm,
  type ProductPayload,
} from "./productForm";

type Props = { openForm?: boolean; onOpenFormConsumed?: () => void };

const TEXTS = {
  created: "Produkt został dodany",
  updated: "Produkt został zaktualizowany",
  deleted: "Produkt usunięty",
  object: "produktu",
  logName: "product",
};

export function ProductsPage({ openForm, onOpenFormConsumed }: Props) {
  const cid = useActiveCompanyId();
  const [search, setSearch] = useState("");
  const list = useQuery(queries.products(cid, search));
  logQueryFailure(list.isError, list.error, "load products");
  const currencySetting = useQuery(queries.allowedCurrencies());
  const [showDepositError, setShowDepositError] = useState(false);

  const crud = useMasterList<Product, ProductForm, ProductPayload>({
    listKey: queryKeys.products,
    blankForm: DEFAULT_PRODUCT_FORM,
    formFromRow: formFromProduct,
    create: (payload) => commands.createProduct(payload),
    update: (id, payload) => commands.updateProduct(id, payload),
    remove: (id) => commands.deleteProduct(id),
    texts: TEXTS,
    onFormReset: () => setShowDepositError(false),
    openForm,
    onOpenFormConsumed,
  });
  const { form, setForm, editing, create, update } = crud;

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
  const deposit = depositError(form);
  const currencies = productCurrencies(currencySetting.data);
  if (form.currencyCode !== "" && !currencies.includes(form.currencyCode)) currencies.push(form.currencyCode);
  const rows = (list.data ?? []) as Product[];

  return (
    <MasterListPage
      crud={crud}
      testId="products-page"
      title="Produkty"
      toggleId="products-toggle"
      addLabel="Dodaj produkt"
      form={
        <MasterForm
          id="product-form"
          heading={editing ? "Edycja produktu" : "Nowy produkt"}
          onSubmit={submit}
          saveError={crud.saveError}
          onCancel={crud.cancel}
          submitId="product-submit"
          submitDisabled={saving || form.name.trim() === ""}
          submitText={submitLabel(editing !== null, update.isPending, create.isPending, "Dodaj produkt")}
        >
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
                placeholder="0,00"
                maxDecimals={2}
                fixedDecimals={2}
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
                    fixedDecimals={2}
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
          {priceNote(form.unitNetPrice) && (
            <p role="status" id="product-price-note" className="text-sm text-amber-800 dark:text-amber-300">
              {priceNote(form.unitNetPrice)}
            </p>
          )}
        </MasterForm>
      }
      search={<TextInput id="products-search" value={search} placeholder="Szukaj po nazwie lub PKWiU..." onChange={(e) => setSearch(e.target.value)} />}
      list={list}
      loadFailure="Nie udało się załadować produktów"
      empty={{ title: "Brak produktów", hint: "Dodaj produkty i usługi, aby szybko dodawać je do faktur." }}
      rowCount={rows.length}
      deleteTitle="Usuń produkt"
      deleteDescription="Czy na pewno chcesz usunąć ten produkt?"
    >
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
            <tr key={row.id} data-product-id={row.id} className="cursor-pointer border-b border-border hover:bg-muted/50" onClick={() => crud.openRow(row)}>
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
              <RowActions onEdit={() => crud.openRow(row)} onDelete={() => crud.setDeletingId(row.id)} />
            </tr>
          ))}
        </tbody>
      </table>
    </MasterListPage>
  );
}
