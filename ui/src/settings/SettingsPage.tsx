// The settings screen: the tab row, the data several tabs share, the company-form state (so
// Escape can close the open form), the mutations whose pending state must outlive a change of
// tab, and the delete-company confirmation that stays mounted on every tab.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState, type ComponentType } from "react";
import { commands } from "../shared/commands";
import { notify, notifyFailure } from "../shared/notify";
import { queries } from "../shared/queries";
import { logQueryFailure, refresh, useActiveCompany, useBackgroundStates } from "../shared/queryClient";
import { queryKeys } from "../shared/queryKeys";
import { Button } from "../shared/ui/button";
import { ConfirmDialog } from "../shared/ui/ConfirmDialog";
import { AppearanceTab } from "./AppearanceTab";
import { AttachmentsTab } from "./tabs/AttachmentsTab";
import { CliTab } from "./tabs/CliTab";
import { EmailTab } from "./tabs/EmailTab";
import { ExportTab } from "./tabs/ExportTab";
import { IntegrationsTab } from "./tabs/IntegrationsTab";
import { InvoicesTab } from "./tabs/InvoicesTab";
import { useInvoiceSettingMutations } from "./invoicesTab/mutations";
import { TemplateForm } from "../templates/TemplateForm";
import type { TemplateRecord } from "../templates/templateForm";
import { PrivacyTab } from "./tabs/PrivacyTab";
import { CompaniesTab } from "./companies/CompaniesTab";
import {
  companyFormFromRecord,
  companyFormSignature,
  freshCompanyForm,
  isCompleteCompany,
  type CompanyForm,
  type CompanyRecord,
} from "./companies/companyForm";
import { KsefTab } from "./ksef/KsefTab";
import { useKsefMutations } from "./ksef/ksefMutations";
import { SETTINGS_TABS, requestedTab, type SettingsTabId } from "./tabs";

type Props = { initialTab?: string | null; onInitialTabConsumed?: () => void };

// Tabs built elsewhere; a tab missing here shows its button and nothing under it.
const OTHER_TABS: Partial<Record<SettingsTabId, ComponentType>> = {
  email: EmailTab,
  attachments: AttachmentsTab,
  integrations: IntegrationsTab,
  cli: CliTab,
  export: ExportTab,
  privacy: PrivacyTab,
};

export type CompanyFormState = {
  editingId: number | null;
  creating: boolean;
  form: CompanyForm;
};

const CLOSED: CompanyFormState = { editingId: null, creating: false, form: {} };

