// The Tailwind classes the page's stylesheet holds: the same sources and scanner as the build,
// keeping the candidates that make a rule.

import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { __unstable__loadDesignSystem, compile } from "@tailwindcss/node";
import { Scanner } from "@tailwindcss/oxide";
import { getDefaultConfig } from "tailwind-merge";
import { createClassGroupLookup } from "tailwind-merge/unstable-do-not-import";

const uiRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

export async function stylesheetClasses() {
  const base = path.join(uiRoot, "src");
  const css = readFileSync(path.join(base, "index.css"), "utf8");
  const compiler = await compile(css, { base, onDependency() {} });
  const root =
    compiler.root === "none"
      ? []
      : compiler.root === null
        ? [{ base: uiRoot, pattern: "**/*", negated: false }]
        : [{ ...compiler.root, negated: false }];
  const candidates = new Scanner({ sources: root.concat(compiler.sources) }).scan();
  const design = await __unstable__loadDesignSystem(css, { base });
  const rules = design.candidatesToCss(candidates);
  return candidates.filter((_, i) => rules[i] !== null).sort();
}

// Every class group the full merger looks at on its way to each class's group: leaving out one
// met on the way could let a later group take the class.
export function classGroupsOf(classes) {
  const lookup = createClassGroupLookup(getDefaultConfig());
  const groups = new Set();
  for (const name of classes) for (const step of lookup(name)) groups.add(step.classGroupId);
  return [...groups].sort();
}
