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

import type { ReactNode } from "react";
import { BankAccountsPage } from "../bankAccounts/BankAccountsPage";
import { ContractorsPage } from "../contractors/ContractorsPage";
import { DashboardPage } from "../dashboard/DashboardPage";
import { InvoicesPage } from "../invoices/InvoicesPage";
import { ProductsPage } from "../products/ProductsPage";
import { ProformasPage } from "../proformas/ProformasPage";
import { RecurringPage } from "../recurring/RecurringPage";
import { SettingsPage } from "../settings/SettingsPage";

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
