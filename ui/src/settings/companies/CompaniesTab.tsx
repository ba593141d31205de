// The companies tab: the list of profiles with their marks and actions, the new-company and
// edit forms (the latter with the company's panels), and the profile routing panel below.

import type { UseMutationResult, UseQueryResult } from "@tanstack/react-query";
import { Check, Pencil, Plus, Trash2 } from "lucide-react";
import { useEffect, useRef } from "react";
import { ACCENT_STYLES } from "../../shared/accent";
import { ACCENT_COLORS, type AccentColor, type BackgroundState } from "../../shared/queryClient";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { notify } from "../../shared/notify";
import { Section, StatusBox } from "../../parties/controls";
import { ProfileRoutingPanel } from "../routing/ProfileRoutingPanel";
import type { CompanyFormState } from "../SettingsPage";
import { CompanyFormFields } from "./CompanyFormFields";
import {
  correctionPatternError,
  createCompanyPayload,
  requiredFieldsError,
  updateCompanyPayload,
  type CompanyForm,
  type CompanyRecord,
} from "./companyForm";
import { CompanyPanels } from "./CompanyPanels";

type Props = {
  companies: UseQueryResult<CompanyRecord[]>;
  activeCompanyId: number | undefined;
  backgroundStates: Map<number, BackgroundState>;
  formState: CompanyFormState;
  setForm: (form: CompanyForm) => void;
  openCreate: () => void;
  openEdit: (company: CompanyRecord) => void;
  closeForm: () => void;
  createCompany: UseMutationResult<unknown, unknown, Record<string, unknown>>;
  updateCompany: UseMutationResult<CompanyRecord, unknown, { id: number; payload: Record<string, unknown> }>;
  switchCompany: UseMutationResult<CompanyRecord, unknown, number>;
  deletePending: boolean;
  askDelete: (id: number) => void;
};

const accentOf = (color: string | null | undefined): AccentColor =>
  (ACCENT_COLORS as readonly string[]).includes(color ?? "") ? (color as AccentColor) : "blue";

function BackgroundBadges({ state }: { state: BackgroundState | undefined }) {
  if (!state) return null;
  return (
    <>
      {state.credential_error != null && (
        <span className="rounded bg-red-500/15 px-1.5 py-0.5 text-xs text-destructive-foreground">
          KSeF odrzucił dane logowania
        </span>
      )}
      {!state.background_enabled &&
        (state.ready_to_send_count >= 1 ? (
          <span className="rounded bg-amber-500/15 px-1.5 py-0.5 text-xs text-warning-foreground">
            bez pracy w tle, w kolejce: {state.ready_to_send_count}
          </span>
        ) : (
          <span className="rounded bg-muted px-1.5 py-0.5 text-xs text-muted-foreground">bez pracy w tle</span>
        ))}
    </>
  );
}

