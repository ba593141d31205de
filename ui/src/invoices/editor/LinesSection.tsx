// "Pozycje faktury": the lines with their prices, rates and extra fields, the catalogue and the
// totals.

import { AlertTriangle, Info, Package, Plus, SlidersHorizontal, Trash2 } from "lucide-react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { memo, useCallback, useEffect, useRef, useState, type FocusEvent } from "react";
import { useFieldArray, useFormContext, useFormState, useWatch } from "react-hook-form";
import { formatCurrency } from "../../shared/texts";
import { DecimalInput } from "../../shared/ui/DecimalInput";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { Tooltip } from "../../shared/ui/tooltip";
import { amountDueGrosze, depositChargeGrosze, grossMismatch, grossTextOf, lineAmounts, netFromGrossText, totals } from "./amounts";
import { CataloguePicker } from "./CataloguePicker";
import { exemptionOnRateChange, insertProductLine, productToLine, removeLine, type CompanyExemption, type Product } from "./couplings";
import { FieldError, IconButton, Select, TextInput, inputClass } from "./fields";
import { blankLine, isCorrectionType, isMargin, type InvoiceFormValues, type LineValues } from "./formModel";
import { LegalBasisField } from "./LegalBasisField";
import { useLineUi, type LineUi, type LineUiStore } from "./lineUi";
import { setLineField, useLine, useLines } from "./lineValues";
import { EXEMPTION_BASIS_TYPES, GTU_CODES, vatRateLabel, vatRateOptions } from "./vatRates";

type RowProps = {
  index: number;
  lineKey: string;
  canRemove: boolean;
  type: string;
  margin: boolean;
  currency: string;
  company: CompanyExemption | undefined;
  ui: LineUiStore;
  onRemove: (index: number) => void;
  // In a long table: where the line stands, and how its height is told to the table.
  top?: number;
  measureRef?: (element: HTMLElement | null) => void;
};

const DEPOSIT_PRESETS = [
  { value: "", label: "brak" },
  { value: "0.5", label: "0,50 zł" },
  { value: "1", label: "1,00 zł" },
  { value: "other", label: "inna" },
];

// "inna" stays chosen, and its text stays as typed (a lone point means none), while the line
// is out of the page.
function DepositField({ id, value, onChange, held, hold }: { id: string; value: string; onChange: (text: string) => void; held: LineUi; hold: (patch: Partial<LineUi>) => void }) {
  const preset = value === "" ? "" : Number(value) === 0.5 ? "0.5" : Number(value) === 1 ? "1" : "other";
  const other = held.depositOther ?? preset === "other";
  const shown = other ? "other" : preset;
  const typed = held.depositText !== undefined && (held.depositText === "." ? "" : held.depositText) === value ? held.depositText : value;
  return (
    <div className="flex gap-2">
      <Select
        id={id}
        aria-label="Kaucja za sztukę"
        className="w-32"
        value={shown}
        options={DEPOSIT_PRESETS}
        onValueChange={(choice) => {
          hold({ depositOther: choice === "other", depositText: undefined });
          if (choice === "other") onChange(preset === "other" ? value : "");
          else onChange(choice);
        }}
      />
      {shown === "other" && (
        <DecimalInput
          id={`${id}-other`}
          aria-label="Kwota kaucji za sztukę"
          className="w-28"
          placeholder="0,00"
          maxDecimals={2}
          fixedDecimals={2}
          value={typed}
          onValueChange={(text) => {
            hold({ depositOther: true, depositText: text });
            onChange(text === "." ? "" : text);
          }}
        />
      )}
    </div>
  );
}

