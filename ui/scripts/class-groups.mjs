// Writes the class groups the page's stylesheet uses into src/shared/ui/classGroups.ts, which
// the class merger is limited to. Run after adding classes of a kind the page had not used:
//   node scripts/class-groups.mjs

import { writeFileSync } from "node:fs";
import { classGroupsOf, stylesheetClasses } from "./stylesheetClasses.mjs";

const groups = classGroupsOf(await stylesheetClasses());
const target = new URL("../src/shared/ui/classGroups.ts", import.meta.url);
writeFileSync(
  target,
  "// The Tailwind class groups the page's stylesheet uses (written by scripts/class-groups.mjs).\n" +
    "export const USED_CLASS_GROUPS: readonly string[] = [\n" +
    groups.map((group) => `  "${group}",\n`).join("") +
    "];\n",
);
console.log(`${groups.length} class groups`);
