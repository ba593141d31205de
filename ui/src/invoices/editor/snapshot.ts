// The server data the editor was built from, and what a fresh arrival of it does: nothing,
// a silent re-initialisation, or the banner that asks.

export type Snapshot = Record<string, unknown>;

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export type SnapshotVerdict = "same" | "adopt" | "banner" | "kept";

export function snapshotVerdict(options: {
  snapshot: Snapshot;
  fresh: Snapshot;
  dirty: boolean;
  keptFor: Snapshot | null;
  sameFormValues: boolean;
}): SnapshotVerdict {
  const { snapshot, fresh, dirty, keptFor, sameFormValues } = options;
  if (same(snapshot, fresh)) return "same";
  // A value arriving for the first time is no difference.
  const differs = Object.keys(fresh).some((key) => snapshot[key] !== undefined && !same(snapshot[key], fresh[key]));
  if (!dirty || !differs || sameFormValues) return "adopt";
  if (keptFor !== null && same(keptFor, fresh)) return "kept";
  return "banner";
}
