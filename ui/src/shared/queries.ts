// The read of each cached key: its command and the options the key table gives it. Screens
// pass these to useQuery (spreading their own options over them where they must).

import { queryOptions } from "@tanstack/react-query";
import { commands, type InvoiceListFilters } from "./commands";
import { readIdList } from "../invoices/list/idList";
import { monthDateMode, nonNegativeCount, queryKeys, type InvoiceListKeyParams } from "./queryKeys";

type Cid = number | undefined;
const FIVE_MINUTES = 5 * 60_000;
const withCompany = (cid: Cid) => cid !== undefined;

export const queries = {
  invoiceList: (cid: Cid, key: InvoiceListKeyParams, filters: InvoiceListFilters) =>
    queryOptions({
      queryKey: queryKeys.invoices.list(cid, key),
      queryFn: async () => readIdList(await commands.listInvoiceIds(filters)),
      enabled: withCompany(cid),
    }),
  numberClashes: (invoiceId: number | undefined) =>
    queryOptions({
      queryKey: queryKeys.invoices.numberClashes(invoiceId),
      queryFn: () => commands.getInvoiceNumberClashes(invoiceId!),
      enabled: invoiceId !== undefined,
    }),
  adjustmentSuggestions: (kind: "charge" | "deduction", query: string) =>
    queryOptions({
      queryKey: queryKeys.invoices.adjustmentSuggestions(kind, query),
      queryFn: () => commands.listPaymentAdjustmentSuggestions(kind, query),
      staleTime: 30_000,
    }),
  invoice: (id: number | undefined) =>
    queryOptions({ queryKey: queryKeys.invoices.detail(id), queryFn: () => commands.getInvoice(id!), enabled: id !== undefined }),
  invoiceForEdit: (id: number | undefined) =>
    queryOptions({
      queryKey: queryKeys.invoices.editDetail(id),
      queryFn: () => commands.getInvoiceDetails(id!),
      enabled: id !== undefined,
    }),
  invoiceWhitelist: (invoiceId: number, received: boolean) =>
    queryOptions({
      queryKey: queryKeys.invoiceWhitelist.detail(invoiceId),
      queryFn: () => commands.getInvoiceWhitelist(invoiceId),
      enabled: received,
      retry: false,
      staleTime: FIVE_MINUTES,
    }),
  whitelistAvailability: () =>
    queryOptions({
      queryKey: queryKeys.invoiceWhitelist.availability,
      queryFn: commands.getWhitelistAvailability,
      retry: false,
      staleTime: FIVE_MINUTES,
    }),
  proformas: (cid: Cid) =>
    queryOptions({ queryKey: queryKeys.proformas.list(cid), queryFn: commands.listProformas, enabled: withCompany(cid) }),
  nextProformaNumber: (cid: Cid) =>
    queryOptions({ queryKey: queryKeys.proformas.nextNumber(cid), queryFn: commands.getNextProformaNumber, enabled: withCompany(cid) }),
  proforma: (id: number | undefined) =>
    queryOptions({
      queryKey: queryKeys.proformas.detail(id),
      queryFn: () => commands.getProformaWithRealizedInvoice(id!),
      enabled: id !== undefined,
    }),
  invoicesWithAttachments: (invoiceIds: number[]) =>
    queryOptions({
      queryKey: queryKeys.invoicesAttachmentsCount(invoiceIds),
      queryFn: () => commands.countInvoicesWithAttachments(invoiceIds),
      enabled: invoiceIds.length > 0,
      staleTime: 30_000,
    }),
  dashboardStats: (cid: Cid, month: string) =>
    queryOptions({ queryKey: queryKeys.dashboardStatsFor(cid, month), queryFn: commands.getDashboardStats, enabled: withCompany(cid) }),
  monthlySummary: (cid: Cid, year: number, month: number) =>
    queryOptions({
      queryKey: queryKeys.monthlySummaryFor(cid, year, month),
      queryFn: () => commands.getMonthlyAmountSummary(year, month),
      enabled: withCompany(cid),
    }),
  contractors: (cid: Cid) =>
    queryOptions({ queryKey: queryKeys.contractorsFor(cid), queryFn: () => commands.listContractors(null, true) }),
  contractorsSearch: (cid: Cid, search: string) =>
    queryOptions({
      queryKey: queryKeys.contractorsSearchFor(cid, search),
      queryFn: () => commands.listContractors(search === "" ? null : search, true),
    }),
  contractor: (id: number | undefined) =>
    queryOptions({ queryKey: queryKeys.contractorDetail(id), queryFn: () => commands.getContractor(id!), enabled: id !== undefined }),
  companies: () => queryOptions({ queryKey: queryKeys.companies, queryFn: commands.listCompanies }),
  products: (cid: Cid, search: string) =>
    queryOptions({
      queryKey: queryKeys.productsFor(cid, search),
      queryFn: () => commands.listProducts(search === "" ? null : search, true),
    }),
  ksefSyncState: (cid: Cid) => queryOptions({ queryKey: queryKeys.ksefSyncStateFor(cid), queryFn: commands.ksefGetSyncState }),
  ksefLastSyncFailures: (cid: Cid) =>
    queryOptions({
      queryKey: queryKeys.ksefLastSyncFailuresFor(cid),
      queryFn: commands.ksefGetLastSyncFailures,
      enabled: withCompany(cid),
    }),
  ksefSendQueueBlocker: (cid: Cid) =>
    queryOptions({
      queryKey: queryKeys.ksefSendQueueBlockerFor(cid),
      queryFn: commands.getSendQueueBlocker,
      enabled: withCompany(cid),
    }),
  // The KSeF credentials' state belongs to one environment: each has its own key, so a switch
  // never shows the previous environment's answer while the new one loads. Asked only once
  // the environment is known.
  ksefCertificateStatus: (certificateType: "authentication" | "offline", environment: unknown) =>
    queryOptions({
      queryKey: [...queryKeys.ksefCertificateStatus(certificateType), environment ?? null],
      queryFn: () => commands.ksefGetCertificateStatus(certificateType),
      enabled: typeof environment === "string",
    }),
  ksefTokenStatus: (environment: unknown) =>
    queryOptions({
      queryKey: [...queryKeys.ksefTokenStatus, environment ?? null],
      queryFn: commands.ksefGetTokenStatus,
      enabled: typeof environment === "string",
    }),
  ksefAuthStatus: (environment: unknown) =>
    queryOptions({
      queryKey: [...queryKeys.ksefAuthStatus, environment ?? null],
      queryFn: commands.ksefCheckAuth,
      enabled: typeof environment === "string",
    }),
  unreadCount: () =>
    queryOptions({ queryKey: queryKeys.unreadCount, queryFn: async () => nonNegativeCount(await commands.getUnreadCount()) }),
  nextInvoiceNumber: (cid: Cid, invoiceType: string) =>
    queryOptions({
      queryKey: queryKeys.nextInvoiceNumberFor(cid, invoiceType),
      queryFn: () => commands.getNextInvoiceNumber(invoiceType),
    }),
  currentEnvironment: () => queryOptions({ queryKey: queryKeys.currentEnvironment, queryFn: commands.getCurrentEnvironment }),
  allowedCurrencies: () => queryOptions({ queryKey: queryKeys.allowedCurrencies, queryFn: commands.getAllowedCurrencies }),
  bankAccounts: (cid: Cid) => queryOptions({ queryKey: queryKeys.bankAccountsFor(cid), queryFn: commands.listBankAccounts }),
  smtpConfig: (cid: Cid) =>
    queryOptions({ queryKey: queryKeys.smtpConfigFor(cid), queryFn: commands.smtpGetConfig, refetchOnWindowFocus: false }),
  cliStatus: () => queryOptions({ queryKey: queryKeys.cliStatus, queryFn: commands.cliGetStatus }),
  mcpWriteSettings: () => queryOptions({ queryKey: queryKeys.mcpWriteSettings, queryFn: commands.getMcpWriteSettings }),
  // Refetched every 15 s while the background-work settings are shown.
  daemonStatus: (shown: boolean) =>
    queryOptions({ queryKey: queryKeys.daemonStatus, queryFn: commands.daemonStatus, refetchInterval: shown ? 15_000 : false }),
  recurringInvoices: () => queryOptions({ queryKey: queryKeys.recurringInvoices, queryFn: commands.listRecurringInvoices }),
  recurringInvoice: (id: number | undefined) =>
    queryOptions({
      queryKey: queryKeys.recurringInvoiceDetail(id),
      queryFn: () => commands.getRecurringInvoice(id!),
      enabled: id !== undefined,
    }),
  invoiceMonthDate: () =>
    queryOptions({
      queryKey: queryKeys.invoiceMonthDate,
      queryFn: async () => monthDateMode(await commands.getInvoiceMonthDate()),
      retry: 1,
    }),
  autoExchangeRate: () => queryOptions({ queryKey: queryKeys.autoExchangeRate, queryFn: commands.getAutoExchangeRate, retry: 1 }),
  syncPreferences: () => queryOptions({ queryKey: queryKeys.syncPreferences, queryFn: commands.getSyncPreferences }),
  attachmentsDir: () => queryOptions({ queryKey: queryKeys.attachmentsDir, queryFn: commands.getAttachmentsDir }),
  dueDateReminderDismissed: () =>
    queryOptions({ queryKey: queryKeys.dueDateReminderDismissed, queryFn: commands.getDueDateReminderDismissed, retry: 1 }),
  webhookUrl: () => queryOptions({ queryKey: queryKeys.webhookUrl, queryFn: commands.getWebhookUrl }),
  eventLogConfig: () => queryOptions({ queryKey: queryKeys.eventLogConfig, queryFn: commands.getEventLogConfig }),
  // Refetched every 5 s while the integrations settings are shown.
  eventLogSize: (shown: boolean) =>
    queryOptions({ queryKey: queryKeys.eventLogSize, queryFn: commands.getEventLogSize, refetchInterval: shown ? 5_000 : false }),
  companyLogo: (cid: Cid) =>
    queryOptions({
      queryKey: queryKeys.companyLogoFor(cid),
      queryFn: () => commands.getCompanyLogoDataUrl(cid!),
      enabled: withCompany(cid),
      staleTime: Infinity,
    }),
  sidebarLogo: (cid: Cid) =>
    queryOptions({
      queryKey: queryKeys.sidebarLogoFor(cid),
      queryFn: () => commands.getSidebarLogoDataUrl(cid!),
      enabled: withCompany(cid),
      staleTime: Infinity,
    }),
  profileRoutingEnabled: () =>
    queryOptions({ queryKey: queryKeys.profileRoutingEnabled, queryFn: commands.getSplitProfilesEnabled }),
  profileRoutingPending: () =>
    queryOptions({ queryKey: queryKeys.profileRoutingPending, queryFn: commands.listPendingAssignmentGroups }),
  profileRoutingRoutes: () => queryOptions({ queryKey: queryKeys.profileRoutingRoutes, queryFn: commands.listProfileRoutes }),
  paymentQr: (invoiceId: number) =>
    queryOptions({
      queryKey: queryKeys.paymentQr(invoiceId),
      queryFn: () => commands.getPaymentQr(invoiceId),
      retry: false,
      staleTime: FIVE_MINUTES,
    }),
  advanceInvoicesForSettlement: (contractorId: number | null, contractorNip: string | null, excludeSettlementId: number | null) =>
    queryOptions({
      queryKey: queryKeys.advanceInvoicesForSettlement(contractorId, contractorNip, excludeSettlementId),
      queryFn: () => commands.getAdvanceInvoicesForSettlement(contractorId, contractorNip, excludeSettlementId),
    }),
  correctableInvoices: (contractorId: number | null, contractorNip: string | null, direction: "issued" | "received") =>
    queryOptions({
      queryKey: queryKeys.correctableInvoices(contractorId, contractorNip, direction),
      queryFn: () => commands.getCorrectableInvoices(contractorId, contractorNip, direction),
    }),
  nbpRateAdvance: (currencyCode: string, date: string) =>
    queryOptions({
      queryKey: queryKeys.nbpRateAdvance(currencyCode, date),
      queryFn: () => commands.fetchNbpExchangeRate(currencyCode, date),
      enabled: /^\d{4}-\d{2}-\d{2}$/.test(date),
      staleTime: Infinity,
    }),
};
