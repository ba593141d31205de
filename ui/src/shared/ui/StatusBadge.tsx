import {
  CheckCircle2,
  CircleDashed,
  CircleHelp,
  Clock,
  ExternalLink,
  FileEdit,
  Loader2,
  RefreshCw,
  Send,
  XCircle,
  type LucideIcon,
} from "lucide-react";
import { ksefStatusInfo, type KsefStatus, type Tone } from "../vocabulary";
import { cn } from "./cn";
import { Tooltip } from "./tooltip";

const TONES: Record<Tone, string> = {
  neutral: "bg-secondary text-secondary-foreground",
  orange: "bg-orange-100 text-orange-700 dark:bg-orange-950 dark:text-orange-400",
  violet: "bg-violet-100 text-violet-700 dark:bg-violet-950 dark:text-violet-400",
  blue: "bg-blue-100 text-blue-700 dark:bg-blue-950 dark:text-blue-400",
  amber: "bg-amber-100 text-amber-700 dark:bg-amber-950 dark:text-amber-400",
  green: "bg-emerald-100 text-emerald-700 dark:bg-emerald-950 dark:text-emerald-400",
  red: "bg-red-100 text-red-700 dark:bg-red-950 dark:text-red-400",
  grey: "bg-zinc-100 text-zinc-600 dark:bg-zinc-800 dark:text-zinc-400",
};

const ICONS: Record<KsefStatus, LucideIcon> = {
  draft: FileEdit,
  ready_to_send: Send,
  local: ExternalLink,
  sending: Loader2,
  pending: Clock,
  accepted: CheckCircle2,
  rejected: XCircle,
  synced: RefreshCw,
};

export function StatusBadge({
  status,
  variant = "compact",
  deferredHint = false,
}: {
  status: string;
  variant?: "compact" | "full";
  // The tooltip is set up on the first pointer or focus (see Tooltip's `deferred`).
  deferredHint?: boolean;
}) {
  const info = ksefStatusInfo(status);
  const Icon = info.known ? ICONS[status as KsefStatus] : status === "" ? CircleDashed : CircleHelp;
  return (
    <Tooltip
      deferred={deferredHint}
      text={
        <>
          <strong>{info.label}</strong>
          <br />
          {info.description}
        </>
      }
    >
      <span
        tabIndex={0}
        data-status={status}
        aria-label={info.label}
        className={cn("inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium", TONES[info.tone])}
      >
        <Icon className={cn("size-3.5", status === "sending" && "animate-spin")} aria-hidden />
        {variant === "full" && <span>{info.label}</span>}
      </span>
    </Tooltip>
  );
}
