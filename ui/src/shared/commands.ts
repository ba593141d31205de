// One small named function per back-end command: each builds the command's argument object
// (camelCase keys) from its positional values and goes through `invokeCommand`. Screens call
// these and nothing else; a command the router lacks answers "Command … not found" like any
// failed call.

import { invokeColumns, invokeCommand, invokeKept } from "./ipc";

type Id = number;
type Json = Record<string, unknown>;
type Direction = "issued" | "received";
type PdfLanguage = "pl" | "en" | "de";
type PaymentFileFormat = "elixir" | "elixir-mpp" | "sepa";
type CertificateType = "authentication" | "offline";

const call = <T = unknown>(name: string, args: Json = {}) => invokeCommand<T>(name, args);

export type InvoiceListFilters = {
  direction: Direction | null;
  ksefStatuses: string[] | null;
  invoiceNumberSearch: string | null;
  contractorSearch: string | null;
  subjectSearch: string | null;
  freeText: string | null;
  valueFrom: number | null;
  valueTo: number | null;
  onlyUnpaid: boolean | null;
  onlyOutsideKsef: boolean | null;
  showAllUnits: boolean | null;
  onlyWhitelistAlerts: true | null;
};

export type DuplicateQuery = {
  invoiceNumber: string;
  direction: Direction;
  contractorNip: string | null;
  contractorName: string | null;
  excludeId: Id | null;
  invoiceType: string;
};

export type PaymentDecision = { invoice_id: Id; decision: "split_payment" | "pay_anyway" };

