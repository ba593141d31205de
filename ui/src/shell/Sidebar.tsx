import { useQuery } from "@tanstack/react-query";
import {
  Banknote,
  CalendarSync,
  FileStack,
  FileText,
  LayoutDashboard,
  Loader2,
  Package,
  Settings,
  TriangleAlert,
  Users,
  type LucideIcon,
} from "lucide-react";
import { useEffect } from "react";
import { twJoin } from "tailwind-merge";
import { commands } from "../shared/commands";
import { formatError } from "../shared/ipc";
import { notify } from "../shared/notify";
import { queries } from "../shared/queries";
import { logQueryFailure, useActiveCompanyId } from "../shared/queryClient";
import { openInBrowser } from "../shared/shellServices";
import { BellButton } from "../shared/ui/NotificationBell";
import { useKsefBusy } from "../stores/ksefStore";
import { unreadAlerts, useNotifications } from "../stores/notificationStore";
import { ENVIRONMENTS, isEnvironment, portalAddress, shownAddress } from "./environment";
import { navigateIfCompany, navigateToSettings } from "./ops";
import { LaterHint, LaterMenu } from "./popupsLater";
import { highlightedPage, SIDEBAR_PAGES, useShell, type SidebarPageId } from "./shellStore";
import { CompanyButton, ContactButton } from "./sidebarButtons";
import { UpdateBanner } from "./UpdateBanner";

const ICONS: Record<SidebarPageId, LucideIcon> = {
  dashboard: LayoutDashboard,
  invoices: FileText,
  proformas: FileStack,
  contractors: Users,
  products: Package,
  "bank-accounts": Banknote,
  recurring: CalendarSync,
};

export function unreadBadgeText(count: number): string {
  return count > 99 ? "99+" : String(count);
}

export function invoicesLabel(count: number): string {
  return count > 0 ? `Faktury (${count} nieprzeczytanych)` : "Faktury";
}

function useUnreadCount(): number {
  const cid = useActiveCompanyId();
  const unread = useQuery({ ...queries.unreadCount(), enabled: cid !== undefined });
  logQueryFailure(unread.isError, unread.error, "load unread count");
  const count = cid === undefined ? 0 : (unread.data ?? 0);
  // Every load of the count goes to the launcher too.
  useEffect(() => {
    if (cid === undefined || unread.data === undefined) return;
    commands.setDockBadge(unread.data).catch((error) => console.error("Failed to set the dock badge:", error));
  }, [cid, unread.data, unread.dataUpdatedAt]);
  return count;
}

// The sidebar's class lists are joined, not merged: none holds two classes of one group, and
// the class merger (whose table takes a while to build) is then not needed for the first draw.
function PageList() {
  const current = highlightedPage(useShell((state) => state.page));
  const unread = useUnreadCount();
  return (
    <nav aria-label="Strony" className="flex flex-col gap-0.5">
      {SIDEBAR_PAGES.map(({ id, label }) => {
        const Icon = ICONS[id];
        const withBadge = id === "invoices" && unread > 0;
        return (
          <button
            key={id}
            type="button"
            data-page={id}
            aria-current={current === id ? "page" : undefined}
            aria-label={withBadge ? invoicesLabel(unread) : undefined}
            onClick={() => navigateIfCompany(id)}
            className={twJoin(
              "flex items-center gap-3 rounded-md px-3 py-2 text-left text-sm hover:bg-zinc-200/70 dark:hover:bg-zinc-800",
              current === id ? "bg-zinc-200 font-medium text-zinc-950 dark:bg-zinc-800 dark:text-zinc-50" : "text-zinc-700 dark:text-zinc-300",
            )}
          >
            <Icon className="size-4 shrink-0" aria-hidden />
            <span className="flex-1">{label}</span>
            {withBadge && (
              <span data-slot="unread-badge" className="min-w-5 rounded-full bg-red-600 px-1.5 text-center text-[11px] leading-5 font-semibold text-white">
                {unreadBadgeText(unread)}
              </span>
            )}
          </button>
        );
      })}
    </nav>
  );
}

