import { Bell } from "lucide-react";
import type { ComponentProps } from "react";

export function bellLabel(unread: number): string {
  return unread > 0 ? `Notyfikacje (${unread} nieprzeczytanych)` : "Notyfikacje";
}

// The notification centre's bell with its count of unread alerts; the panel's trigger gives it
// its props (state, handlers, ref) once the panel is there.
export function BellButton({ unread, ...props }: { unread: number } & ComponentProps<"button">) {
  return (
    <button
      type="button"
      aria-label={bellLabel(unread)}
      className="relative inline-flex size-9 items-center justify-center rounded-md hover:bg-accent"
      {...props}
    >
      <Bell className="size-5" aria-hidden />
      {unread > 0 && (
        <span className="absolute -top-0.5 -right-0.5 min-w-4 rounded-full bg-red-600 px-1 text-[10px] leading-4 font-semibold text-white">
          {unread > 99 ? "99+" : unread}
        </span>
      )}
    </button>
  );
}
