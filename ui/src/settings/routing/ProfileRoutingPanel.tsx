// Routing of downloaded invoices between profiles that share one NIP: the switch, the party
// names waiting for a profile, the stored rules and the one-off cleanup of older duplicates.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ChevronDown, Trash2 } from "lucide-react";
import { useState } from "react";
import { commands } from "../../shared/commands";
import { formatError } from "../../shared/ipc";
import { notify, notifyFailure } from "../../shared/notify";
import { queries } from "../../shared/queries";
import { logQueryFailure, refresh } from "../../shared/queryClient";
import { queryKeys } from "../../shared/queryKeys";
import type { SyncFailure } from "../../shared/texts";
import { Button } from "../../shared/ui/button";
import { cn } from "../../shared/ui/cn";
import { ConfirmDialog } from "../../shared/ui/ConfirmDialog";
import { inputClass, StatusBox, SwitchField } from "../../parties/controls";
import { AssignmentFailuresDialog, type FailureRecord } from "./AssignmentFailuresDialog";
import {
  assignedText,
  assignedWithFailuresText,
  cleanupConfirmText,
  cleanupDoneText,
  companiesWithNip,
  duplicatesWord,
  groupIdentity,
  groupLine,
  hasSharedNip,
  lastAssignmentSummary,
  previewText,
  routeOptions,
  type CleanupResult,
  type CompanyRef,
  type DuplicatePreview,
  type PendingGroup,
  type Route,
} from "./routingTexts";

type LastAssignment = { nip: string; partyName: string; failures: FailureRecord[] };

type Props = { companies: CompanyRef[]; companiesError: unknown };