function EnvironmentBadge() {
  const environment = useQuery({ ...queries.currentEnvironment() });
  logQueryFailure(environment.isError, environment.error, "load current environment");
  const busy = useKsefBusy();
  const failed = environment.isError || (environment.data !== undefined && !isEnvironment(environment.data));
  // Production is assumed while the answer is on its way.
  const env = isEnvironment(environment.data) ? environment.data : "production";
  const label = failed ? "Błąd" : ENVIRONMENTS[env].label;
  const address = portalAddress(env);

  const openPortal = async () => {
    if (failed) {
      notify.error("Środowisko KSeF jest nieznane — nie można otworzyć portalu.");
      return;
    }
    try {
      await openInBrowser(address);
    } catch (error) {
      notify.error(`Nie udało się otworzyć portalu KSeF: ${formatError(error)}`);
    }
  };

  return (
    <div data-slot="environment-badge" className="space-y-1 rounded-md bg-zinc-100 px-3 py-2 text-xs dark:bg-zinc-900">
      <div className="flex items-center gap-2">
        <span className={twJoin("size-2 rounded-full", failed ? "bg-red-500" : ENVIRONMENTS[env].dot)} aria-hidden />
        <span data-slot="environment-label" className="font-medium">
          {label}
        </span>
        {!failed && env !== "production" && (
          <LaterHint text="Dane w tym środowisku są publicznie dostępne">
            <TriangleAlert className="size-3.5 text-amber-500" aria-label="Dane w tym środowisku są publicznie dostępne" />
          </LaterHint>
        )}
        <span className="flex-1" />
        {busy && <Loader2 className="size-3.5 animate-spin" aria-label="Synchronizacja w toku…" />}
      </div>
      <button
        type="button"
        title={`Otwórz portal ${label} KSeF`}
        onClick={() => void openPortal()}
        className="block max-w-full truncate text-muted-foreground hover:underline"
      >
        {shownAddress(address)}
      </button>
    </div>
  );
}

// The notification centre's bell, nothing while the centre is empty; opening it marks the
// alerts read.
function NotificationMenu() {
  const items = useNotifications((state) => state.items);
  const markAllRead = useNotifications((state) => state.markAllRead);
  const unread = unreadAlerts(items);
  return (
    <LaterMenu
      face={(press) =>
        items.length > 0 && (
          <BellButton
            unread={unread}
            onClick={() => {
              if (unread > 0) markAllRead();
              press();
            }}
          />
        )
      }
      menu={(popups, initiallyOpen) => <popups.NotificationCentre initiallyOpen={initiallyOpen} />}
    />
  );
}

export function Sidebar() {
  const page = useShell((state) => state.page);
  return (
    <aside className="flex w-60 shrink-0 flex-col gap-3 border-r border-zinc-200 bg-zinc-50 p-3 dark:border-zinc-800 dark:bg-zinc-950">
      <LaterMenu
        face={(press) => <CompanyButton onClick={press} />}
        menu={(popups, initiallyOpen) => <popups.CompanySwitcher initiallyOpen={initiallyOpen} />}
      />
      <PageList />
      <div className="flex-1" />
      <div className="flex items-center gap-1">
        <LaterHint text="Ustawienia">
          <button
            type="button"
            aria-label="Ustawienia"
            aria-current={page === "settings" ? "page" : undefined}
            onClick={() => navigateToSettings()}
            className={twJoin("inline-flex size-9 items-center justify-center rounded-md hover:bg-accent", page === "settings" && "bg-zinc-200 dark:bg-zinc-800")}
          >
            <Settings className="size-5" aria-hidden />
          </button>
        </LaterHint>
        <NotificationMenu />
        <LaterMenu
          face={(press) => <ContactButton onClick={press} />}
          menu={(popups, initiallyOpen) => <popups.ContactMenu initiallyOpen={initiallyOpen} />}
        />
      </div>
      <UpdateBanner />
      <EnvironmentBadge />
    </aside>
  );
}
