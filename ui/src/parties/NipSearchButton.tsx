// The icon button beside a NIP field that looks the company up.

import { Loader2, Search } from "lucide-react";

export function NipSearchButton({ pending, onClick }: { pending: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      title="Szukaj firmy po NIP"
      aria-label="Szukaj firmy po NIP"
      disabled={pending}
      onClick={onClick}
      className="inline-flex h-9 w-9 shrink-0 items-center justify-center rounded-md border border-input hover:bg-accent disabled:opacity-50"
    >
      {pending ? <Loader2 className="size-4 animate-spin" /> : <Search className="size-4" />}
    </button>
  );
}