export function ProfileRoutingPanel({ companies, companiesError }: Props) {
  const client = useQueryClient();
  const [expanded, setExpanded] = useState(false);
  const [chosen, setChosen] = useState<Record<string, string>>({});
  const [last, setLast] = useState<LastAssignment | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [preview, setPreview] = useState<DuplicatePreview | null>(null);
  const [confirmOpen, setConfirmOpen] = useState(false);

  const enabled = useQuery(queries.profileRoutingEnabled());
  const pending = useQuery({ ...queries.profileRoutingPending(), select: (data) => data as PendingGroup[] });
  const routes = useQuery({ ...queries.profileRoutingRoutes(), select: (data) => data as Route[] });
  logQueryFailure(enabled.isError, enabled.error, "load profile routing flag");
  logQueryFailure(pending.isError, pending.error, "load pending assignment groups");
  logQueryFailure(routes.isError, routes.error, "load profile routes");
  const firstFailure = [enabled.error, pending.error, routes.error, companiesError].find((error) => error != null);
  const groups = pending.data ?? [];
  const routeList = routes.data ?? [];

  const setEnabled = useMutation({
    mutationFn: (on: boolean) => commands.setSplitProfilesEnabled(on),
    onSuccess: () => void refresh(client, queryKeys.profileRoutingEnabled),
    onError: (error) => notifyFailure("Nie udało się zapisać", error),
  });
  const afterAssignment = () => {
    void refresh(client, queryKeys.profileRoutingPending);
    void refresh(client, queryKeys.profileRoutingRoutes);
    void refresh(client, queryKeys.invoices.all);
  };
  const assign = useMutation({
    mutationFn: (request: { group: PendingGroup; companyId: number }) =>
      commands.assignPendingName(request.group.nip, request.group.party_name, request.companyId) as Promise<{
        stored: number;
        failures: FailureRecord[];
      }>,
    onSuccess: (result, { group }) => {
      if (result.failures.length > 0) {
        setLast({ nip: group.nip, partyName: group.party_name, failures: result.failures });
        notify.warning(assignedWithFailuresText(result.stored, result.failures.length), {
          id: "profile-routing-assign-failures",
          duration: 15000,
          action: { label: "Pokaż szczegóły", onClick: () => setDialogOpen(true) },
        });
      } else {
        setLast(null);
        notify.success(assignedText(result.stored));
      }
      afterAssignment();
    },
    onError: (error) => {
      setLast(null);
      notifyFailure("Nie udało się przypisać", error);
      afterAssignment();
    },
  });
  const reassign = useMutation({
    mutationFn: ({ id, companyId }: { id: number; companyId: number }) => commands.reassignProfileRoute(id, companyId),
    onSuccess: () => void refresh(client, queryKeys.profileRoutingRoutes),
    onError: (error) => notifyFailure("Nie udało się zmienić reguły", error),
  });
  const removeRoute = useMutation({
    mutationFn: (id: number) => commands.deleteProfileRoute(id),
    onSuccess: () => void refresh(client, queryKeys.profileRoutingRoutes),
    onError: (error) => notifyFailure("Nie udało się usunąć reguły", error),
  });
  const check = useMutation({
    mutationFn: () => commands.previewBackfillDuplicates() as Promise<DuplicatePreview>,
    onSuccess: setPreview,
    onError: (error) => notifyFailure("Nie udało się sprawdzić", error),
  });
  const cleanup = useMutation({
    mutationFn: () => commands.runBackfillDuplicates() as Promise<CleanupResult>,
    onSuccess: (result) => {
      notify.success(cleanupDoneText(result));
      setConfirmOpen(false);
      setPreview(null);
      afterAssignment();
    },
    onError: (error) => notifyFailure("Nie udało się posprzątać", error),
  });

  const on = enabled.data === true;

  return (
    <section className="rounded-lg border border-border bg-card" data-panel="profile-routing">
      <button
        type="button"
        className="flex w-full items-center gap-2 px-4 py-3 text-left"
        aria-expanded={expanded}
        onClick={() => setExpanded(!expanded)}
      >
        <span className="font-medium">Rozdzielanie firm po nazwie</span>
        {on && <span className="text-sm text-muted-foreground">(włączone)</span>}
        {groups.length > 0 && (
          <span className="rounded bg-amber-500/15 px-1.5 py-0.5 text-xs text-warning-foreground">
            Do przypisania: {groups.length}
          </span>
        )}
        {firstFailure != null && <span className="text-xs text-destructive-foreground">⚠ błąd wczytywania</span>}
        <ChevronDown className={cn("ml-auto size-4 transition-transform", expanded && "rotate-180")} />
      </button>
      {expanded && (
        <div className="flex flex-col gap-4 border-t border-border px-4 py-4">
          <p className="text-sm text-muted-foreground">
            Gdy dwa profile mają ten sam NIP, KSeF zwraca te same faktury dla obu. Włącz, aby kierować każdą fakturę do
            jednego profilu na podstawie nazwy Twojej strony na fakturze.
          </p>
          {firstFailure != null && <StatusBox tone="error">{formatError(firstFailure)}</StatusBox>}
          {!hasSharedNip(companies) && (
            <p className="text-sm text-muted-foreground">
              Nie wykryto dwóch profili o tym samym NIP. Funkcja zadziała dopiero, gdy taka konfiguracja istnieje — wtedy
              faktury przestaną się dublować.
            </p>
          )}
          <SwitchField
            id="profile-routing-enabled"
            label="Rozdzielaj firmy po nazwie"
            checked={on}
            disabled={enabled.isLoading || setEnabled.isPending}
            onCheckedChange={(checked) => setEnabled.mutate(checked)}
          />
          {last && last.failures.length > 0 && (
            <StatusBox tone="warning" className="flex flex-wrap items-center justify-between gap-2">
              <span>{lastAssignmentSummary(last.failures as SyncFailure[])}</span>
              <Button variant="outline" className="h-8" onClick={() => setDialogOpen(true)}>
                Pokaż szczegóły
              </Button>
            </StatusBox>
          )}

          {groups.length > 0 && (
            <div className="flex flex-col gap-2">
              <h4 className="font-medium">Wymaga przypisania ({groups.length})</h4>
              <p className="text-sm text-muted-foreground">
                Te nazwy nie pasują do żadnej reguły. Wskaż profil — przypisanie zapamięta regułę, więc kolejne faktury z
                tą nazwą trafią tam automatycznie.
              </p>
              {groups.map((group) => {
                const identity = groupIdentity(group);
                const options = companiesWithNip(companies, group.nip);
                const selected = chosen[identity] ?? (options[0] ? String(options[0].id) : "");
                return (
                  <div key={identity} className="flex flex-wrap items-center gap-3 rounded-md border border-border px-3 py-2">
                    <div className="flex min-w-0 flex-1 flex-col">
                      {group.party_name.trim() === "" ? <em>(brak nazwy)</em> : <span>{group.party_name}</span>}
                      <span className="text-xs text-muted-foreground">{groupLine(group)}</span>
                    </div>
                    <select
                      aria-label="Profil"
                      className={cn(inputClass, "w-56")}
                      value={selected}
                      onChange={(event) => setChosen({ ...chosen, [identity]: event.target.value })}
                    >
                      {options.map((company) => (
                        <option key={company.id} value={company.id}>
                          {company.company_name}
                        </option>
                      ))}
                    </select>
                    <Button
                      variant="outline"
                      className="h-8"
                      disabled={selected === "" || assign.isPending}
                      onClick={() => assign.mutate({ group, companyId: Number(selected) })}
                    >
                      Przypisz
                    </Button>
                  </div>
                );
              })}
            </div>
          )}

          {routeList.length > 0 && (
            <div className="flex flex-col gap-2">
              <h4 className="font-medium">Reguły routingu</h4>
              {routeList.map((route) => (
                <div key={route.id} className="flex flex-wrap items-center gap-3 rounded-md border border-border px-3 py-2">
                  <div className="flex min-w-0 flex-1 flex-col">
                    <span>{route.party_name}</span>
                    <span className="text-xs text-muted-foreground">NIP {route.nip}</span>
                  </div>
                  <select
                    aria-label="Profil reguły"
                    className={cn(inputClass, "w-56")}
                    value={String(route.company_id)}
                    onChange={(event) => reassign.mutate({ id: route.id, companyId: Number(event.target.value) })}
                  >
                    {routeOptions(companies, route).map((option) => (
                      <option key={option.value} value={option.value}>
                        {option.label}
                      </option>
                    ))}
                  </select>
                  <Button
                    variant="ghost"
                    className="h-8 px-2"
                    aria-label="Usuń regułę"
                    title="Usuń regułę"
                    disabled={removeRoute.isPending}
                    onClick={() => removeRoute.mutate(route.id)}
                  >
                    <Trash2 className="size-4" />
                  </Button>
                </div>
              ))}
            </div>
          )}

          <div className="flex flex-col gap-2">
            <h4 className="font-medium">Sprzątanie duplikatów</h4>
            <p className="text-sm text-muted-foreground">
              Jednorazowo usuwa duplikaty utworzone przed włączeniem tej funkcji, zostawiając jedną kopię w profilu
              zgodnym z regułą. Najpierw sprawdź, potem wykonaj.
            </p>
            <div className="flex gap-2">
              <Button variant="outline" disabled={check.isPending} onClick={() => check.mutate()}>
                Sprawdź duplikaty
              </Button>
              {preview && preview.removable_duplicates > 0 && (
                <Button variant="destructive" onClick={() => setConfirmOpen(true)}>
                  Usuń {preview.removable_duplicates} {duplicatesWord(preview.removable_duplicates)}
                </Button>
              )}
            </div>
            {preview && previewText(preview).map((line) => <p key={line} className="text-sm">{line}</p>)}
          </div>
        </div>
      )}
      {last && (
        <AssignmentFailuresDialog
          open={dialogOpen && last.failures.length > 0}
          onOpenChange={setDialogOpen}
          nip={last.nip}
          partyName={last.partyName}
          failures={last.failures}
        />
      )}
      <ConfirmDialog
        open={confirmOpen && preview !== null}
        onOpenChange={setConfirmOpen}
        title="Usunąć duplikaty faktur?"
        description={preview ? cleanupConfirmText(preview) : undefined}
        confirmLabel="Usuń duplikaty"
        pending={cleanup.isPending}
        onConfirm={() => cleanup.mutate()}
      />
    </section>
  );
}
