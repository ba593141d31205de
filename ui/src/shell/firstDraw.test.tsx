import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderToString } from "react-dom/server";
import { twMerge } from "tailwind-merge";
import { describe, expect, it, vi } from "vitest";
import { ACCENT_COLORS } from "../shared/queryClient";
import { Button, BUTTON_VARIANTS } from "../shared/ui/button";
import { queryKeys } from "../shared/queryKeys";
import { Shell } from "./Shell";
import { shellStore } from "./shellStore";

// The merger's table is built from the library's default configuration on its first call.
const configReads = vi.hoisted(() => ({ count: 0 }));
vi.mock("tailwind-merge", async (original) => {
  const library = await original<typeof import("tailwind-merge")>();
  return {
    ...library,
    getDefaultConfig: () => {
      configReads.count += 1;
      return library.getDefaultConfig();
    },
  };
});

// The headless components the menus, hints and dialogs are made of come with the shell's
// popups, after the first draw: reading them for it fails the whole file.
vi.mock("radix-ui", () => {
  throw new Error("the first draw read the headless components");
});

// Drawn as the page's first draw is: from the stores' first state (here with `page` current).
function firstDraw(company: Record<string, unknown> | null, page: string): string {
  const client = new QueryClient();
  client.setQueryData(queryKeys.activeCompany, company);
  const initial = shellStore.getInitialState();
  const startPage = initial.page;
  Object.assign(initial, { page });
  try {
    return renderToString(
      <QueryClientProvider client={client}>
        <Shell />
      </QueryClientProvider>,
    );
  } finally {
    Object.assign(initial, { page: startPage });
  }
}

const classLists = (html: string) => [...html.matchAll(/class="([^"]*)"/g)].map((match) => match[1]);

describe("the shell's first draw", () => {
  const cases = [
    ...ACCENT_COLORS.map((accent) => ({
      name: `company in ${accent}, dashboard`,
      company: { id: 1, company_name: "Firma", nip: "5260250274", accent_color: accent },
      page: "dashboard",
    })),
    { name: "company, invoices current", company: { id: 1, company_name: "Firma", nip: "5260250274", accent_color: "teal" }, page: "invoices" },
    { name: "company, settings current", company: { id: 1, company_name: "Firma", nip: "5260250274", accent_color: "teal" }, page: "settings" },
    { name: "no company", company: null, page: "dashboard" },
  ];

  it.each(cases)("holds no class list the merger would change ($name)", ({ company, page }) => {
    const lists = classLists(firstDraw(company, page));
    expect(lists.length).toBeGreaterThan(20);
    for (const list of lists) expect(twMerge(list), list).toBe(list);
  });

  it("marks the current page among the sidebar's pages", () => {
    const html = firstDraw({ id: 1, company_name: "Firma", nip: "5260250274", accent_color: "teal" }, "invoices");
    const button = (page: string) => html.match(new RegExp(`<button[^>]*data-page="${page}"[^>]*>`))![0];
    const classes = (tag: string) => tag.match(/class="([^"]*)"/)![1].split(" ");
    expect(button("invoices")).toContain('aria-current="page"');
    expect(classes(button("invoices"))).toEqual(expect.arrayContaining(["bg-zinc-200", "font-medium", "text-zinc-950", "dark:text-zinc-50"]));
    expect(classes(button("invoices"))).not.toContain("text-zinc-700");
    expect(classes(button("products"))).toEqual(expect.arrayContaining(["text-zinc-700", "dark:text-zinc-300"]));
    expect(classes(button("products"))).not.toContain("bg-zinc-200");
  });

  it("draws the sidebar's menu buttons before their menus", () => {
    const html = firstDraw({ id: 1, company_name: "Firma", nip: "5260250274", accent_color: "teal" }, "dashboard");
    expect(html).toMatch(/<button[^>]*data-slot="company-switcher"[^>]*>/);
    expect(html).toMatch(/NIP: (<!-- -->)?5260250274/);
    expect(html).toMatch(/<button[^>]*aria-label="Kontakt"[^>]*>/);
    expect(html).not.toContain("aria-haspopup");
  });

  it.each(BUTTON_VARIANTS)("draws a %s button whose classes the merger would keep", (variant) => {
    const list = classLists(renderToString(<Button variant={variant}>OK</Button>))[0];
    expect(twMerge(list)).toBe(list);
  });

  // Counted over every draw of this file, the ones above included.
  it("does without the class merger", () => {
    for (const { company, page } of cases) firstDraw(company, page);
    expect(configReads.count).toBe(0);
  });
});