export function CompaniesTab(props: Props) {
  const { companies, formState, openCreate, closeForm } = props;
  const list = companies.data;

  // An empty list opens the new-company form once; a non-empty list re-arms that.
  const autoOpened = useRef(false);
  useEffect(() => {
    if (!list) return;
    if (list.length > 0) autoOpened.current = false;
    else if (!autoOpened.current && !formState.creating) {
      autoOpened.current = true;
      openCreate();
    }
  }, [list, formState.creating, openCreate]);

  if (formState.creating) {
    const submit = () => {
      const missing = requiredFieldsError(formState.form);
      if (missing) return notify.error(missing);
      props.createCompany.mutate(createCompanyPayload(formState.form));
    };
    return (
      <Section title="Nowa firma" data-view="company-new">
        <CompanyFormFields form={formState.form} setForm={props.setForm} editing={false} />
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={closeForm}>
            Anuluj
          </Button>
          <Button data-action="create-company" disabled={props.createCompany.isPending} onClick={submit}>
            {props.createCompany.isPending ? "Tworzenie..." : "Dodaj firmę"}
          </Button>
        </div>
      </Section>
    );
  }

  const edited = list?.find((company) => company.id === formState.editingId);
  if (formState.editingId !== null && edited) {
    const submit = () => {
      const refusal = correctionPatternError(formState.form);
      if (refusal) return notify.error(refusal);
      props.updateCompany.mutate({ id: edited.id, payload: updateCompanyPayload(formState.form) });
    };
    return (
      <div className="flex flex-col gap-4" data-view="company-edit" data-company-id={edited.id}>
        <Section title="Edytuj firmę">
          <CompanyFormFields form={formState.form} setForm={props.setForm} editing />
        </Section>
        <CompanyPanels key={edited.id} company={edited} backgroundState={props.backgroundStates.get(edited.id)} />
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={closeForm}>
            Anuluj
          </Button>
          <Button data-action="save-company" disabled={props.updateCompany.isPending} onClick={submit}>
            {props.updateCompany.isPending ? "Zapisywanie..." : "Zapisz"}
          </Button>
        </div>
      </div>
    );
  }

  const busy = props.switchCompany.isPending || props.deletePending;
  return (
    <div className="flex flex-col gap-4" data-view="company-list">
      {companies.isError && (
        <StatusBox tone="error">
          Nie udało się załadować listy firm. Sprawdź połączenie z bazą danych i uruchom ponownie aplikację.
        </StatusBox>
      )}
      <div className="flex items-center justify-between gap-4">
        <p className="text-sm text-muted-foreground">
          Zarządzaj firmami — każda firma ma własne faktury, konta bankowe i certyfikat KSeF.
        </p>
        <Button data-action="add-company" onClick={openCreate}>
          <Plus className="size-4" />
          Dodaj firmę
        </Button>
      </div>
      <ul className="flex flex-col gap-2">
        {(list ?? []).map((company) => {
          const active = company.id === props.activeCompanyId;
          return (
            <li
              key={company.id}
              data-company-id={company.id}
              className="flex items-center gap-3 rounded-lg border border-border bg-card px-4 py-3"
            >
              <span className={cn("size-3 shrink-0 rounded-full", ACCENT_STYLES[accentOf(company.accent_color)].dot)} />
              <div className="flex min-w-0 flex-1 flex-col">
                <div className="flex flex-wrap items-center gap-2">
                  <span className="font-medium">{company.company_name?.trim() || "Bez nazwy"}</span>
                  {active && (
                    <span className="rounded bg-primary px-1.5 py-0.5 text-xs text-primary-foreground">aktywna</span>
                  )}
                  <BackgroundBadges state={props.backgroundStates.get(company.id)} />
                </div>
                <span className="text-xs text-muted-foreground">NIP: {company.nip?.trim() || "—"}</span>
              </div>
              {active ? (
                <Button variant="default" className="h-8 px-3 disabled:opacity-100" disabled>
                  <Check className="size-4" />
                  Aktywna firma
                </Button>
              ) : (
                <Button
                  variant="outline"
                  className="h-8 px-3"
                  data-action="switch-company"
                  disabled={busy}
                  onClick={() => props.switchCompany.mutate(company.id)}
                >
                  <Check className="size-4" />
                  Ustaw jako aktywną
                </Button>
              )}
              <Button
                variant="outline"
                className="h-8 px-3"
                data-action="edit-company"
                onClick={() => props.openEdit(company)}
              >
                <Pencil className="size-4" />
                Edytuj
              </Button>
              {!active && (
                <Button
                  variant="outline"
                  className="h-8 px-3"
                  data-action="delete-company"
                  disabled={busy}
                  onClick={() => props.askDelete(company.id)}
                >
                  <Trash2 className="size-4" />
                  Usuń firmę
                </Button>
              )}
            </li>
          );
        })}
      </ul>
      <ProfileRoutingPanel companies={list ?? []} companiesError={companies.error} />
    </div>
  );
}