const LineRow = memo(function LineRow({ index, lineKey, canRemove, type, margin, currency, company, ui, onRemove, top, measureRef }: RowProps) {
  const form = useFormContext<InvoiceFormValues>();
  const { control, getValues } = form;
  const line = useLine(form, index);
  const { errors } = useFormState({ control, name: `line_items.${index}` });
  const held = useLineUi(ui, lineKey);
  const hold = useCallback((patch: Partial<LineUi>) => ui.update(lineKey, patch), [ui, lineKey]);
  if (!line) return null;
  const grossText = held.grossText;
  const lineErrors = errors.line_items?.[index];
  const correction = isCorrectionType(type);
  const readOnly = line.is_before_correction;
  const set = <K extends keyof LineValues>(field: K, value: LineValues[K]) =>
    setLineField(form, index, field, value, { shouldDirty: true, shouldValidate: lineErrors?.[field] !== undefined });
  const amounts = lineAmounts(line, margin);
  const gross = line.calc_mode === "w_stu";
  const mismatch = gross ? grossMismatch(line, grossText, margin) : null;
  const money = (amount: number) => formatCurrency(amount, currency || "PLN");
  const depositTotal = (Number(line.deposit_per_unit) || 0) * (Number(line.quantity) || 0);
  const depositError = lineErrors?.deposit_per_unit?.message;
  const showExtras = held.extrasOpen === true || depositError !== undefined;
  const listOpen = held.basisOpen === true && line.vat_rate === "zw";
  const id = (field: string) => `line-${index}-${field}`;
  const negative = type === "SETTLEMENT";

  const onGrossText = (text: string) => {
    hold({ grossText: text });
    // A line priced from gross stays so, at the price typed.
    if (line.unit_gross_price !== null) set("unit_gross_price", text);
    const net = netFromGrossText(line, text, margin);
    if (net !== undefined) set("unit_net_price", String(net));
  };

  return (
    <div
      ref={measureRef}
      className={cn(
        "border-b border-border/40 [contain:layout_style]",
        top !== undefined && "absolute left-0 w-full bg-card",
        // Each row is a layer of its own (its containment), drawn over by the rows after it:
        // the row with open suggestions goes above them, and stays below the heading.
        listOpen && (top !== undefined ? "z-[5]" : "relative z-[5]"),
      )}
      style={top !== undefined ? { top } : undefined}
      data-line={index}
      data-index={index}
      role="row"
      aria-rowindex={index + 2}
    >
      <div className={GRID}>
        <div className="p-1" role="cell">
          {correction && (
            <span className={cn("mb-1 inline-block rounded px-1.5 text-xs", readOnly ? "bg-muted" : "bg-blue-500/10")}>
              {readOnly ? "Przed korektą" : "Po korekcie"}
            </span>
          )}
          <TextInput id={id("name")} placeholder="Nazwa usługi/towaru" value={line.name} readOnly={readOnly} onValueChange={(v) => set("name", v)} />
          <FieldError message={lineErrors?.name?.message} />
          {depositTotal > 0 && !readOnly && !correction && (
            <p className="mt-1 text-xs text-muted-foreground">kaucja {money(depositTotal)}</p>
          )}
        </div>
        <div className="p-1" role="cell">
          <TextInput id={id("unit")} value={line.unit} readOnly={readOnly} onValueChange={(v) => set("unit", v)} />
        </div>
        <div className="p-1" role="cell">
          <DecimalInput id={id("quantity")} value={line.quantity} readOnly={readOnly} onValueChange={(v) => set("quantity", v)} allowNegative={negative} />
          <FieldError message={lineErrors?.quantity?.message} />
        </div>
        <div className="p-1" role="cell">
          <div className="flex gap-1">
            {gross ? (
              <DecimalInput id={id("gross")} aria-label="Cena brutto" placeholder="0,00" maxDecimals={2} fixedDecimals={2} allowNegative={negative} readOnly={readOnly} value={grossText ?? ""} onValueChange={onGrossText} />
            ) : (
              <DecimalInput id={id("price")} aria-label="Cena netto" placeholder="0,00" maxDecimals={2} fixedDecimals={2} allowNegative={negative} readOnly={readOnly} value={line.unit_net_price} onValueChange={(v) => set("unit_net_price", v)} />
            )}
            <div className="flex flex-col">
              <Tooltip text="Wpisujesz cenę netto — system liczy VAT i brutto">
                <button
                  type="button"
                  aria-label="Tryb netto"
                  disabled={readOnly}
                  className={cn("h-4.5 w-6 rounded text-[10px] font-bold", !gross ? "bg-primary text-primary-foreground" : "bg-muted")}
                  onClick={() => {
                    set("calc_mode", "od_stu");
                    // From now on the net price is the line's price.
                    if (line.unit_gross_price !== null) set("unit_gross_price", null);
                  }}
                >
                  N
                </button>
              </Tooltip>
              <Tooltip text="Wpisujesz cenę brutto — system wylicza netto">
                <button
                  type="button"
                  aria-label="Tryb brutto"
                  disabled={readOnly}
                  className={cn("h-4.5 w-6 rounded text-[10px] font-bold", gross ? "bg-primary text-primary-foreground" : "bg-muted")}
                  onClick={() => {
                    set("calc_mode", "w_stu");
                    if (grossText === undefined) hold({ grossText: grossTextOf(line, margin) });
                  }}
                >
                  B
                </button>
              </Tooltip>
            </div>
          </div>
          <FieldError message={lineErrors?.unit_net_price?.message} />
        </div>
        <div className="p-1" role="cell">
          <select
            id={id("vat")}
            title={vatRateLabel(line.vat_rate)}
            className={cn(inputClass, readOnly && "pointer-events-none")}
            tabIndex={readOnly ? -1 : undefined}
            value={line.vat_rate}
            onChange={(event) => {
              if (readOnly) return;
              const rate = event.currentTarget.value;
              const previous = getValues(`line_items.${index}.vat_rate`);
              set("vat_rate", rate);
              const fill = exemptionOnRateChange({ ...line, vat_rate: rate }, previous, company);
              for (const [field, value] of Object.entries(fill)) set(field as keyof LineValues, value as string);
            }}
          >
            {vatRateOptions(line.vat_rate).map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
          </select>
          <FieldError message={lineErrors?.vat_rate?.message} />
        </div>
        <div className="p-1" role="cell">
          <div className="flex items-center gap-1">
            <DecimalInput id={id("discount")} placeholder="-" maxDecimals={1} readOnly={readOnly} value={line.discount_percent} onValueChange={(v) => set("discount_percent", v)} />
            {gross && Number(line.discount_percent) > 0 && (
              <Tooltip text="W trybie „brutto” rabat zmniejsza cenę bazową — wpisz docelowe brutto po rabacie.">
                <Info className="size-4 shrink-0 text-muted-foreground" />
              </Tooltip>
            )}
          </div>
          <FieldError message={lineErrors?.discount_percent?.message} />
        </div>
        <div role="cell" className="p-1 pt-3 text-right text-sm tabular-nums" id={id("net")}>
          {money(amounts.net)}
        </div>
        <div role="cell" className={cn("p-1 pt-3 text-right text-sm tabular-nums", mismatch && "rounded bg-amber-500/15 text-amber-700 dark:text-amber-300")} id={id("gross-amount")}>
          {mismatch ? (
            <Tooltip text={<span>Wpisane: {money(mismatch.typed)}<br />Wyliczone (zaokr.): {money(mismatch.computed)}</span>}>
              <span className="inline-flex items-center gap-1" data-mismatch>
                <AlertTriangle className="size-3.5" />
                {money(amounts.gross)}
              </span>
            </Tooltip>
          ) : (
            money(amounts.gross)
          )}
        </div>
        <div className="p-1" role="cell">
          <div className="flex gap-1">
            <IconButton title="Pola dodatkowe" aria-label="Pola dodatkowe" onClick={() => hold({ extrasOpen: !held.extrasOpen })}>
              <SlidersHorizontal className="size-4" />
            </IconButton>
            {canRemove && (
              <IconButton aria-label={`Usuń pozycję ${index + 1}`} onClick={() => onRemove(index)}>
                <Trash2 className="size-4" />
              </IconButton>
            )}
          </div>
        </div>
      </div>
      {line.vat_rate === "zw" && (
        <div role="cell" aria-colspan={COLUMNS.length}>
          <div className="p-1">
            <div className="flex items-center gap-2 text-sm">
              <span className="shrink-0">Podstawa zwolnienia:</span>
              <Select
                id={id("basis-type")}
                aria-label="Typ podstawy zwolnienia"
                className="w-48 shrink-0"
                value={line.vat_exemption_reason_type}
                disabled={readOnly}
                options={EXEMPTION_BASIS_TYPES}
                onValueChange={(v) => set("vat_exemption_reason_type", v)}
              />
              <LegalBasisField
                id={id("basis")}
                basisType={line.vat_exemption_reason_type}
                value={line.vat_exemption_reason}
                disabled={readOnly}
                onChange={(v) => set("vat_exemption_reason", v)}
                list={{
                  open: held.basisOpen === true,
                  highlight: held.basisHighlight ?? 0,
                  change: ({ open, highlight }) => hold({ ...(open !== undefined && { basisOpen: open }), ...(highlight !== undefined && { basisHighlight: highlight }) }),
                  owner: lineKey,
                }}
              />
            </div>
            <FieldError message={lineErrors?.vat_exemption_reason?.message} />
          </div>
        </div>
      )}
      {showExtras && (
        <div role="cell" aria-colspan={COLUMNS.length}>
          <div className="p-1">
            <div className="grid grid-cols-2 gap-2 rounded-md bg-muted/40 p-2 md:grid-cols-5">
              <TextInput id={id("pkwiu")} aria-label="PKWiU" placeholder="np. 62.01.11" readOnly={readOnly} value={line.pkwiu} onValueChange={(v) => set("pkwiu", v)} />
              <Select
                id={id("gtu")}
                aria-label="GTU"
                disabled={readOnly}
                value={line.gtu_code}
                options={[{ value: "", label: "- brak -" }, ...GTU_CODES.map((code) => ({ value: code, label: code }))]}
                onValueChange={(v) => set("gtu_code", v)}
              />
              <TextInput id={id("cn")} aria-label="CN" placeholder="np. 8471 30 00" readOnly={readOnly} value={line.cn_code} onValueChange={(v) => set("cn_code", v)} />
              <TextInput id={id("description")} aria-label="Opis (lokalny)" placeholder="Opis pozycji" readOnly={readOnly} value={line.description} onValueChange={(v) => set("description", v)} />
              {(!correction || depositError) && (
                <div>
                  <DepositField id={id("deposit")} value={line.deposit_per_unit} onChange={(v) => set("deposit_per_unit", v)} held={held} hold={hold} />
                  <FieldError message={depositError} />
                </div>
              )}
            </div>
          </div>
        </div>
      )}
    </div>
  );
});

export function LinesTotals({ margin, currency }: { margin: boolean; currency: string }) {
  const form = useFormContext<InvoiceFormValues>();
  const lines = useLines(form);
  const [rate, adjustments, type] = useWatch({ control: form.control, name: ["exchange_rate", "payment_adjustments", "invoice_type"] });
  const foreign = currency !== "PLN" && currency !== "";
  const sums = totals(lines, margin, foreign && rate !== "" ? Number(rate) : undefined);
  const money = (amount: number, code = currency || "PLN") => formatCurrency(amount, code);
  const deposit = depositChargeGrosze(lines, isCorrectionType(type));
  const due = amountDueGrosze(
    sums.gross,
    adjustments.map((row) => ({ kind: row.kind, amount: row.amount.trim() === "" ? NaN : Number(row.amount) })),
    deposit,
  );
  return (
    <dl className="ml-auto mt-3 grid w-80 grid-cols-[1fr_auto] gap-x-4 gap-y-1 text-sm" id="invoice-totals">
      <dt>Razem netto</dt>
      <dd className="text-right tabular-nums" id="total-net">{money(sums.net)}</dd>
      <dt>Razem VAT</dt>
      <dd className="text-right tabular-nums" id="total-vat">{money(sums.vat)}</dd>
      <dt className="font-semibold">Razem brutto</dt>
      <dd className="text-right font-semibold tabular-nums" id="total-gross">{money(sums.gross)}</dd>
      {sums.grossPln !== null && (
        <>
          <dt>Razem brutto (PLN)</dt>
          <dd className="text-right tabular-nums" id="total-gross-pln">{money(sums.grossPln, "PLN")}</dd>
        </>
      )}
      {due !== null && (
        <>
          <dt className="font-semibold">{due < 0 ? "Do rozliczenia (nadpłata)" : "Do zapłaty"}</dt>
          <dd className="text-right font-semibold tabular-nums" id="amount-due">{money(Math.abs(due) / 100)}</dd>
        </>
      )}
    </dl>
  );
}

const COLUMNS = ["Nazwa", "J.m.", "Ilość", "Cena", "VAT", "Rabat %", "Netto", "Brutto", ""];

// From this many lines the table scrolls in a box of its own and holds in the page only the
// lines near its view (and the one being edited): every line in the page costs the browser
// work on each keystroke, whichever line it is typed into. A shorter table stays whole.
export const LONG_TABLE_LINES = 60;
const LINE_HEIGHT = 45;
const LINES_AROUND_VIEW = 12;
const GRID = "grid grid-cols-[minmax(8rem,1fr)_4rem_5rem_10rem_8rem_5rem_6.5rem_6.5rem_5rem] items-start";

type SectionProps = { type: string; currency: string; company: CompanyExemption | undefined; ui: LineUiStore };

export function LinesSection({ type, currency, company, ui }: SectionProps) {
  const { control, getValues, setValue, clearErrors } = useFormContext<InvoiceFormValues>();
  const { fields, append, remove } = useFieldArray({ control, name: "line_items", keyName: "fieldId" });
  const removeAt = useRef(remove);
  removeAt.current = remove;
  const [picker, setPicker] = useState(false);
  const [marginType, procedure] = useWatch({ control, name: ["invoice_type", "margin_procedure_type"] });
  const margin = isMargin({ invoice_type: marginType, margin_procedure_type: procedure });
  const correction = isCorrectionType(type);
  const onRemove = useCallback(
    (index: number) => {
      const current = getValues("line_items");
      const { removed } = removeLine(current, index, isCorrectionType(getValues("invoice_type")));
      // Removed as the list's own action, so that the messages shown under later lines move
      // up with their lines.
      removeAt.current(current.flatMap((line, at) => (removed.includes(line.key) ? [at] : [])));
      ui.drop(removed);
    },
    [getValues, ui],
  );
  // A click outside a legal-basis field closes its suggestions, also those of lines that are
  // out of the page.
  useEffect(() => {
    const outside = (event: MouseEvent) => {
      const box = event.target instanceof Element ? event.target.closest<HTMLElement>("[data-basis-list]") : null;
      ui.closeBasisLists(box?.dataset.basisList);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [ui]);
  const long = fields.length >= LONG_TABLE_LINES;
  const scroller = useRef<HTMLDivElement>(null);
  // The line holding the focus stays in the page when it is scrolled out of view, so that
  // typing goes on into it, and so do its neighbours, so that Tab and Shift+Tab reach them.
  const [focused, setFocused] = useState<number | null>(null);
  const rangeExtractor = useCallback(
    (range: Range) => {
      const shown = defaultRangeExtractor(range);
      if (focused === null) return shown;
      const near = [focused - 1, focused, focused + 1].filter((at) => at >= 0 && at < range.count && !shown.includes(at));
      return near.length === 0 ? shown : [...shown, ...near].sort((a, b) => a - b);
    },
    [focused],
  );
  const virtualizer = useVirtualizer({
    count: long ? fields.length : 0,
    getScrollElement: () => scroller.current,
    estimateSize: () => LINE_HEIGHT,
    overscan: LINES_AROUND_VIEW,
    getItemKey: (index) => fields[index]?.key ?? index,
    rangeExtractor,
  });
  const onFocus = (event: FocusEvent<HTMLDivElement>) => {
    const line = (event.target as HTMLElement).closest<HTMLElement>("[data-line]");
    setFocused(line ? Number(line.dataset.line) : null);
  };
  const rowProps = (index: number) => ({
    index,
    lineKey: fields[index].key,
    canRemove: fields.length > 1,
    type,
    margin,
    currency,
    company,
    ui,
    onRemove,
  });
  const onPick = (product: Product) => {
    const current = getValues("line_items");
    const { lines, replacedKey } = insertProductLine(current, productToLine(product, correction));
    if (replacedKey) {
      ui.drop([replacedKey]);
      // The blank line's messages are not the product's.
      clearErrors(`line_items.${current.findIndex((line) => line.key === replacedKey)}`);
    }
    setValue("line_items", lines, { shouldDirty: true });
  };

  return (
    <section className="rounded-lg border border-border bg-card p-4" id="section-lines">
      <div className="mb-3 flex items-center justify-between">
        <h2 className="text-base font-semibold">Pozycje faktury</h2>
        <div className="flex gap-2">
          <Button type="button" variant="outline" onClick={() => setPicker(true)}>
            <Package className="size-4" /> Z katalogu
          </Button>
          <Button type="button" variant="outline" id="add-line" onClick={() => append(blankLine())}>
            <Plus className="size-4" /> Dodaj pozycję
          </Button>
        </div>
      </div>
      <div ref={scroller} className={cn("overflow-x-auto", long && "max-h-[70vh] overflow-y-auto")} data-slot="lines-scroll">
        {/* Each line lays itself out alone, so a keystroke in one line does not lay out the
            others. */}
        {/* A long table draws only some of its rows: the count and each row's place tell assistive
            technology the whole table's size and where a row stands in it (the heading is row 1). */}
        <div className="min-w-[58rem] text-sm" role="table" aria-label="Pozycje faktury" aria-rowcount={fields.length + 1} data-line-count={fields.length}>
          <div className={cn(GRID, "text-left text-xs text-muted-foreground", long && "sticky top-0 z-10 bg-card")} role="row" aria-rowindex={1}>
            {COLUMNS.map((heading, i) => (
              <div key={i} role="columnheader" className={cn("p-1 font-medium", (heading === "Netto" || heading === "Brutto") && "text-right")}>
                {heading}
              </div>
            ))}
          </div>
          {long ? (
            <div className="relative" style={{ height: virtualizer.getTotalSize() }} onFocus={onFocus}>
              {virtualizer.getVirtualItems().map((virtual) =>
                fields[virtual.index] ? (
                  <LineRow key={fields[virtual.index].key} {...rowProps(virtual.index)} top={virtual.start} measureRef={virtualizer.measureElement} />
                ) : null,
              )}
            </div>
          ) : (
            <div>
              {fields.map((field, index) => (
                <LineRow key={field.key} {...rowProps(index)} />
              ))}
            </div>
          )}
        </div>
      </div>
      <LinesTotals margin={margin} currency={currency} />
      <CataloguePicker open={picker} onOpenChange={setPicker} currency={currency || "PLN"} onPick={onPick} />
    </section>
  );
}
