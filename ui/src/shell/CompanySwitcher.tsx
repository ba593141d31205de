import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Check, TriangleAlert } from "lucide-react";
import { Popover as PopoverPrimitive } from "radix-ui";
import { useState } from "react";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { queries } from "../shared/queries";
import { logQueryFailure, toCompanyInfo, useActiveCompany, useBackgroundStates } from "../shared/queryClient";
import { navigateToSettings, shellOps } from "./ops";
import { shellStore } from "./shellStore";
import { CompanyButton } from "./sidebarButtons";
import { SidebarLogo } from "./SidebarLogo";

type CompanyRow = { id: number; company_name?: string | null; nip?: string | null };

export const CREDENTIAL_WARNING = "KSeF odrzucił dane logowania — praca w tle wstrzymana";

export function CompanySwitcher({ initiallyOpen = false }: { initiallyOpen?: boolean }) {
  const client = useQueryClient();
  const active = toCompanyInfo(useActiveCompany().data);
  const [open, setOpen] = useState(initiallyOpen);
  const companies = useQuery({ ...queries.companies(), enabled: open });
  logQueryFailure(companies.isError, companies.error, "load companies");
  const background = useBackgroundStates();

  const switchTo = async (company: CompanyRow) => {
    try {
      const switched = (await commands.switchCompany(company.id)) as { company_name?: string } | null;
      setOpen(false);
      // An invoice begun for the previous company (its buyer, its number) must not carry over.
      const shell = shellStore.getState();
      if (shell.page === "invoices" || shell.page === "invoice-create") {
        shell.restartInvoices();
        shell.show("invoices");
      }
      await client.invalidateQueries();
      notify.success(`Przełączono na firmę: ${switched?.company_name ?? company.company_name ?? ""}`);
    } catch (error) {
      notify.error(`Nie udało się przełączyć firmy: ${formatError(error)}`);
    }
  };
  // Unsaved edits are asked about first; the list closes so the question is not hidden under it.
  const choose = (company: CompanyRow) => {
    if (company.id === active?.id) {
      setOpen(false);
      return;
    }
    shellOps.guarded(() => void switchTo(company));
    setOpen(false);
  };

  return (
    <PopoverPrimitive.Root open={open} onOpenChange={setOpen}>
      <PopoverPrimitive.Trigger asChild>
        <CompanyButton />
      </PopoverPrimitive.Trigger>
      <PopoverPrimitive.Portal>
        <PopoverPrimitive.Content
          side="right"
          align="start"
          sideOffset={8}
          data-slot="company-list"
          className="z-50 w-72 rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg"
        >
          <ul role="listbox" aria-label="Firmy" className="max-h-80 overflow-y-auto">
            {((companies.data ?? []) as CompanyRow[]).map((company) => (
              <li key={company.id}>
                <button
                  type="button"
                  role="option"
                  aria-selected={company.id === active?.id}
                  onClick={() => choose(company)}
                  className="flex w-full items-center gap-2 rounded-md px-2 py-2 text-left text-sm hover:bg-accent"
                >
                  <SidebarLogo companyId={company.id} height={24} />
                  <span className="min-w-0 flex-1">
                    <span className="block truncate font-medium">{company.company_name || "Bez nazwy"}</span>
                    <span className="block truncate text-xs text-muted-foreground">NIP: {company.nip}</span>
                  </span>
                  {background.byCompany.get(company.id)?.credential_error != null && (
                    <TriangleAlert className="size-4 shrink-0 text-amber-500" aria-label={CREDENTIAL_WARNING} />
                  )}
                  {company.id === active?.id && <Check className="size-4 shrink-0" aria-hidden />}
                </button>
              </li>
            ))}
          </ul>
          <div className="mt-1 border-t border-border pt-1">
            <button
              type="button"
              className="w-full rounded-md px-2 py-2 text-left text-sm hover:bg-accent"
              onClick={() => {
                setOpen(false);
                navigateToSettings("companies");
              }}
            >
              Zarządzaj firmami
            </button>
          </div>
        </PopoverPrimitive.Content>
      </PopoverPrimitive.Portal>
    </PopoverPrimitive.Root>
  );
}
