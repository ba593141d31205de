// The one registry of the pages the shell draws. A page whose file is not in the program yet
// has no case here and draws nothing, like an unknown id.
//
// Adding a page: make it a part read on demand and add its case, handing it the props below, e.g.
//   case "invoices": return <InvoicesPage {...shell.invoices} />;
//   case "invoice-create": return <InvoicesPage key={shell.createInstance} {...shell.invoices} initialView="create" />;
//   case "settings": return <SettingsPage {...shell.settings} />;
//   case "contractors": return <ContractorsPage {...shell.contractors} />;
//   case "proformas": return <ProformasPage {...shell.proformas} />;
//   case "bank-accounts": return <BankAccountsPage />;

import type { ReactNode } from "react";
import { DashboardPage } from "../dashboard/DashboardPage";
import { onDemand } from "./onDemand";

// The first screen is the shell with the dashboard; every other page is a part of its own, read
// after the window is shown (loadPages) or when it is first opened, whichever comes first, so
// the start script holds only what the first screen draws.
const invoices = onDemand(() => import("../invoices/InvoicesPage").then((m) => m.InvoicesPage));
const settings = onDemand(() => import("../settings/SettingsPage").then((m) => m.SettingsPage));
const contractors = onDemand(() => import("../contractors/ContractorsPage").then((m) => m.ContractorsPage));
const proformas = onDemand(() => import("../proformas/ProformasPage").then((m) => m.ProformasPage));
const bankAccounts = onDemand(() => import("../bankAccounts/BankAccountsPage").then((m) => m.BankAccountsPage));
const products = onDemand(() => import("../products/ProductsPage").then((m) => m.ProductsPage));
const recurring = onDemand(() => import("../recurring/RecurringPage").then((m) => m.RecurringPage));

const InvoicesPage = invoices.Page;
const SettingsPage = settings.Page;
const ContractorsPage = contractors.Page;
const ProformasPage = proformas.Page;
const BankAccountsPage = bankAccounts.Page;
const ProductsPage = products.Page;
const RecurringPage = recurring.Page;

// Reads every page's part, the most used first, one after the other; a part that failed is
// read again when its page is opened.
export async function loadPages(): Promise<void> {
  for (const page of [invoices, settings, contractors, proformas, bankAccounts, products, recurring]) {
    try {
      await page.load();
    } catch (error) {
      console.error("Failed to load a page:", error);
    }
  }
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
