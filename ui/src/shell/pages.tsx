// The one registry of the pages the shell draws. A page whose file is not in the program yet
// has no case here and draws nothing, like an unknown id.
//
// Adding a page: import it and add its case, handing it the props below, e.g.
//   case "invoices": return <InvoicesPage {...shell.invoices} />;
//   case "invoice-create": return <InvoicesPage key={shell.createInstance} {...shell.invoices} initialView="create" />;
//   case "settings": return <SettingsPage {...shell.settings} />;
//   case "contractors": return <ContractorsPage {...shell.contractors} />;
//   case "proformas": return <ProformasPage {...shell.proformas} />;
//   case "bank-accounts": return <BankAccountsPage />;

import { Suspense, use, type ComponentType, type ReactNode } from "react";

// Each page is its own part of the bundle: the window's start reads only the shell and the page
// it opens on, and the other pages are read right after (`preloadPages`), so that a page once
// read draws at once, with its listeners in place, when it is shown.
function lazyPage<P extends object>(load: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const preload = () =>
    (loading ??= load().then(
      (page) => (loaded = page),
      (error: unknown) => {
        loading = null;
        console.error("Nie udało się wczytać strony:", error);
        throw error;
      },
    ));
  function Page(props: P) {
    const Shown = loaded ?? use(preload());
    return <Shown {...props} />;
  }
  return { Page, preload };
}

const pages = {
  bankAccounts: lazyPage(() => import("../bankAccounts/BankAccountsPage").then((m) => m.BankAccountsPage)),
  contractors: lazyPage(() => import("../contractors/ContractorsPage").then((m) => m.ContractorsPage)),
  dashboard: lazyPage(() => import("../dashboard/DashboardPage").then((m) => m.DashboardPage)),
  invoices: lazyPage(() => import("../invoices/InvoicesPage").then((m) => m.InvoicesPage)),
  products: lazyPage(() => import("../products/ProductsPage").then((m) => m.ProductsPage)),
  proformas: lazyPage(() => import("../proformas/ProformasPage").then((m) => m.ProformasPage)),
  recurring: lazyPage(() => import("../recurring/RecurringPage").then((m) => m.RecurringPage)),
  settings: lazyPage(() => import("../settings/SettingsPage").then((m) => m.SettingsPage)),
};
const BankAccountsPage = pages.bankAccounts.Page;
const ContractorsPage = pages.contractors.Page;
const DashboardPage = pages.dashboard.Page;
const InvoicesPage = pages.invoices.Page;
const ProductsPage = pages.products.Page;
const ProformasPage = pages.proformas.Page;
const RecurringPage = pages.recurring.Page;
const SettingsPage = pages.settings.Page;

// Reads every page not read yet; a page that fails to load is tried again when it is shown.
export function preloadPages(): void {
  for (const page of Object.values(pages)) page.preload().catch(() => undefined);
}

export type PageProps = {
  settings: { initialTab: string | null; onInitialTabConsumed: () => void };
  invoices: {
    resetCounter: number;
    pendingEditId: number | null;
    onPendingEditConsumed: () => void;
    pendingDetailId: number | null;
    onPendingDetailConsumed: () => void;
    pendingDraft: unknown | null;
    onPendingDraftConsumed: () => void;
    onOpenSettings: (tab?: string) => void;
  };
  contractors: { openForm: boolean; onOpenFormConsumed: () => void };
  proformas: { onOpenInvoice: (id: number) => void };
  createInstance: number;
};

export function renderPage(page: string, shell: PageProps): ReactNode {
  const shown = pageElement(page, shell);
  return shown === null ? null : <Suspense fallback={null}>{shown}</Suspense>;
}

function pageElement(page: string, shell: PageProps): ReactNode {
  switch (page) {
    case "dashboard":
      return <DashboardPage />;
    case "invoices":
      return <InvoicesPage {...shell.invoices} />;
    case "invoice-create":
      return <InvoicesPage key={shell.createInstance} {...shell.invoices} initialView="create" />;
    case "contractors":
      return <ContractorsPage {...shell.contractors} />;
    case "bank-accounts":
      return <BankAccountsPage />;
    case "products":
      return <ProductsPage />;
    case "proformas":
      return <ProformasPage {...shell.proformas} />;
    case "recurring":
      return <RecurringPage />;
    case "settings":
      return <SettingsPage {...shell.settings} />;
    default:
      console.error("renderPage: unhandled page", page);
      return null;
  }
}
