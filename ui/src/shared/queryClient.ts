// The page's one query cache, its focus rule, the shared refresh sets and the reading of
// the active company.

import { focusManager, QueryClient, useQuery, type QueryKey } from "@tanstack/react-query";
import { useEffect, useMemo, useRef } from "react";
import { commands } from "./commands";
import { notify } from "./notify";
import { queryKeys } from "./queryKeys";
import { credentialErrorToastId } from "./texts";

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: 1, staleTime: 30_000, refetchOnWindowFocus: true },
    },
  });
}

export const queryClient = createQueryClient();

// The window counts as focused again both when the document becomes visible and when the
// window gets focus.
if (typeof window !== "undefined" && typeof document !== "undefined")
  focusManager.setEventListener((handleFocus) => {
    const onVisibility = () => handleFocus(document.visibilityState === "visible");
    const onFocus = () => handleFocus(true);
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("focus", onFocus);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onFocus);
    };
  });

// Marks stale every cached query whose key begins with `prefix` and refetches those on screen.
export function refresh(client: QueryClient, prefix?: QueryKey): Promise<void> {
  return client.invalidateQueries(prefix ? { queryKey: prefix } : undefined);
}

// After a switch of KSeF environment every answer held is the other database's, whose
// companies may carry the same ids: answers no screen shows go, so that none of them is
// shown again as this environment's while its own is asked; those on screen are asked again.
export function forgetEnvironment(client: QueryClient): Promise<void> {
  client.removeQueries({ type: "inactive" });
  return refresh(client);
}

export function invalidateInvoice(client: QueryClient, invoiceId?: number): Promise<unknown> {
  const keys: QueryKey[] = [
    queryKeys.invoices.all,
    queryKeys.dashboardStats,
    queryKeys.monthlySummary,
    queryKeys.backgroundStates,
    // A deleted or read-marked unread invoice changes the badge.
    queryKeys.unreadCount,
  ];
  if (invoiceId !== undefined) keys.push(queryKeys.invoices.detail(invoiceId));
  return Promise.all(keys.map((prefix) => refresh(client, prefix)));
}

export function invalidateProformas(client: QueryClient, proformaId?: number, includeInvoices = false): Promise<unknown> {
  const work: Promise<unknown>[] = [refresh(client, queryKeys.proformas.all)];
  if (proformaId !== undefined) {
    work.push(refresh(client, queryKeys.proformas.detail(proformaId)));
    work.push(refresh(client, queryKeys.invoices.editDetail(proformaId)));
  }
  if (includeInvoices) work.push(invalidateInvoice(client));
  return Promise.all(work);
}

export function invalidateAfterSync(client: QueryClient): Promise<unknown> {
  return Promise.all(
    [
      queryKeys.invoices.all,
      queryKeys.contractors,
      queryKeys.ksefSyncState,
      queryKeys.dashboardStats,
      queryKeys.monthlySummary,
      queryKeys.unreadCount,
      queryKeys.ksefLastSyncFailures,
      queryKeys.ksefSendQueueBlocker,
      queryKeys.backgroundStates,
    ].map((prefix) => refresh(client, prefix)),
  );
}

export function logQueryFailure(failed: boolean, error: unknown, what: string): void {
  if (failed) console.error(`Failed to ${what}:`, error);
}

// ------------------------------------------------------------ the active company

export const ACCENT_COLORS = ["blue", "green", "amber", "red", "purple", "pink", "teal", "indigo", "orange", "cyan"] as const;
export type AccentColor = (typeof ACCENT_COLORS)[number];

export type CompanyInfo = { id: number; company_name: string; nip: string; accent_color: AccentColor };

type CompanyRecord = { id: number; company_name?: string | null; nip?: string | null; accent_color?: string | null };

// The company as the page uses it; none for a company without a name or NIP.
export function toCompanyInfo(company: CompanyRecord | null | undefined): CompanyInfo | undefined {
  if (!company) return undefined;
  const name = (company.company_name ?? "").trim();
  const nip = (company.nip ?? "").trim();
  if (name === "" || nip === "") {
    console.warn(`toCompanyInfo: firma ${company.id} bez nazwy lub NIP-u — traktowana jak brak firmy`);
    return undefined;
  }
  let accent = company.accent_color ?? "blue";
  if (!(ACCENT_COLORS as readonly string[]).includes(accent)) {
    console.warn(`toCompanyInfo: nieznany kolor akcentu ${accent}, przyjęto blue`);
    accent = "blue";
  }
  return { id: company.id, company_name: company.company_name!, nip: company.nip!, accent_color: accent as AccentColor };
}

export function useActiveCompany() {
  return useQuery({
    queryKey: queryKeys.activeCompany,
    queryFn: () => commands.getActiveCompany() as Promise<CompanyRecord | null>,
  });
}

export function useActiveCompanyId(): number | undefined {
  return toCompanyInfo(useActiveCompany().data)?.id;
}

// The active company as cached now, without fetching.
export function activeCompanyInfo(client: QueryClient): CompanyInfo | undefined {
  return toCompanyInfo(client.getQueryData<CompanyRecord | null>(queryKeys.activeCompany));
}

// ------------------------------------------------------------ background work of every company

export type BackgroundState = {
  company_id: number;
  background_enabled: boolean;
  has_credentials: boolean;
  credential_error: unknown;
  ready_to_send_count: number;
};

export function companiesWithCredentialError(states: BackgroundState[]): Set<number> {
  return new Set(states.filter((state) => state.credential_error != null).map((state) => state.company_id));
}

// Companies that left the set of credential errors since the previous answer.
export function clearedCredentialErrors(before: Set<number>, now: Set<number>): number[] {
  return [...before].filter((companyId) => !now.has(companyId));
}

// The states by company id; a company whose credential error is gone loses its toast.
export function useBackgroundStates() {
  const query = useQuery({
    queryKey: queryKeys.backgroundStates,
    queryFn: () => commands.listBackgroundStates() as Promise<BackgroundState[]>,
  });
  const previous = useRef<Set<number>>(new Set());
  useEffect(() => {
    if (!query.data) return;
    const now = companiesWithCredentialError(query.data);
    for (const companyId of clearedCredentialErrors(previous.current, now)) notify.dismiss(credentialErrorToastId(companyId));
    previous.current = now;
  }, [query.data]);
  const byCompany = useMemo(
    () => new Map((query.data ?? []).map((state) => [state.company_id, state] as const)),
    [query.data],
  );
  return { ...query, byCompany };
}
