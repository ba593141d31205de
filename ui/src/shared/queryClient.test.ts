import { QueryObserver } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  clearedCredentialErrors,
  companiesWithCredentialError,
  createQueryClient,
  forgetEnvironment,
  invalidateAfterSync,
  invalidateInvoice,
  invalidateProformas,
  refresh,
  toCompanyInfo,
} from "./queryClient";
import { queries } from "./queries";
import { monthDateMode, nonNegativeCount, queryKeys } from "./queryKeys";

// A cache holding the given keys, and which of them a refresh marked stale.
async function staleAfter(keys: unknown[][], change: (client: ReturnType<typeof createQueryClient>) => Promise<unknown>) {
  const client = createQueryClient();
  for (const key of keys) client.setQueryData(key, "cached");
  await change(client);
  return keys.filter((key) => client.getQueryState(key)!.isInvalidated).map((key) => JSON.stringify(key));
}

const listKey = queryKeys.invoices.list(1, {
  direction: "all",
  statusFilter: null,
  invoiceNumberSearch: null,
  contractorSearch: "abc",
  valueFrom: null,
  valueTo: null,
  subjectSearch: null,
  freeText: null,
  onlyUnpaid: false,
  onlyOutsideKsef: false,
  podmiot3ShowAll: false,
  onlyWhitelistAlerts: false,
});

afterEach(() => vi.restoreAllMocks());

describe("refreshing by key prefix", () => {
  const keys = [
    queryKeys.invoices.detail(7),
    queryKeys.invoices.editDetail(7),
    queryKeys.invoices.detail(70),
    listKey,
    queryKeys.invoices.numberClashes(7),
    queryKeys.invoices.adjustmentSuggestions("charge", "x"),
    queryKeys.unreadCount,
    queryKeys.proformas.list(1),
    queryKeys.proformas.detail(9),
    queryKeys.invoices.editDetail(9),
    queryKeys.contractorsSearchFor(1, "a"),
    queryKeys.backgroundStates,
    queryKeys.companies,
    queryKeys.dashboardStatsFor(1, "2026-03"),
  ] as unknown[][];

  it.each([
    ["invoice 7", (c) => refresh(c, queryKeys.invoices.detail(7)), ['["invoice",7]', '["invoice",7,"edit"]']],
    [
      "every invoice list",
      (c) => refresh(c, queryKeys.invoices.all),
      [JSON.stringify(listKey), '["invoices","number-clashes",7]', '["invoices","adjustment-suggestions","charge","x"]'],
    ],
    [
      "a changed invoice, with the unread badge",
      (c) => invalidateInvoice(c, 7),
      [
        '["invoice",7]',
        '["invoice",7,"edit"]',
        JSON.stringify(listKey),
        '["invoices","number-clashes",7]',
        '["invoices","adjustment-suggestions","charge","x"]',
        '["unread-count"]',
        '["companies","background-states"]',
        '["dashboard-stats",1,"2026-03"]',
      ],
    ],
    ["a pro-forma", (c) => invalidateProformas(c, 9), ['["proformas",1]', '["proforma",9]', '["invoice",9,"edit"]']],
    [
      "after a synchronisation",
      (c) => invalidateAfterSync(c),
      [
        JSON.stringify(listKey),
        '["invoices","number-clashes",7]',
        '["invoices","adjustment-suggestions","charge","x"]',
        '["unread-count"]',
        '["contractors",1,"a"]',
        '["companies","background-states"]',
        '["dashboard-stats",1,"2026-03"]',
      ],
    ],
  ] as [string, (c: ReturnType<typeof createQueryClient>) => Promise<unknown>, string[]][])(
    "%s",
    async (_, change, expected) => {
      expect((await staleAfter(keys, change)).sort()).toEqual([...expected].sort());
    },
  );

  it("keeps a missing value's place in a key", () => {
    expect(queryKeys.invoices.detail(undefined)).toEqual(["invoice", null]);
    expect(listKey).toHaveLength(14);
    expect(listKey[5]).toBe("abc");
  });

  it("reads the cache's defaults", () => {
    const defaults = createQueryClient().getDefaultOptions().queries!;
    expect(defaults).toMatchObject({ retry: 1, staleTime: 30_000, refetchOnWindowFocus: true });
  });
});

