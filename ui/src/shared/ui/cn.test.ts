import { beforeAll, describe, expect, it } from "vitest";
import { twMerge } from "tailwind-merge";
import { classGroupsOf, stylesheetClasses } from "../../../scripts/stylesheetClasses.mjs";
import { USED_CLASS_GROUPS } from "./classGroups";
import { cn } from "./cn";

describe("cn", () => {
  let classes: string[] = [];
  beforeAll(async () => {
    classes = await stylesheetClasses();
  }, 60_000);

  it("reads the page's classes from the stylesheet", () => {
    expect(classes).toEqual(expect.arrayContaining(["w-full", "hover:bg-accent", "px-3"]));
  });

  it("knows every class group the stylesheet uses (else: node scripts/class-groups.mjs)", () => {
    const known = new Set(USED_CLASS_GROUPS);
    expect(classGroupsOf(classes).filter((group) => !known.has(group))).toEqual([]);
  });

  it("merges every pair of the stylesheet's classes as the full merger does", () => {
    const differing: string[] = [];
    for (const first of classes)
      for (const second of classes) {
        if (first === second) continue;
        const expected = twMerge(first, second);
        if (cn(first, second) !== expected) differing.push(`${first} ${second} -> ${expected}`);
      }
    expect(differing).toEqual([]);
  }, 60_000);

  it.each([
    [["w-full", "w-40"], "w-40"],
    [["px-2 py-1", "p-4"], "p-4"],
    [["text-sm text-muted-foreground", "text-destructive"], "text-sm text-destructive"],
    [["hover:bg-accent", "hover:bg-muted", "bg-background"], "hover:bg-muted bg-background"],
    [["h-5", false, undefined, "h-auto"], "h-auto"],
  ] as const)("%j gives %s", (parts, merged) => {
    expect(cn(...parts)).toBe(merged);
  });
});
