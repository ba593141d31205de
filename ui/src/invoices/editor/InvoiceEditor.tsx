// The invoice editor: one form for a new invoice or pro-forma, one made from a template or a
// draft, or a stored document opened for change.

import { zodResolver } from "@hookform/resolvers/zod";
import { useQueryClient } from "@tanstack/react-query";
import { ArrowLeft, HelpCircle, Loader2 } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useActionBarSpace } from "../../shared/ui/actionBarSpace";
import { FormProvider, useForm, useFormContext, useFormState, useWatch, type UseFormReturn } from "react-hook-form";
import { commands } from "../../shared/commands";
import { notify, notifyFailure } from "../../shared/notify";
import { refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import { formatRate } from "../../shared/texts";
import { DIRECTION_LABELS, INVOICE_TYPE_LABELS } from "../../shared/vocabulary";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { Tooltip } from "../../shared/ui/tooltip";
import { Loading } from "../../shared/ui/WorkSign";
import { navigationGuard } from "../../stores/navigationGuard";
import { useInvoiceForm } from "../../stores/invoiceFormStore";
import { carriesVat } from "./vatRates";
import { roundMoney } from "../../shared/money";
import { netFromGrossText } from "./amounts";
import { BuyerSection, SubjectsSection } from "./BuyerSection";
import {
  accountOnCurrencyChange,
  asksNumberOnTypeChange,
  buyerFromContractor,
  exemptionToRemember,
  LatestOnly,
  latestSaver,
  numberOnDirectionChange,
  onCurrencyChange,
  onMethodAccounts,
  onRateDateChange,
  onTypeChange,
  paidForMethod,
  positionText,
  rateDateOf,
  type CompanyExemption,
  type Numbering,
  type Remembered,
} from "./couplings";
import { DateField } from "./DateField";
import { Checkbox, Collapsible, Field, FieldError, Section, Select, TextInput } from "./fields";
import { canIssueByHand, editorTitle, HAND_ISSUED_TYPES, isCorrectionType, isMargin, localDate, rateText, type FormStart, type InvoiceFormValues } from "./formModel";
import { AdjustmentsSection, CorrectionSection, SettlementSection } from "./corrections/CorrectionSections";
import { LinesSection } from "./LinesSection";
import { LineUiStore, useGrossTexts } from "./lineUi";
import { setLineField, useLines } from "./lineValues";
import { ExchangeRateSection, PaymentSection } from "./PaymentSection";
import { DueDateReminder, DuplicateDialog, TemplateDialog } from "./SaveDialogs";
import { invoiceFormSchema } from "./schema";
import { snapshotVerdict, type Snapshot } from "./snapshot";
import { draftOf, useEditorStart, type EditorInputs } from "./useEditorStart";
import { useSave } from "./useSave";
import { useOpenForm } from "../../shell/formsIdle";
import { ACCENT_STYLES } from "../../shared/accent";
import { ACCENT_COLORS, type AccentColor } from "../../shared/queryClient";
import { TEMPLATE_INVOICE_TYPES } from "../../shared/vocabulary";

export type InvoiceEditorProps = EditorInputs & { onCancel: () => void; onSaved: (id: number) => void };

const MARGIN_PROCEDURES = [
  { value: "", label: "-- Wybierz --" },
  { value: "TRAVEL", label: "Usługi turystyki (art. 119 ust. 1)" },
  { value: "USED_GOODS", label: "Towary używane (art. 120)" },
  { value: "ART", label: "Dzieła sztuki (art. 120)" },
  { value: "COLLECTIBLES", label: "Przedmioty kolekcjonerskie i antyki (art. 120)" },
];

const withoutKeys = (values: InvoiceFormValues) => JSON.stringify({ ...values, line_items: values.line_items.map(({ key: _key, ...line }) => line) });

export function InvoiceEditor(props: InvoiceEditorProps) {
  const [chosenType, setChosenType] = useState<string | null>(null);
  const data = useEditorStart(props, chosenType);
  const back = props.invoiceId !== undefined ? "Wróć do szczegółów" : "Wróć do listy";

  if (data.mode === "edit" && data.edited.isPending) return <Loading className="p-6" />;
  if (data.mode === "template" && data.template.isPending) return <Loading className="p-6" />;
  if ((data.mode === "edit" && data.edited.isError) || (data.mode === "template" && data.template.isError) || data.start === null) {
    const text = data.mode === "template" ? "Nie udało się załadować szablonu. Szablon mógł zostać usunięty." : "Nie udało się załadować faktury do edycji.";
    return (
      <div className="grid gap-4 p-6">
        <Button variant="ghost" className="w-fit" onClick={props.onCancel}>
          <ArrowLeft className="size-4" /> {back}
        </Button>
        <div role="alert" id="editor-load-error" className="rounded-md border border-destructive/40 bg-destructive/10 p-4 text-sm text-destructive-foreground">
          {text}
        </div>
      </div>
    );
  }
  return <EditorForm {...props} data={data as EditorData} start={data.start} chosenType={chosenType} onChooseType={setChosenType} />;
}

type EditorData = ReturnType<typeof useEditorStart> & { start: FormStart };

type FormProps = InvoiceEditorProps & { data: EditorData; start: FormStart; chosenType: string | null; onChooseType: (type: string) => void };

function EditorForm({ data, start, onCancel, onSaved, invoiceId, onChooseType, ...inputs }: FormProps) {
  useOpenForm();
  const client = useQueryClient();
  const form = useForm<InvoiceFormValues>({ resolver: zodResolver(invoiceFormSchema), defaultValues: start.values, mode: "onSubmit" });
  const { setValue, getValues, reset, control } = form;
  const isNew = invoiceId === undefined;
  const proforma = data.proforma;

  // ---------------------------------------------------------------- what the form started from
  const [carried, setCarried] = useState(start.carried);
  const [lineUi] = useState(() => new LineUiStore(start));
  const [advanceIds, setAdvanceIds] = useState<number[]>(start.carried.advance_invoice_ids);
  const fresh: Snapshot = useMemo(
    () => ({ invoice: data.mode === "edit" ? data.edited.data : undefined, number: isNew ? data.proposedNumber || undefined : undefined }),
    [data.mode, data.edited.data, data.proposedNumber, isNew],
  );
  const [snapshot, setSnapshot] = useState<Snapshot>(fresh);
  const [keptFor, setKeptFor] = useState<Snapshot | null>(null);
  const [banner, setBanner] = useState(false);
  const numbering = useRef<Numbering>({ typedByHand: false, lastAutomatic: isNew ? data.proposedNumber : start.values.invoice_number });
  const rateCopied = useRef(false);
  const [fetching, setFetching] = useState(false);
  const rateFetch = useRef(new LatestOnly());
  const numberFetch = useRef(new LatestOnly());
  const remembered = useRef<Remembered>(null);
  const shownWarnings = useRef(new Set<string>());

  const adopt = useCallback(
    (next: FormStart, nextSnapshot: Snapshot) => {
      reset(next.values);
      setCarried(next.carried);
      setAdvanceIds(next.carried.advance_invoice_ids);
      lineUi.reset(next);
      setSnapshot(nextSnapshot);
      setBanner(false);
      rateFetch.current.cancel();
      setFetching(false);
    },
    [reset, lineUi],
  );

  const { isDirty } = useFormState({ control });

  useEffect(() => {
    for (const warning of start.warnings) {
      if (shownWarnings.current.has(warning)) continue;
      shownWarnings.current.add(warning);
      notify.warning(warning);
    }
    const verdict = snapshotVerdict({ snapshot, fresh, dirty: isDirty, keptFor, sameFormValues: withoutKeys(start.values) === withoutKeys(getValues()) });
    if (verdict === "banner") {
      setBanner(true);
      return;
    }
    if (verdict === "kept") return;
    if (verdict === "same" && isDirty) return;
    if (isDirty) {
      // A number arriving for the first time while the user is already writing only fills the number.
      if (isNew && !numbering.current.typedByHand && typeof fresh.number === "string") setValue("invoice_number", fresh.number);
      setSnapshot(fresh);
      return;
    }
    if (verdict === "same" && withoutKeys(start.values) === withoutKeys(getValues())) return;
    adopt(start, fresh);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [start]);

  useEffect(() => {
    if (isNew && data.proposedNumber) numbering.current.lastAutomatic = data.proposedNumber;
  }, [data.proposedNumber, isNew]);

  // A template's arrival counts as a change: its currency fetches the first rate, and its
  // "other" method takes the description of its first position.
  const templateApplied = useRef(false);
  useEffect(() => {
    if (data.mode !== "template" || templateApplied.current) return;
    templateApplied.current = true;
    const values = getValues();
    if (values.payment_method === "other" && values.payment_description.trim() === "") {
      const position = values.bank_accounts
        .map((row) => data.accounts.find((account) => String(account.id) === row.bank_account_id))
        .find((account) => account?.kind === "other");
      if (position) setValue("payment_description", positionText(position));
    }
    if (values.currency_code !== "PLN" && data.autoRate) void fetchRate(values.currency_code, rateDateOf(values, localDate()));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data.mode, data.autoRate]);

  // The template's contractor, once the list is there.
  const templateContractor = useRef<string | null>(null);
  useEffect(() => {
    if (data.mode !== "template" || !data.contractorsLoaded) return;
    const id = (data.template.data as { contractor_id?: number | null } | undefined)?.contractor_id;
    if (id == null || templateContractor.current === `${id}:${snapshot.number}`) return;
    templateContractor.current = `${id}:${snapshot.number}`;
    const contractor = data.contractors.find((entry) => entry.id === id);
    if (!contractor) {
      console.warn(`Kontrahent szablonu (${id}) nie jest na liście aktywnych kontrahentów`);
      return;
    }
    for (const [field, value] of Object.entries(buyerFromContractor(contractor))) setValue(field as keyof InvoiceFormValues, value as never);
  }, [data.mode, data.contractorsLoaded, data.contractors, data.template.data, setValue, snapshot.number]);

  // ---------------------------------------------------------------- unsaved changes hold navigation
  useEffect(() => {
    navigationGuard.getState().setDirty(isDirty);
  }, [isDirty]);
  useEffect(() => () => navigationGuard.getState().setDirty(false), []);

  // ---------------------------------------------------------------- the exchange rate
  const fetchRate = useCallback(
    async (currency: string, date: string) => {
      if (currency === "PLN" || date === "") return;
      const ticket = rateFetch.current.begin();
      setFetching(true);
      try {
        const answer = (await commands.fetchNbpExchangeRate(currency, date)) as { rate: number; date: string; table_no?: string | null };
        if (!rateFetch.current.isLatest(ticket)) return;
        setValue("exchange_rate", rateText(answer.rate), { shouldDirty: true });
        setValue("exchange_rate_date", answer.date, { shouldDirty: true });
        setValue("exchange_rate_table_no", answer.table_no ?? "", { shouldDirty: true });
        notify.success(`Pobrano kurs NBP: ${formatRate(answer.rate)} PLN/${currency}`);
      } catch (error) {
        if (!rateFetch.current.isLatest(ticket)) return;
        console.error("Failed to fetch NBP rate:", error);
        notifyFailure("Nie udało się pobrać kursu NBP", error);
      } finally {
        if (rateFetch.current.isLatest(ticket)) setFetching(false);
      }
    },
    [setValue],
  );

  const applyPatch = (patch: Partial<InvoiceFormValues>, dirty = true) => {
    for (const [field, value] of Object.entries(patch)) setValue(field as keyof InvoiceFormValues, value as never, { shouldDirty: dirty });
  };

  const changeCurrency = (currency: string) => {
    setValue("currency_code", currency, { shouldDirty: true });
    const reaction = onCurrencyChange(currency, data.autoRate, rateDateOf(getValues(), localDate()));
    rateCopied.current = false;
    rateFetch.current.cancel();
    setFetching(false);
    applyPatch(reaction.patch);
    applyPatch(accountOnCurrencyChange(getValues(), currency, data.accounts));
    if (reaction.fetch) void fetchRate(currency, rateDateOf(getValues(), localDate()));
  };

  const changeDate = (field: "issue_date" | "sale_date", iso: string) => {
    const before = rateDateOf(getValues(), localDate());
    setValue(field, iso, { shouldDirty: true, shouldValidate: form.formState.errors[field] !== undefined });
    const after = rateDateOf(getValues(), localDate());
    if (before === after) return;
    const reaction = onRateDateChange(getValues("currency_code"), data.autoRate, rateCopied.current);
    applyPatch(reaction.patch);
    if (reaction.fetch) void fetchRate(getValues("currency_code"), after);
  };

  const changeMethod = (method: string) => {
    const from = getValues("payment_method");
    setValue("payment_method", method, { shouldDirty: true });
    setValue("is_paid", paidForMethod(method), { shouldDirty: true });
    if (paidForMethod(method) && getValues("payment_date") === "") setValue("payment_date", getValues("issue_date") || localDate());
    const { patch, remembered: next } = onMethodAccounts(getValues(), from, method, remembered.current, data.accounts);
    remembered.current = next;
    applyPatch(patch);
  };

  // ---------------------------------------------------------------- type, direction, numbering
  const changeType = (type: string) => {
    onChooseType(type);
    const { patch, leftCorrection, leftSettlement } = onTypeChange(getValues(), type);
    if (leftCorrection) rateCopied.current = false;
    if (leftSettlement) setAdvanceIds([]);
    applyPatch(patch);
    if (!asksNumberOnTypeChange(isNew && !proforma, numbering.current, getValues("direction"), type)) {
      numberFetch.current.cancel();
      return;
    }
    const ticket = numberFetch.current.begin();
    commands
      .getNextInvoiceNumber(type)
      .then((number) => {
        if (!numberFetch.current.isLatest(ticket) || numbering.current.typedByHand) return;
        setValue("invoice_number", number);
        numbering.current.lastAutomatic = number;
      })
      .catch((error) => {
        if (!numberFetch.current.isLatest(ticket)) return;
        console.error("Failed to fetch next invoice number:", error);
        notify.error("Nie udało się pobrać numeru dla wybranego typu faktury. Sprawdź pole numeru.");
      });
  };

  const changeDirection = (direction: "issued" | "received") => {
    setValue("direction", direction, { shouldDirty: true });
    const number = numberOnDirectionChange(numbering.current, direction);
    if (number !== undefined) setValue("invoice_number", number);
    setValue("original_invoice_ids", [], { shouldDirty: true });
    for (const field of ["corrected_invoice_number", "corrected_invoice_issue_date", "corrected_invoice_ksef_number"] as const)
      setValue(field, "", { shouldDirty: true });
    if (rateCopied.current) {
      rateCopied.current = false;
      void fetchRate(getValues("currency_code"), rateDateOf(getValues(), localDate()));
    }
    const dropped = carried.extra_corrected_refs;
    if (dropped.length > 0) {
      notify.warning(`Zmiana kierunku usunęła z korekty faktury korygowane spoza aplikacji: ${dropped.map((ref) => ref.invoice_number).join(", ")}.`);
      setCarried((current) => ({ ...current, extra_corrected_refs: [] }));
    }
  };

  const companyId = data.companyId;
  const saver = useMemo(
    () =>
      latestSaver<{ type: string; reason: string }>(
        async ({ type, reason }) => {
          if (companyId === undefined) return;
          await commands.saveVatExemptionDefaults({ companyId, reasonType: type as "statute", reason });
          await refresh(client, queryKeys.activeCompany);
        },
        (a, b) => a.type === b.type && a.reason === b.reason,
      ),
    [client, companyId],
  );

  const [type, currency] = useWatch({ control, name: ["invoice_type", "currency_code"] });

  // ---------------------------------------------------------------- sections open
  const annotationsOpen = useInvoiceForm((state) => state.annotationsExpanded);
  const subjectsOpen = useInvoiceForm((state) => state.additionalSubjectsExpanded);
  const toggleAnnotations = useInvoiceForm((state) => state.toggleAnnotations);
  const toggleSubjects = useInvoiceForm((state) => state.toggleAdditionalSubjects);
  const setSubjectsOpen = useInvoiceForm((state) => state.setAdditionalSubjectsExpanded);
  const setAnnotationsOpen = useInvoiceForm((state) => state.setAnnotationsExpanded);

  // ---------------------------------------------------------------- saving
  const [templateOpen, setTemplateOpen] = useState(false);
  const save = useSave({
    form,
    invoiceId,
    proforma,
    payloadContext: () => ({ carried, advanceInvoiceIds: advanceIds, fromTemplate: data.mode === "template" }),
    openSubjects: () => setSubjectsOpen(true),
    onSaved,
  });

  const footer = useActionBarSpace();
  const leave = useCallback(() => navigationGuard.getState().guardedNavigate(onCancel), [onCancel]);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const dialogOpen = document.querySelector('[role="dialog"], [role="alertdialog"]') !== null;
      if (event.key === "Escape" && !event.defaultPrevented && !dialogOpen) {
        // A stray Escape must not lose a written invoice: with unsaved changes it asks first,
        // as the sidebar and the editor's own way back do.
        leave();
      } else if ((event.ctrlKey || event.metaKey) && !event.shiftKey && event.key.toLowerCase() === "s") {
        event.preventDefault();
        if (!save.busy) void save.submit();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [leave, save]);

  const company = data.company;
  const sourceRecord = data.mode === "template" ? data.template.data : data.mode === "draft" ? draftOf(inputs) : undefined;
  const rawType = String((sourceRecord as { invoice_type?: unknown } | undefined)?.invoice_type ?? "");
  const sourceType = rawType !== "" && !canIssueByHand(rawType) ? rawType : "";
  const accent = (ACCENT_COLORS as readonly string[]).includes(String(company?.accent_color)) ? (company!.accent_color as AccentColor) : "blue";
  const title = editorTitle(proforma, isNew, type);
  const submitLabel =
    save.state === "checking" ? "Sprawdzanie..." : save.state === "saving" ? "Zapisywanie..." : !isNew ? "Zapisz zmiany" : proforma ? "Wystaw pro-formę" : "Utwórz fakturę";

  return (
    <FormProvider {...form}>
      <LinesWatcher form={form} lineUi={lineUi} offer={(pair) => void saver.offer(pair)} />
      <SectionsOpener form={form} openSubjects={() => setSubjectsOpen(true)} openAnnotations={() => setAnnotationsOpen(true)} />
      <form
        className="flex h-full flex-col"
        id="invoice-editor"
        onSubmit={(event) => {
          event.preventDefault();
          void save.submit();
        }}
      >
        <div className="flex-1 space-y-4 overflow-auto p-6">
          <Button type="button" variant="ghost" className="w-fit" onClick={leave}>
            <ArrowLeft className="size-4" /> {isNew ? "Wróć do listy" : "Wróć do szczegółów"}
          </Button>
          <h1 className="text-2xl font-semibold">{title}</h1>
          {company && (
            <div className={cn("flex items-center gap-3 rounded-md border-l-4 px-3 py-2 text-sm", ACCENT_STYLES[accent].edge, ACCENT_STYLES[accent].tint)}>
              <span className={cn("size-2.5 rounded-full", ACCENT_STYLES[accent].dot)} />
              <span className="font-medium">{company.company_name}</span>
              <span className="text-muted-foreground">NIP: {company.nip}</span>
            </div>
          )}
          <LinesListError />
          <BasicsSection
            proforma={proforma}
            sourceType={sourceType}
            onType={changeType}
            onDirection={changeDirection}
            onNumberTyped={() => (numbering.current.typedByHand = true)}
          />
          <DatesSection onDate={changeDate} />
          <BuyerSection contractors={data.contractors} notice={save.buyerNotice} />
          <SubjectsSection contractors={data.contractors} open={subjectsOpen} onToggle={toggleSubjects} />
          {type === "SETTLEMENT" && <SettlementSection selected={advanceIds} onSelectedChange={setAdvanceIds} settlementId={invoiceId} />}
          {isCorrectionType(type) && (
            <CorrectionSection
              rateCopied={rateCopied.current}
              onRateCopied={(copied) => (rateCopied.current = copied)}
              onRefetchRate={() => void fetchRate(getValues("currency_code"), rateDateOf(getValues(), localDate()))}
              extraRefs={carried.extra_corrected_refs}
              submitted={form.formState.isSubmitted}
              correctionId={invoiceId}
              initialNotes={start.correctionNotes}
              lineUi={lineUi}
            />
          )}
          <PaymentSection accounts={data.accounts} currencies={data.currencies} currenciesFailed={data.currenciesFailed} onCurrencyChange={changeCurrency} onMethodChange={changeMethod} />
          {currency !== "PLN" && (
            <ExchangeRateSection
              rateCopied={rateCopied.current}
              autoRate={data.autoRate}
              autoRateFailed={data.autoRateFailed}
              fetching={fetching}
              onFetch={() => {
                rateCopied.current = false;
                void fetchRate(getValues("currency_code"), rateDateOf(getValues(), localDate()));
              }}
              onRateTyped={() => (rateCopied.current = false)}
            />
          )}
          <LinesSection type={type} currency={currency} company={(data.company ?? undefined) as CompanyExemption | undefined} ui={lineUi} />
          <AdjustmentsSection submitted={form.formState.isSubmitted} />
          <AnnotationsSection open={annotationsOpen} onToggle={toggleAnnotations} />
        </div>
        <footer ref={footer} className="border-t border-border bg-background px-6 py-3">
          {banner && (
            <div role="status" id="changed-elsewhere" className="mb-3 rounded-md border border-amber-500/40 bg-amber-500/10 p-3 text-sm">
              <p className="font-semibold">
                {isNew ? "Proponowany numer zmienił się poza tym oknem" : `Ta ${proforma ? "pro-forma" : "faktura"} zmieniła się poza tym oknem`}
              </p>
              <p>
                {isNew
                  ? '"Odśwież" wstawi nowy numer, a Twoje zmiany przepadną. Gdy zostawisz swoje zmiany, sprawdź numer przed zapisem.'
                  : '"Odśwież" wczyta jej nową wersję, a Twoje zmiany przepadną. Gdy zostawisz swoje zmiany, zapis nadpisze tamtą wersję, chyba że nie da się jej już edytować.'}
              </p>
              <div className="mt-2 flex gap-2">
                <Button type="button" variant="outline" onClick={() => adopt(start, fresh)}>
                  Odśwież
                </Button>
                <Button
                  type="button"
                  variant="ghost"
                  onClick={() => {
                    setKeptFor(fresh);
                    setBanner(false);
                  }}
                >
                  Zostaw moje zmiany
                </Button>
              </div>
            </div>
          )}
          <div className="flex justify-end gap-2">
            {(type === "" || (TEMPLATE_INVOICE_TYPES as string[]).includes(type)) && (
              <Button type="button" variant="outline" onClick={() => setTemplateOpen(true)}>
                Zapisz jako szablon
              </Button>
            )}
            <Button type="button" variant="outline" onClick={leave}>
              Anuluj
            </Button>
            <Button type="submit" id="editor-submit" disabled={save.busy}>
              {save.busy && <Loader2 className="size-4 animate-spin" />}
              {submitLabel}
            </Button>
          </div>
        </footer>
      </form>
      <DuplicateDialog found={save.found} onCancel={save.closeFound} onSaveAnyway={() => void save.saveAnyway()} onUseNext={() => void save.takeSuggested()} />
      <DueDateReminder
        open={save.reminder !== null}
        dontAsk={save.reminder?.dontAsk ?? false}
        pending={save.reminderPending}
        onDontAsk={save.setReminderDontAsk}
        onCancel={save.closeReminder}
        onConfirm={() => void save.confirmReminder()}
      />
      <TemplateDialog
        open={templateOpen}
        onOpenChange={setTemplateOpen}
        values={getValues}
        accounts={data.accounts}
        initialName={getValues("contractor_short_name")}
        type={type}
      />
    </FormProvider>
  );
}

// ---------------------------------------------------------------- sections of the frame

function LinesListError() {
  const { errors } = useFormState<InvoiceFormValues>();
  const message = errors.line_items?.message ?? errors.line_items?.root?.message;
  if (!message) return null;
  return (
    <div role="alert" id="lines-error" className="rounded-md border border-destructive/40 bg-destructive/10 p-3 text-sm text-destructive-foreground">
      {message}
    </div>
  );
}

function BasicsSection({
  proforma,
  sourceType,
  onType,
  onDirection,
  onNumberTyped,
}: {
  proforma: boolean;
  // The type of the template or copy that cannot be issued by hand, or empty.
  sourceType: string;
  onType: (type: string) => void;
  onDirection: (direction: "issued" | "received") => void;
  onNumberTyped: () => void;
}) {
  const { control, setValue } = useFormContext();
  const [direction, type, number, procedure] = useWatch({ control, name: ["direction", "invoice_type", "invoice_number", "margin_procedure_type"] });
  const { errors } = useFormState({ control });
  const typeOptions = [
    ...(type === "" ? [{ value: "", label: "— wybierz typ —", disabled: true }] : []),
    ...(type !== "" && !canIssueByHand(type) ? [{ value: type, label: (INVOICE_TYPE_LABELS as Record<string, string>)[type] ?? type }] : []),
    ...HAND_ISSUED_TYPES.map((value) => ({ value, label: (INVOICE_TYPE_LABELS as Record<string, string>)[value] })),
  ];
  return (
    <Section title="Dane podstawowe" id="section-basics">
      <div className="grid gap-3 md:grid-cols-4">
        <Field label="Kierunek" htmlFor="direction">
          <Select
            id="direction"
            value={direction}
            options={Object.entries(DIRECTION_LABELS).map(([value, label]) => ({ value, label }))}
            onValueChange={(value) => onDirection(value as "issued" | "received")}
          />
        </Field>
        {!proforma && (
          <Field label="Typ" htmlFor="invoice_type">
            <Select id="invoice_type" className={cn(type === "" && "border-destructive")} value={type} options={typeOptions} onValueChange={onType} />
          </Field>
        )}
        {type === "MARGIN" && (
          <Field label="Procedura marży" htmlFor="margin_procedure_type">
            <Select id="margin_procedure_type" value={procedure} options={MARGIN_PROCEDURES} onValueChange={(v) => setValue("margin_procedure_type", v, { shouldDirty: true })} />
          </Field>
        )}
        <Field
          label={
            <span className="inline-flex items-center gap-1">
              {proforma ? "Numer pro-formy" : "Numer faktury"}
              <Tooltip
                text={
                  proforma
                    ? "Pro-formy mają własną serię numeracji (PF), niezależną od numerów faktur. Numer jest nadawany automatycznie przy zapisie i nie można go zmienić."
                    : "Numer generowany automatycznie na podstawie wzorca z ustawień firmy. Możesz go zmienić ręcznie."
                }
              >
                <HelpCircle className="size-3.5 text-muted-foreground" />
              </Tooltip>
            </span>
          }
          htmlFor="invoice_number"
        >
          <TextInput
            id="invoice_number"
            placeholder={proforma ? "PF/1/2026" : "FV/2026/02/001"}
            readOnly={proforma}
            value={number}
            onValueChange={(v) => {
              onNumberTyped();
              setValue("invoice_number", v, { shouldDirty: true, shouldValidate: errors.invoice_number !== undefined });
            }}
          />
        </Field>
      </div>
      <FieldError message={errors.invoice_number?.message as string | undefined} />
      <FieldError message={errors.margin_procedure_type?.message as string | undefined} />
      <FieldError message={errors.invoice_type?.message as string | undefined} />
      {type === "" && sourceType !== "" && (
        <p className="mt-2 text-sm text-amber-700 dark:text-amber-300" id="type-note">
          Faktury typu {(INVOICE_TYPE_LABELS as Record<string, string>)[sourceType] ?? sourceType} nie da się wystawić ręcznie — wybierz typ nowego dokumentu.
        </p>
      )}
    </Section>
  );
}


function DatesSection({ onDate }: { onDate: (field: "issue_date" | "sale_date", iso: string) => void }) {
  const { control, setValue } = useFormContext();
  const [issue, sale, due] = useWatch({ control, name: ["issue_date", "sale_date", "due_date"] });
  const { errors } = useFormState({ control });
  return (
    <Section title="Daty" id="section-dates">
      <div className="grid gap-3 md:grid-cols-3">
        <Field label="Data wystawienia" htmlFor="issue_date" error={errors.issue_date?.message as string | undefined}>
          <DateField id="issue_date" value={issue} onChange={(iso) => onDate("issue_date", iso)} />
        </Field>
        <Field label="Data sprzedaży" htmlFor="sale_date">
          <DateField id="sale_date" value={sale} onChange={(iso) => onDate("sale_date", iso)} />
        </Field>
        <Field label="Termin płatności" htmlFor="due_date">
          <DateField id="due_date" value={due} onChange={(iso) => setValue("due_date", iso, { shouldDirty: true })} />
        </Field>
      </div>
    </Section>
  );
}

function AnnotationsSection({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  const { control, setValue } = useFormContext();
  const [place, cash, selfBilling, reverse, notes] = useWatch({ control, name: ["issue_place", "is_cash_accounting", "is_self_billing", "is_reverse_charge", "notes"] });
  const { errors } = useFormState({ control });
  const filled = cash || selfBilling || reverse || place !== "" || notes !== "";
  const dirty = { shouldDirty: true } as const;
  return (
    <Collapsible id="section-annotations" title="Adnotacje i uwagi" open={open} onToggle={onToggle} mark={filled ? "(wypełnione)" : undefined}>
      <div className="grid gap-3">
        <Field label="Miejsce wystawienia" htmlFor="issue_place" className="max-w-sm">
          <TextInput id="issue_place" placeholder="np. Warszawa" value={place} onValueChange={(v) => setValue("issue_place", v, dirty)} />
        </Field>
        <div className="flex flex-wrap gap-6">
          <Checkbox id="is_cash_accounting" label="Metoda kasowa" checked={cash} onCheckedChange={(c) => setValue("is_cash_accounting", c, dirty)} />
          <Checkbox id="is_self_billing" label="Samofakturowanie" checked={selfBilling} onCheckedChange={(c) => setValue("is_self_billing", c, dirty)} />
          <Checkbox id="is_reverse_charge" label="Odwrotne obciążenie" checked={reverse} onCheckedChange={(c) => setValue("is_reverse_charge", c, dirty)} />
        </div>
        <FieldError message={errors.is_reverse_charge?.message as string | undefined} />
        <Field label="Uwagi" htmlFor="notes">
          <textarea
            id="notes"
            rows={3}
            className="w-full rounded-md border border-input bg-transparent px-3 py-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring"
            placeholder="Opcjonalne uwagi do faktury..."
            value={notes}
            onChange={(event) => setValue("notes", event.currentTarget.value, dirty)}
          />
        </Field>
      </div>
    </Collapsible>
  );
}

// ---------------------------------------------------------------- watchers without a look

// Whenever the lines change: gross-mode lines follow their typed gross price, and the first
// exempt line's basis is remembered for the company.
function LinesWatcher({
  form,
  lineUi,
  offer,
}: {
  form: UseFormReturn<InvoiceFormValues>;
  lineUi: LineUiStore;
  offer: (pair: { type: string; reason: string }) => void;
}) {
  const lines = useLines(form);
  const grossTexts = useGrossTexts(lineUi);
  const [type, procedure] = useWatch({ control: form.control, name: ["invoice_type", "margin_procedure_type"] });
  const margin = isMargin({ invoice_type: type, margin_procedure_type: procedure });
  useEffect(() => {
    lines.forEach((line, index) => {
      // A before-correction line is the stored line as it is.
      if (line.calc_mode !== "w_stu" || line.is_before_correction || !carriesVat(line.vat_rate) || margin) return;
      const text = grossTexts[line.key];
      if (text === undefined) return;
      const net = netFromGrossText(line, text);
      if (net === undefined) return;
      if (roundMoney(net) !== roundMoney(Number(line.unit_net_price) || 0))
        setLineField(form, index, "unit_net_price", String(net), { shouldDirty: true });
    });
  }, [lines, grossTexts, margin, form]);
  const pair = exemptionToRemember(lines);
  const remembered = pair ? `${pair.type}\u0000${pair.reason}` : "";
  useEffect(() => {
    if (pair) offer(pair);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [remembered]);
  return null;
}

// Once per editor, a section that holds something is opened.
function SectionsOpener({ form, openSubjects, openAnnotations }: { form: UseFormReturn<InvoiceFormValues>; openSubjects: () => void; openAnnotations: () => void }) {
  const [subjects, place, cash, selfBilling, reverse, notes] = useWatch({
    control: form.control,
    name: ["additional_subjects", "issue_place", "is_cash_accounting", "is_self_billing", "is_reverse_charge", "notes"],
  });
  const opened = useRef({ subjects: false, annotations: false });
  useEffect(() => {
    if (!opened.current.subjects && subjects.length > 0) {
      opened.current.subjects = true;
      openSubjects();
    }
    if (!opened.current.annotations && (cash || selfBilling || reverse || place !== "" || notes !== "")) {
      opened.current.annotations = true;
      openAnnotations();
    }
  }, [subjects, place, cash, selfBilling, reverse, notes, openSubjects, openAnnotations]);
  return null;
}