describe("answers read by the cache", () => {
  it.each([
    ["sale", "sale"],
    ["issue", "issue"],
    ["sprzedaż", "issue"],
    [null, "issue"],
  ])("month date %j is %s", (answer, mode) => expect(monthDateMode(answer)).toBe(mode));

  it.each([
    [-3, 0],
    [4, 4],
    ["4", 0],
  ])("unread count %j is %i", (answer, count) => expect(nonNegativeCount(answer)).toBe(count));
});

describe("toCompanyInfo", () => {
  it.each([
    [{ id: 1, company_name: "Firma", nip: "5260250274", accent_color: "teal" }, { id: 1, accent_color: "teal" }],
    [{ id: 2, company_name: "Firma", nip: "5260250274", accent_color: "magenta" }, { id: 2, accent_color: "blue" }],
    [{ id: 3, company_name: "Firma", nip: "5260250274" }, { id: 3, accent_color: "blue" }],
    [{ id: 4, company_name: "  ", nip: "5260250274" }, undefined],
    [{ id: 5, company_name: "Firma", nip: "" }, undefined],
    [null, undefined],
  ])("%j", (company, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const info = toCompanyInfo(company);
    if (expected === undefined) expect(info).toBeUndefined();
    else expect(info).toMatchObject(expected);
  });
});

describe("credential errors of the background states", () => {
  it("finds the companies whose error went away", () => {
    const before = companiesWithCredentialError([
      { company_id: 1, credential_error: "token_rejected", background_enabled: true, has_credentials: true, ready_to_send_count: 0 },
      { company_id: 2, credential_error: "blocked", background_enabled: true, has_credentials: true, ready_to_send_count: 0 },
    ]);
    const now = companiesWithCredentialError([
      { company_id: 1, credential_error: null, background_enabled: true, has_credentials: true, ready_to_send_count: 0 },
      { company_id: 2, credential_error: "blocked", background_enabled: true, has_credentials: true, ready_to_send_count: 0 },
    ]);
    expect(clearedCredentialErrors(before, now)).toEqual([1]);
  });
});

describe("reads that wait for a company", () => {
  it.each([
    ["dashboard", (cid?: number) => queries.dashboardStats(cid, "2026-03")],
    ["pro-formas", (cid?: number) => queries.proformas(cid)],
    ["sync failures", (cid?: number) => queries.ksefLastSyncFailures(cid)],
    ["send-queue blocker", (cid?: number) => queries.ksefSendQueueBlocker(cid)],
    ["company logo", (cid?: number) => queries.companyLogo(cid)],
  ])("%s runs only with a company", (_, options) => {
    expect(options(undefined).enabled).toBe(false);
    expect(options(3).enabled).toBe(true);
    expect(options(3).queryKey).toContain(3);
  });
});

describe("a switch of KSeF environment", () => {
  it("forgets the answers no screen shows and asks again for those on screen", async () => {
    const client = createQueryClient();
    client.setQueryData(listKey, [{ id: 1, invoice_number: "FV/1/PROD" }]);
    const shown = queryKeys.activeCompany;
    client.setQueryData(shown, { id: 1, name: "Firma produkcyjna" });
    const asked: string[] = [];
    const observer = new QueryObserver(client, {
      queryKey: shown,
      queryFn: async () => {
        asked.push("active-company");
        return { id: 1, name: "Firma testowa" };
      },
      staleTime: Infinity,
    });
    const unsubscribe = observer.subscribe(() => {});

    await forgetEnvironment(client);

    // Company 1 of the other database is not this one's: its invoices are not kept to show.
    expect(client.getQueryData(listKey)).toBeUndefined();
    expect(asked).toEqual(["active-company"]);
    expect(client.getQueryData(shown)).toEqual({ id: 1, name: "Firma testowa" });
    unsubscribe();
  });
});
