// The one table of query keys. A key's first one or two elements name its family, so that
// refreshing a prefix refreshes every cached query of that family; a missing value keeps its
// place as an empty element, so two screens asking the same thing share one entry.

type Part = string | number | boolean | null | undefined | readonly unknown[];
const key = (...parts: Part[]) => parts.map((part) => (part === undefined ? null : part));

export type InvoiceListKeyParams = {
  direction: string;
  statusFilter: string[] | null;
  invoiceNumberSearch: string | null;
  contractorSearch: string | null;
  valueFrom: number | null;
  valueTo: number | null;
  subjectSearch: string | null;
  freeText: string | null;
  onlyUnpaid: boolean;
  onlyOutsideKsef: boolean;
  podmiot3ShowAll: boolean;
  onlyWhitelistAlerts: boolean;
};

type Cid = number | null | undefined;

export const queryKeys = {
  activeCompany: ["active-company"],
  invoices: {
    all: ["invoices"],
    list: (cid: Cid, p: InvoiceListKeyParams) =>
      key(
        "invoices",
        cid,
        p.direction,
        p.statusFilter,
        p.invoiceNumberSearch,
        p.contractorSearch,
        p.valueFrom,
        p.valueTo,
        p.subjectSearch,
        p.freeText,
        p.onlyUnpaid,
        p.onlyOutsideKsef,
        p.podmiot3ShowAll,
        p.onlyWhitelistAlerts,
      ),
    numberClashes: (invoiceId: number | null | undefined) => key("invoices", "number-clashes", invoiceId),
    adjustmentSuggestions: (kind: string, query: string) => key("invoices", "adjustment-suggestions", kind, query),
    detail: (id: number | null | undefined) => key("invoice", id),
    editDetail: (id: number | null | undefined) => key("invoice", id, "edit"),
  },
  invoiceWhitelist: {
    all: ["invoice-whitelist"],
    detail: (invoiceId: number) => key("invoice-whitelist", invoiceId),
    availability: ["invoice-whitelist", "availability"],
  },
  proformas: {
    all: ["proformas"],
    list: (cid: Cid) => key("proformas", cid),
    nextNumber: (cid: Cid) => key("proformas", cid, "next-number"),
    detail: (id: number | null | undefined) => key("proforma", id),
  },
  invoicesAttachmentsCount: (invoiceIds: number[]) => key("count_invoices_with_attachments", invoiceIds),
  dashboardStats: ["dashboard-stats"],
  dashboardStatsFor: (cid: Cid, month: string) => key("dashboard-stats", cid, month),
  monthlySummary: ["monthly-summary"],
  monthlySummaryFor: (cid: Cid, year: number, month: number) => key("monthly-summary", cid, year, month),
  contractors: ["contractors"],
  contractorsFor: (cid: Cid) => key("contractors", cid),
  contractorsSearchFor: (cid: Cid, search: string) => key("contractors", cid, search),
  contractorDetail: (contractorId: number | null | undefined) => key("contractor", contractorId),
  companies: ["companies"],
  backgroundStates: ["companies", "background-states"],
  products: ["products"],
  productsFor: (cid: Cid, search: string) => key("products", cid, search),
  ksefSyncState: ["ksef-sync-state"],
  ksefSyncStateFor: (cid: Cid) => key("ksef-sync-state", cid),
  ksefLastSyncFailures: ["ksef-last-sync-failures"],
  ksefLastSyncFailuresFor: (cid: Cid) => key("ksef-last-sync-failures", cid),
  ksefSendQueueBlocker: ["ksef-send-queue-blocker"],
  ksefSendQueueBlockerFor: (cid: Cid) => key("ksef-send-queue-blocker", cid),
  ksefCertificateStatus: (certificateType: "authentication" | "offline") => key("ksef-certificate-status", certificateType),
  ksefTokenStatus: ["ksef-token-status"],
  ksefAuthStatus: ["ksef-auth-status"],
  unreadCount: ["unread-count"],
  nextInvoiceNumber: ["next-invoice-number"],
  nextInvoiceNumberFor: (cid: Cid, invoiceType: string) => key("next-invoice-number", cid, invoiceType),
  currentEnvironment: ["current-environment"],
  allowedCurrencies: ["allowed-currencies"],
  bankAccounts: ["bank-accounts"],
  bankAccountsFor: (cid: Cid) => key("bank-accounts", cid),
  invoiceTemplate: (templateId: number | null | undefined) => key("invoice-template", templateId),
  invoiceTemplates: ["invoice-templates"],
  invoiceTemplatesFor: (cid: Cid) => key("invoice-templates", cid),
  smtpConfigFor: (cid: Cid) => key("smtp-config", cid),
  cliStatus: ["cli-status"],
  mcpWriteSettings: ["mcp-write-settings"],
  daemonStatus: ["daemon-status"],
  recurringInvoices: ["recurring-invoices"],
  recurringInvoiceDetail: (id: number | null | undefined) => key("recurring-invoice", id),
  invoiceMonthDate: ["invoice-month-date"],
  maxTemplatePaymentDays: ["max-template-payment-days"],
  autoExchangeRate: ["auto-exchange-rate"],
  syncPreferences: ["sync-preferences"],
  attachmentsDir: ["attachments-dir"],
  dueDateReminderDismissed: ["due-date-reminder-dismissed"],
  webhookUrl: ["webhook-url"],
  eventLogConfig: ["event-log-config"],
  eventLogSize: ["event-log-size"],
  companyLogo: ["company-logo-data-url"],
  companyLogoFor: (cid: Cid) => key("company-logo-data-url", cid),
  sidebarLogo: ["sidebar-logo-data-url"],
  sidebarLogoFor: (cid: Cid) => key("sidebar-logo-data-url", cid),
  profileRoutingEnabled: ["profile-routing", "enabled"],
  profileRoutingPending: ["profile-routing", "pending"],
  profileRoutingRoutes: ["profile-routing", "routes"],
  paymentQr: (invoiceId: number) => key("payment-qr", invoiceId),
  advanceInvoicesForSettlement: (contractorId: number | null, contractorNip: string | null, excludeSettlementId: number | null) =>
    key("advance-invoices-for-settlement", contractorId, contractorNip, excludeSettlementId),
  correctableInvoices: (contractorId: number | null, contractorNip: string | null, direction: string) =>
    key("correctable-invoices", contractorId, contractorNip, direction),
  nbpRateAdvance: (currencyCode: string, date: string) => key("nbp-rate-advance", currencyCode, date),
} as const;

// "sale" stays "sale"; any other answer is "issue".
export function monthDateMode(answer: unknown): "sale" | "issue" {
  return answer === "sale" ? "sale" : "issue";
}

export function nonNegativeCount(answer: unknown): number {
  return typeof answer === "number" && answer > 0 ? answer : 0;
}