export const commands = {
  // ------------------------------------------------------------ invoices
  attachFileToInvoice: (invoiceId: Id, sourcePath: string) => call("attach_file_to_invoice", { invoiceId, sourcePath }),
  checkInvoiceDuplicate: (query: DuplicateQuery) => call("check_invoice_duplicate", { ...query }),
  countInvoicesWithAttachments: (invoiceIds: Id[]) => call<number>("count_invoices_with_attachments", { invoiceIds }),
  createInvoice: (payload: Json) => call("create_invoice", { payload }),
  defaultPaymentFileName: (format: PaymentFileFormat) => call<string>("default_payment_file_name", { format }),
  defaultZipArchiveName: () => call<string>("default_zip_archive_name"),
  deleteInvoice: (id: Id) => call("delete_invoice", { id }),
  exportPaymentFile: (invoiceIds: Id[], format: PaymentFileFormat, destPath: string, decisions: PaymentDecision[]) =>
    call("export_payment_file", { invoiceIds, format, destPath, decisions }),
  exportToZip: (invoiceIds: Id[], formats: ("pdf" | "xml" | "attachments")[], destPath: string) =>
    call("export_to_zip", { invoiceIds, formats, destPath }),
  fetchNbpExchangeRate: (currencyCode: string, date: string) => call("fetch_nbp_exchange_rate", { currencyCode, date }),
  finalizeInvoice: (invoiceId: Id) => call("finalize_invoice", { invoiceId }),
  generateInvoicePdf: (id: Id, language: PdfLanguage) => call<string>("generate_invoice_pdf", { id, language }),
  generateInvoiceXml: (id: Id) => call<string>("generate_invoice_xml", { id }),
  getAdvanceInvoicesForSettlement: (contractorId: Id | null, contractorNip: string | null, excludeSettlementId: Id | null) =>
    call("get_advance_invoices_for_settlement", { contractorId, contractorNip, excludeSettlementId }),
  getAttachmentsDir: () => call<string | null>("get_attachments_dir"),
  getCorrectableInvoices: (contractorId: Id | null, contractorNip: string | null, direction: Direction) =>
    call("get_correctable_invoices", { contractorId, contractorNip, direction }),
  getDashboardStats: () => call("get_dashboard_stats"),
  getInvoice: (id: Id) => call("get_invoice", { id }),
  getInvoiceDetails: (id: Id) => call("get_invoice_details", { id }),
  getInvoiceLinesAsCorrected: (id: Id, issueDate: string | null, correctionId: Id | null) =>
    call("get_invoice_lines_as_corrected", { id, issueDate, correctionId }),
  getInvoiceNumberClashes: (invoiceId: Id) => call("get_invoice_number_clashes", { invoiceId }),
  getInvoiceUpoFile: (invoiceId: Id) => call("get_invoice_upo_file", { invoiceId }),
  getMonthlyAmountSummary: (year: number, month: number) => call("get_monthly_amount_summary", { year, month }),
  getNextInvoiceNumber: (invoiceType: string) => call<string>("get_next_invoice_number", { invoiceType }),
  getPaymentQr: (invoiceId: Id) => call("get_payment_qr", { invoiceId }),
  getUnreadCount: () => call<number>("get_unread_count"),
  getXmlContent: (id: Id) => call<string>("get_xml_content", { id }),
  listInvoices: (filters: InvoiceListFilters) => invokeKept<unknown[]>("list_invoices", { ...filters }),
  // The ids behind the list's filter, and the list's rows of the ids given.
  listInvoiceIds: (filters: InvoiceListFilters) => call("list_invoice_ids", { ...filters }),
  listInvoicesById: (ids: Id[]) => invokeColumns<unknown[]>("list_invoices", { ids }),
  listPaymentAdjustmentSuggestions: (kind: "charge" | "deduction", query: string) =>
    call<string[]>("list_payment_adjustment_suggestions", { kind, query }),
  markInvoicesPaid: (ids: Id[], isPaid: boolean) => call("mark_invoices_paid", { ids, isPaid }),
  markInvoicesRead: (ids: Id[], isRead: boolean) => call("mark_invoices_read", { ids, isRead }),
  openAttachment: (attachmentId: Id) => call("open_attachment", { attachmentId }),
  openFileInViewer: (path: string) => call("open_file_in_viewer", { path }),
  parseInvoiceXml: (xmlContent: string) => call("parse_invoice_xml", { xmlContent }),
  previewInvoicePdf: (id: Id, language: PdfLanguage) => call("preview_invoice_pdf", { id, language }),
  removeAttachment: (attachmentId: Id) => call("remove_attachment", { attachmentId }),
  setAttachmentsDir: (dir: string) => call("set_attachments_dir", { dir }),
  setDockBadge: (count: number) => call("set_dock_badge", { count }),
  setInvoicePaid: (id: Id, isPaid: boolean) => call("set_invoice_paid", { id, isPaid }),
  unfinalizeInvoice: (invoiceId: Id) => call("unfinalize_invoice", { invoiceId }),
  updateInvoice: (id: Id, payload: Json) => call("update_invoice", { id, payload }),
  updateInvoiceIssueDate: (id: Id, issueDate: string) => call("update_invoice_issue_date", { id, issueDate }),
  updateInvoiceNbpRate: (id: Id, currencyCode: string, date: string) =>
    call("update_invoice_nbp_rate", { id, currencyCode, date }),

  // ------------------------------------------------------------ shell, KSeF, background work
  takeCorruptPreferencesNotices: () => call<string[]>("take_corrupt_preferences_notices"),
  assignPendingName: (nip: string, partyName: string, companyId: Id) =>
    call("assign_pending_name", { nip, partyName, companyId }),
  backgroundPromptStatus: () => call("background_prompt_status"),
  daemonStart: () => call("daemon_start"),
  daemonStatus: () => call("daemon_status"),
  daemonStop: () => call("daemon_stop"),
  deleteProfileRoute: (id: Id) => call("delete_profile_route", { id }),
  getCurrentEnvironment: () => call<string>("get_current_environment"),
  getSplitProfilesEnabled: () => call<boolean>("get_split_profiles_enabled"),
  ksefAuthenticate: () => call("ksef_authenticate"),
  ksefCheckAuth: () => call("ksef_check_auth"),
  ksefDeleteCertificate: (certificateType: CertificateType) => call("ksef_delete_certificate", { certificateType }),
  ksefFetchMissingUpo: (invoiceId: Id) => call("ksef_fetch_missing_upo", { invoiceId }),
  ksefGetCertificateStatus: (certificateType: CertificateType) =>
    call("ksef_get_certificate_status", { certificateType }),
  ksefGetLastSyncFailures: () => call("ksef_get_last_sync_failures"),
  ksefGetOutageStatus: () => call("ksef_get_outage_status"),
  ksefGetSyncState: () => call("ksef_get_sync_state"),
  ksefGetTokenStatus: () => call("ksef_get_token_status"),
  ksefLogout: () => call("ksef_logout"),
  ksefRateLimitRemaining: () => call("ksef_rate_limit_remaining"),
  ksefRefetchInvoice: (invoiceId: Id) => call("ksef_refetch_invoice", { invoiceId }),
  ksefRetrySendInvoice: (invoiceId: Id) => call("ksef_retry_send_invoice", { invoiceId }),
  ksefSendInvoice: (invoiceId: Id) => call("ksef_send_invoice", { invoiceId }),
  ksefSyncInvoices: () => call("ksef_sync_invoices"),
  ksefSyncOlderInvoices: () => call("ksef_sync_older_invoices"),
  ksefUploadCertificate: (certificate: {
    certificatePem: string;
    privateKeyPem: string;
    keyPassword: string;
    certificateType: CertificateType;
  }) => call("ksef_upload_certificate", { ...certificate }),
  getSendQueueBlocker: () => call("get_send_queue_blocker"),
  listBackgroundStates: () => call<unknown[]>("list_background_states"),
  listPendingAssignmentGroups: () => call("list_pending_assignment_groups"),
  listProfileRoutes: () => call("list_profile_routes"),
  previewBackfillDuplicates: () => call("preview_backfill_duplicates"),
  reassignProfileRoute: (id: Id, companyId: Id) => call("reassign_profile_route", { id, companyId }),
  recordBackgroundPrompt: (outcome: "answered" | "dismissed") => call("record_background_prompt", { outcome }),
  retryCompanyBackgroundWork: (companyId: Id) => call("retry_company_background_work", { companyId }),
  rewindKsefSync: (targetDate: string) => call("rewind_ksef_sync", { targetDate }),
  runBackfillDuplicates: () => call("run_backfill_duplicates"),
  setBackgroundMode: (mode: "with_app" | "until_logout" | "always") => call("set_background_mode", { mode }),
  setCompanyBackgroundEnabled: (companyId: Id, enabled: boolean) =>
    call("set_company_background_enabled", { companyId, enabled }),
  setDaemonDisabled: (disabled: boolean) => call("set_daemon_disabled", { disabled }),
  setSplitProfilesEnabled: (enabled: boolean) => call("set_split_profiles_enabled", { enabled }),
  switchEnvironment: (environment: "test" | "demo" | "production") => call("switch_environment", { environment }),
  takeQueueReturnedNotices: () => call<unknown[]>("take_queue_returned_notices"),
  takeSendingRecoveryNotice: () => call("take_sending_recovery_notice"),

  // ------------------------------------------------------------ companies, parties, products, preferences
  checkContractorDuplicate: (nip: string | null, name: string) => call("check_contractor_duplicate", { nip, name }),
  createBankAccount: (payload: Json) => call("create_bank_account", { payload }),
  createCompany: (payload: Json) => call("create_company", { payload }),
  createContractor: (payload: Json) => call("create_contractor", { payload }),
  createProduct: (payload: Json) => call("create_product", { payload }),
  deleteBankAccount: (id: Id) => call("delete_bank_account", { id }),
  deleteCompany: (id: Id) => call("delete_company", { id }),
  deleteContractor: (id: Id) => call("delete_contractor", { id }),
  deleteProduct: (id: Id) => call("delete_product", { id }),
  exportConfig: () => call<string>("export_config"),
  getActiveCompany: () => call("get_active_company"),
  getAllowedCurrencies: () => call<string>("get_allowed_currencies"),
  getAutoExchangeRate: () => call<boolean>("get_auto_exchange_rate"),
  getCompanyLogoDataUrl: (companyId: Id) => call<string | null>("get_company_logo_data_url", { companyId }),
  getContractor: (id: Id) => call("get_contractor", { id }),
  getDueDateReminderDismissed: () => call<boolean>("get_due_date_reminder_dismissed"),
  getInvoiceMonthDate: () => call<string>("get_invoice_month_date"),
  getSidebarLogoDataUrl: (companyId: Id) => call<string | null>("get_sidebar_logo_data_url", { companyId }),
  getSyncPreferences: () => call("get_sync_preferences"),
  importConfig: (json: string) => call("import_config", { json }),
  listBankAccounts: () => call<unknown[]>("list_bank_accounts"),
  listCompanies: () => call<unknown[]>("list_companies"),
  listContractors: (search: string | null, activeOnly: boolean) => call<unknown[]>("list_contractors", { search, activeOnly }),
  listProducts: (search: string | null, activeOnly: boolean) => call<unknown[]>("list_products", { search, activeOnly }),
  removeCompanyLogo: (companyId: Id) => call("remove_company_logo", { companyId }),
  removeSidebarLogo: (companyId: Id) => call("remove_sidebar_logo", { companyId }),
  saveVatExemptionDefaults: (exemption: { companyId: Id; reasonType: "statute" | "directive" | "other"; reason: string }) =>
    call("save_vat_exemption_defaults", { ...exemption }),
  setAllowedCurrencies: (currencies: string) => call("set_allowed_currencies", { currencies }),
  setAutoExchangeRate: (enabled: boolean) => call("set_auto_exchange_rate", { enabled }),
  setDefaultBankAccount: (id: Id) => call("set_default_bank_account", { id }),
  setDueDateReminderDismissed: (dismissed: boolean) => call("set_due_date_reminder_dismissed", { dismissed }),
  setInvoiceMonthDate: (mode: "issue" | "sale") => call("set_invoice_month_date", { mode }),
  setSyncPreferences: (preferences: { autoSync: boolean; syncIntervalMinutes: number }) =>
    call("set_sync_preferences", { ...preferences }),
  switchCompany: (companyId: Id) => call("switch_company", { companyId }),
  unsetDefaultBankAccount: (id: Id) => call("unset_default_bank_account", { id }),
  updateAuthContextIdwew: (companyId: Id, idwew: string) => call("update_auth_context_idwew", { companyId, idwew }),
  updateBankAccount: (id: Id, payload: Json) => call("update_bank_account", { id, payload }),
  updateCompany: (id: Id, payload: Json) => call("update_company", { id, payload }),
  updateContractor: (id: Id, payload: Json) => call("update_contractor", { id, payload }),
  updateInvoiceExtraText: (companyId: Id, text: string) => call("update_invoice_extra_text", { companyId, text }),
  updatePaymentQrOnPdf: (companyId: Id, enabled: boolean) => call("update_payment_qr_on_pdf", { companyId, enabled }),
  updatePodmiot3Filter: (companyId: Id, idwew: string) => call("update_podmiot3_filter", { companyId, idwew }),
  updateProduct: (id: Id, payload: Json) => call("update_product", { id, payload }),
  uploadCompanyLogo: (companyId: Id, sourcePath: string) => call("upload_company_logo", { companyId, sourcePath }),
  uploadSidebarLogo: (companyId: Id, sourcePath: string) => call("upload_sidebar_logo", { companyId, sourcePath }),

  // ------------------------------------------------------------ pro-formas, recurring invoices, templates
  cancelProforma: (id: Id) => call("cancel_proforma", { id }),
  convertProformaToInvoice: (id: Id, request: { target_type: "vat" | "advance"; payment_date: string }) =>
    call("convert_proforma_to_invoice", { id, request }),
  createInvoiceTemplate: (payload: Json) => call("create_invoice_template", { payload }),
  createProforma: (payload: Json) => call("create_proforma", { payload }),
  createRecurringFromInvoice: (invoiceId: Id, params: Json) => call("create_recurring_from_invoice", { invoiceId, params }),
  deleteInvoiceTemplate: (id: Id) => call("delete_invoice_template", { id }),
  deleteRecurringInvoice: (id: Id) => call("delete_recurring_invoice", { id }),
  generateRecurringInvoice: (id: Id) => call("generate_recurring_invoice", { id }),
  getInvoiceTemplate: (id: Id) => call("get_invoice_template", { id }),
  getMaxTemplatePaymentDays: () => call<number>("get_max_template_payment_days"),
  getNextProformaNumber: () => call<string>("get_next_proforma_number"),
  getProformaWithRealizedInvoice: (id: Id) => call("get_proforma_with_realized_invoice", { id }),
  getRecurringInvoice: (id: Id) => call("get_recurring_invoice", { id }),
  listInvoiceTemplates: () => call<unknown[]>("list_invoice_templates"),
  listProformas: () => call<unknown[]>("list_proformas"),
  listRecurringInvoices: () => call<unknown[]>("list_recurring_invoices"),
  pauseRecurringInvoice: (id: Id) => call("pause_recurring_invoice", { id }),
  resumeRecurringInvoice: (id: Id) => call("resume_recurring_invoice", { id }),
  setMaxTemplatePaymentDays: (days: number) => call("set_max_template_payment_days", { days }),
  updateInvoiceTemplate: (id: Id, payload: Json) => call("update_invoice_template", { id, payload }),
  updateProforma: (id: Id, payload: Json) => call("update_proforma", { id, payload }),
  updateRecurringInvoice: (id: Id, payload: Json) => call("update_recurring_invoice", { id, payload }),

  // ------------------------------------------------------------ mail, integrations, backup, update, whitelist
  checkForUpdates: () => call<{ version: string; body: string; download_url?: string } | null>("check_for_updates"),
  checkInvoiceAccountWhitelist: (invoiceId: Id, nrb: string) => call("check_invoice_account_whitelist", { invoiceId, nrb }),
  checkInvoicesWhitelist: (invoiceIds: Id[]) => call("check_invoices_whitelist", { invoiceIds }),
  clearEventLog: () => call("clear_event_log"),
  cliGetStatus: () => call("cli_get_status"),
  cliInstall: () => call("cli_install"),
  cliUninstall: () => call("cli_uninstall"),
  exportData: (destination: string) => call("export_data", { destination }),
  getEventLogConfig: () => call<{ path: string | null; enabled: boolean }>("get_event_log_config"),
  getEventLogSize: () => call<number | null>("get_event_log_size"),
  getInvoiceWhitelist: (invoiceId: Id) => call("get_invoice_whitelist", { invoiceId }),
  getLogTail: (lines: number) => call<string>("get_log_tail", { lines }),
  getMcpWriteSettings: () => call<{ production_writes_enabled: boolean }>("get_mcp_write_settings"),
  getWebhookUrl: () => call<string | null>("get_webhook_url"),
  getWhitelistAvailability: () => call<"available" | "unavailable">("get_whitelist_availability"),
  importData: (path: string) => call<{ warnings: string[] }>("import_data", { path }),
  installUpdate: () => call("install_update"),
  preflightPaymentWhitelist: (invoiceIds: Id[]) => call("preflight_payment_whitelist", { invoiceIds }),
  resetUsageTag: () => call("reset_usage_tag"),
  restartForUpdate: () => call("restart_for_update"),
  searchCompanyByNip: (nip: string) => call("search_company_by_nip", { nip }),
  sendInvoiceEmail: (invoiceId: Id) => call<{ recipient: string; subject: string }>("send_invoice_email", { invoiceId }),
  setEventLogConfig: (config: { path: string | null; enabled: boolean }) => call("set_event_log_config", { ...config }),
  setMcpProductionWrites: (enabled: boolean) => call("set_mcp_production_writes", { enabled }),
  setWebhookUrl: (url: string | null) => call("set_webhook_url", { url }),
  smtpGetConfig: () => call("smtp_get_config"),
  smtpSaveConfig: (payload: Json) => call("smtp_save_config", { payload }),
  smtpTestConnection: () => call<string>("smtp_test_connection"),
  testWebhook: (url: string) => call("test_webhook", { url }),

  // ------------------------------------------------------------ settings: KSeF token entry
  ksefSaveToken: (token: string) => call("ksef_save_token", { token }),
};

// ------------------------------------------------------------ shell: failure reports
// A document that the program cannot read yet, hidden from the synchronisation failures.
export const shellCommands = {
  dismissHeldFailure: (fileName: string) => call<boolean>("dismiss_held_failure", { fileName }),
};
