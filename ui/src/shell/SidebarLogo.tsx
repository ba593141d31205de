import { useQuery } from "@tanstack/react-query";
import { queries } from "../shared/queries";

// The program's own mark, drawn while a company has no sidebar logo.
function DefaultLogo({ height }: { height: number }) {
  return (
    <svg viewBox="0 0 32 32" height={height} width={height} aria-hidden className="shrink-0">
      <rect width="32" height="32" rx="7" className="fill-zinc-900 dark:fill-zinc-100" />
      <path d="M11 8h11v3.5h-7v3.5h6v3.5h-6V24h-4z" className="fill-white dark:fill-zinc-900" />
    </svg>
  );
}

// A company's sidebar logo at the given height; its width follows, at most three heights.
export function SidebarLogo({ companyId, height = 32 }: { companyId: number | undefined; height?: number }) {
  const logo = useQuery({ ...queries.sidebarLogo(companyId) });
  if (!logo.data) return <DefaultLogo height={height} />;
  return (
    <img
      src={logo.data}
      alt=""
      style={{ height, maxWidth: height * 3 }}
      className="w-auto shrink-0 object-contain"
    />
  );
}
