import { ChevronsUpDown, MessageCircle } from "lucide-react";
import type { ComponentProps } from "react";
import { twJoin } from "tailwind-merge";
import { ACCENT_STYLES } from "../shared/accent";
import { toCompanyInfo, useActiveCompany } from "../shared/queryClient";
import { SidebarLogo } from "./SidebarLogo";

// The buttons of the sidebar's menus as they look, with their menus or before them: a menu's
// trigger gives its button its props (state, handlers, ref).

export function CompanyButton(props: ComponentProps<"button">) {
  const active = toCompanyInfo(useActiveCompany().data);
  const accent = ACCENT_STYLES[active?.accent_color ?? "blue"];
  return (
    <button
      type="button"
      data-slot="company-switcher"
      // Joined, not merged: an accent's classes never meet the frame's (as in the sidebar).
      className={twJoin(
        "flex w-full items-center gap-2 rounded-md border-l-4 px-2 py-2 text-left hover:brightness-95",
        accent.pale,
        accent.edge,
      )}
      {...props}
    >
      {active ? <SidebarLogo companyId={active.id} /> : <span className={twJoin("size-2.5 shrink-0 rounded-full", accent.dot)} aria-hidden />}
      <span className="min-w-0 flex-1">
        <span className="block truncate text-sm font-semibold">{active ? active.company_name : "Brak firmy"}</span>
        {active && <span className="block truncate text-xs text-muted-foreground">NIP: {active.nip}</span>}
      </span>
      <ChevronsUpDown className="size-4 shrink-0 text-muted-foreground" aria-hidden />
    </button>
  );
}

export function ContactButton(props: ComponentProps<"button">) {
  return (
    <button
      type="button"
      aria-label="Kontakt"
      className="inline-flex size-9 items-center justify-center rounded-md hover:bg-accent"
      {...props}
    >
      <MessageCircle className="size-5" aria-hidden />
    </button>
  );
}