export function SettingsPage({ initialTab, onInitialTabConsumed }: Props) {
  const client = useQueryClient();
  const [tab, setTab] = useState<SettingsTabId>("companies");
  const [companyForm, setCompanyForm] = useState<CompanyFormState>(CLOSED);
  const [deleteId, setDeleteId] = useState<number | null>(null);
  const [editedTemplate, setEditedTemplate] = useState<TemplateRecord | null>(null);

  useEffect(() => {
    if (initialTab == null) return;
    const chosen = requestedTab(initialTab);
    if (chosen) setTab(chosen);
    onInitialTabConsumed?.();
  }, [initialTab, onInitialTabConsumed]);

  // ------------------------------------------------------------ data the tabs share
  const companies = useQuery({ ...queries.companies(), select: (data) => data as CompanyRecord[] });
  const activeCompany = useActiveCompany();
  const environment = useQuery(queries.currentEnvironment());
  const autoExchangeRate = useQuery(queries.autoExchangeRate());
  const invoiceMonthDate = useQuery(queries.invoiceMonthDate());
  const allowedCurrencies = useQuery(queries.allowedCurrencies());
  const authStatus = useQuery(queries.ksefAuthStatus(environment.data));
  const authCertificate = useQuery(queries.ksefCertificateStatus("authentication", environment.data));
  const syncPreferences = useQuery(queries.syncPreferences());
  const backgroundStates = useBackgroundStates();
  logQueryFailure(companies.isError, companies.error, "load companies");
  logQueryFailure(activeCompany.isError, activeCompany.error, "load active company");
  logQueryFailure(environment.isError, environment.error, "load current environment");
  logQueryFailure(autoExchangeRate.isError, autoExchangeRate.error, "load auto exchange rate");
  logQueryFailure(invoiceMonthDate.isError, invoiceMonthDate.error, "load invoice month date");
  logQueryFailure(allowedCurrencies.isError, allowedCurrencies.error, "load allowed currencies");
  logQueryFailure(authStatus.isError, authStatus.error, "check KSeF auth status");
  logQueryFailure(authCertificate.isError, authCertificate.error, "check authentication certificate status");
  logQueryFailure(syncPreferences.isError, syncPreferences.error, "load sync preferences");
  logQueryFailure(backgroundStates.isError, backgroundStates.error, "load background states");

  // ------------------------------------------------------------ company mutations
  const closeForm = useCallback(() => setCompanyForm(CLOSED), []);
  const createCompany = useMutation({
    mutationFn: (payload: Record<string, unknown>) => commands.createCompany(payload),
    onSuccess: async () => {
      // Closed once the list holds the new company: on the list read before it, the companies
      // tab would take the form's closing for an empty list and open the form again.
      await refresh(client, queryKeys.companies);
      closeForm();
      notify.success("Firma została dodana");
    },
    onError: (error) => {
      console.error("Failed to create company:", error);
      notifyFailure("Nie udało się dodać firmy", error);
    },
  });
  const updateCompany = useMutation({
    mutationFn: ({ id, payload }: { id: number; payload: Record<string, unknown> }) =>
      commands.updateCompany(id, payload) as Promise<CompanyRecord>,
    onSuccess: (saved, { id }) => {
      void refresh(client, queryKeys.companies);
      void refresh(client, queryKeys.activeCompany);
      const activeId = (activeCompany.data as CompanyRecord | null | undefined)?.id;
      if (id === activeId && !isCompleteCompany(saved))
        notify.warning("Firma została zaktualizowana, ale dane są niekompletne (brak nazwy lub NIP).");
      else notify.success("Firma została zaktualizowana");
      closeForm();
    },
    onError: (error) => {
      console.error("Failed to update company:", error);
      notifyFailure("Nie udało się zaktualizować firmy", error);
    },
  });
  const deleteCompany = useMutation({
    mutationFn: (id: number) => commands.deleteCompany(id),
    onSuccess: () => {
      void refresh(client, queryKeys.companies);
      notify.success("Firma została usunięta");
      setDeleteId(null);
    },
    onError: (error) => {
      console.error("Failed to delete company:", error);
      notifyFailure("Nie udało się usunąć firmy", error);
    },
  });
  const switchCompany = useMutation({
    mutationFn: (companyId: number) => commands.switchCompany(companyId) as Promise<CompanyRecord>,
    onSuccess: (company) => {
      void refresh(client);
      if (isCompleteCompany(company)) notify.success(`Przełączono na firmę: ${company.company_name}`);
      else notify.warning("Firma została przełączona, ale dane są niekompletne (brak nazwy lub NIP).");
    },
    onError: (error) => {
      console.error("Failed to switch company:", error);
      notifyFailure("Nie udało się przełączyć firmy", error);
    },
  });

  const ksefMutations = useKsefMutations();
  const invoiceSettingMutations = useInvoiceSettingMutations();

  // ------------------------------------------------------------ the edit form follows its record
  // Reloaded only when what the form shows of the record changed: a refetch that brings the
  // same content (a focus refetch, a logo or QR change) keeps unsaved edits.
  const editedRecord = companies.data?.find((company) => company.id === companyForm.editingId);
  const editedSignature = editedRecord ? companyFormSignature(editedRecord) : null;
  const loadedSignature = useRef<string | null>(null);
  useEffect(() => {
    if (companyForm.editingId === null || editedRecord === undefined) return;
    if (loadedSignature.current === editedSignature) return;
    loadedSignature.current = editedSignature;
    setCompanyForm((state) => ({ ...state, form: companyFormFromRecord(editedRecord) }));
    // The record itself is read through its signature.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [companyForm.editingId, editedSignature]);

  const openEdit = (company: CompanyRecord) => {
    loadedSignature.current = companyFormSignature(company);
    setCompanyForm({ editingId: company.id, creating: false, form: companyFormFromRecord(company) });
  };
  const openCreate = useCallback(() => setCompanyForm({ editingId: null, creating: true, form: freshCompanyForm() }), []);

  // ------------------------------------------------------------ Escape closes the open form
  const formOpen = companyForm.editingId !== null || companyForm.creating;
  const closeRef = useRef(closeForm);
  closeRef.current = closeForm;
  useEffect(() => {
    if (!formOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      if (document.querySelector('[data-slot="dialog-overlay"], [role="dialog"], [role="alertdialog"]')) return;
      event.preventDefault();
      closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [formOpen]);

  const Other = OTHER_TABS[tab];
  const deleteDialog = (
    <ConfirmDialog
      open={deleteId !== null}
      onOpenChange={(open) => !open && setDeleteId(null)}
      title="Usuń firmę"
      description="Czy na pewno chcesz usunąć tę firmę? Tej operacji nie można cofnąć."
      pending={deleteCompany.isPending}
      onConfirm={() => deleteId !== null && deleteCompany.mutate(deleteId)}
    />
  );

  // An edited template takes the whole screen; leaving it brings back the tab that was open.
  if (editedTemplate !== null)
    return (
      <>
        <TemplateForm template={editedTemplate} onCancel={() => setEditedTemplate(null)} onSaved={() => setEditedTemplate(null)} />
        {deleteDialog}
      </>
    );

  return (
    <div className="flex flex-col gap-6 p-6" data-page="settings">
      <h1 className="text-2xl font-semibold">Ustawienia</h1>
      <div className="flex flex-wrap gap-2" role="tablist" aria-label="Ustawienia">
        {SETTINGS_TABS.map((entry) => (
          <Button
            key={entry.id}
            role="tab"
            data-tab={entry.id}
            aria-selected={tab === entry.id}
            variant={tab === entry.id ? "default" : "outline"}
            className="h-8 px-3"
            onClick={() => setTab(entry.id)}
          >
            {entry.label}
          </Button>
        ))}
      </div>

      {tab === "companies" && (
        <CompaniesTab
          companies={companies}
          activeCompanyId={(activeCompany.data as CompanyRecord | null | undefined)?.id}
          backgroundStates={backgroundStates.byCompany}
          formState={companyForm}
          setForm={(form) => setCompanyForm((state) => ({ ...state, form }))}
          openCreate={openCreate}
          openEdit={openEdit}
          closeForm={closeForm}
          createCompany={createCompany}
          updateCompany={updateCompany}
          switchCompany={switchCompany}
          deletePending={deleteCompany.isPending}
          askDelete={setDeleteId}
        />
      )}
      {tab === "ksef" && (
        <KsefTab
          environment={environment}
          activeCompany={activeCompany.data as CompanyRecord | null | undefined}
          authStatus={authStatus}
          authCertificate={authCertificate}
          syncPreferences={syncPreferences}
          backgroundStates={backgroundStates.byCompany}
          mutations={ksefMutations}
        />
      )}
      {tab === "invoices" && <InvoicesTab mutations={invoiceSettingMutations} onEditTemplate={setEditedTemplate} />}
      {tab === "appearance" && <AppearanceTab />}
      {Other && <Other />}

      {deleteDialog}
    </div>
  );
}
