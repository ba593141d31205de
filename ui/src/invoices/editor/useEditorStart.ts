// What the editor is opened on: its mode, the data it reads, and the form start those give.

import { useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { queries } from "../../shared/queries";
import { logQueryFailure, useActiveCompany, useActiveCompanyId } from "../../shared/queryClient";
import { useInvoiceTemplate } from "../../shared/templates";
import { currencyOptions, type Contractor } from "./couplings";
import { blankStart, canIssueByHand, localDate, startFromDraft, startFromInvoice, startFromTemplate, type FormStart, type LiveAccount } from "./formModel";

export type EditorInputs = {
  invoiceId?: number;
  templateId?: number;
  draftPayload?: unknown;
  draftIsXmlImport?: boolean;
  documentKind?: "invoice" | "proforma";
};

export const draftOf = (inputs: EditorInputs) => inputs.draftPayload;
export const isXmlImport = (inputs: EditorInputs) => inputs.draftIsXmlImport === true;

export type Mode = "edit" | "template" | "draft" | "blank";

type Rec = Record<string, unknown>;
const isRec = (value: unknown): value is Rec => typeof value === "object" && value !== null && !Array.isArray(value);

export function useEditorStart(inputs: EditorInputs, chosenType: string | null) {
  const mode: Mode = inputs.invoiceId !== undefined ? "edit" : inputs.templateId !== undefined ? "template" : draftOf(inputs) != null ? "draft" : "blank";
  const proforma = inputs.documentKind === "proforma";
  const company = useActiveCompany();
  const companyId = useActiveCompanyId();
  const edited = useQuery(queries.invoiceForEdit(mode === "edit" ? inputs.invoiceId : undefined));
  const template = useInvoiceTemplate(mode === "template" ? inputs.templateId : undefined);
  const contractors = useQuery({ ...queries.contractors(companyId), enabled: companyId !== undefined });
  const accounts = useQuery({ ...queries.bankAccounts(companyId), enabled: companyId !== undefined });
  const currencies = useQuery(queries.allowedCurrencies());
  const autoRate = useQuery(queries.autoExchangeRate());

  // The type the proposed number is asked for: the mode's, or VAT when it cannot be issued by hand.
  const given = draftOf(inputs);
  const draft = isRec(given) ? given : null;
  const modeType =
    mode === "template" ? String((template.data as Rec | undefined)?.invoice_type ?? "VAT") : mode === "draft" ? String(draft?.invoice_type ?? "VAT") : "VAT";
  const numberType = canIssueByHand(modeType) ? modeType : "VAT";
  const wantsNumber = mode !== "edit" && !proforma && !(mode === "draft" && typeof draft?.invoice_number === "string" && draft.invoice_number !== "");
  const nextNumber = useQuery({ ...queries.nextInvoiceNumber(companyId, numberType), enabled: wantsNumber && companyId !== undefined });
  const nextProforma = useQuery({ ...queries.nextProformaNumber(companyId), enabled: mode !== "edit" && proforma });

  logQueryFailure(edited.isError, edited.error, "load invoice for editing");
  logQueryFailure(template.isError, template.error, "load invoice template");
  logQueryFailure(contractors.isError, contractors.error, "load contractors");
  logQueryFailure(accounts.isError, accounts.error, "load bank accounts");
  logQueryFailure(currencies.isError, currencies.error, "load allowed currencies");
  logQueryFailure(nextNumber.isError, nextNumber.error, "load next invoice number");

  const liveAccounts = useMemo(() => ((accounts.data ?? []) as LiveAccount[]).filter((account) => (account as { is_active?: boolean }).is_active !== false), [accounts.data]);
  const proposedNumber = proforma ? (nextProforma.data ?? "") : (nextNumber.data ?? "");
  const accountsLoaded = accounts.isSuccess;

  const start: FormStart | null = useMemo(() => {
    const today = localDate();
    if (mode === "edit") return isRec(edited.data) ? startFromInvoice(edited.data, liveAccounts, accountsLoaded) : null;
    if (mode === "template") return isRec(template.data) ? startFromTemplate(template.data, today, liveAccounts, proposedNumber, chosenType) : null;
    if (mode === "draft")
      return startFromDraft(draft ?? {}, { today, accounts: liveAccounts, accountsLoaded, proposedNumber, isXmlImport: isXmlImport(inputs), chosenType });
    return blankStart(today, liveAccounts, proposedNumber);
  }, [mode, edited.data, template.data, draft, liveAccounts, accountsLoaded, proposedNumber, chosenType, inputs.draftIsXmlImport]);

  const ownCurrency = mode === "edit" && isRec(edited.data) && isRec(edited.data.invoice) ? String(edited.data.invoice.currency_code ?? "") : undefined;

  return {
    mode,
    proforma,
    company: company.data as (Rec & { id: number; company_name?: string; nip?: string; accent_color?: string }) | null | undefined,
    companyId,
    edited,
    template,
    contractors: (contractors.data ?? []) as Contractor[],
    contractorsLoaded: contractors.isSuccess,
    accounts: liveAccounts,
    currencies: currencyOptions(currencies.data, ownCurrency),
    currenciesFailed: currencies.isError,
    autoRate: autoRate.data === true,
    autoRateFailed: autoRate.isError,
    proposedNumber,
    proposedArrived: proforma ? nextProforma.isSuccess : nextNumber.isSuccess,
    start,
  };
}
