// A component in a part of the page's script of its own, read on first use or ahead of it.

import { lazy, Suspense, useState, type ComponentType } from "react";
import { useWorkSign } from "../shared/workSign";

export type OnDemand<P extends object> = { Page: ComponentType<P>; load: () => Promise<void> };

export function onDemand<P extends object>(read: () => Promise<ComponentType<P>>): OnDemand<P> {
  let loaded: ComponentType<P> | undefined;
  let reading: Promise<{ default: ComponentType<P> }> | undefined;
  const load = () =>
    (reading ??= read().then(
      (component) => {
        loaded = component;
        return { default: component };
      },
      (error: unknown) => {
        reading = undefined;
        throw error;
      },
    ));
  const Pending = lazy(load);
  // Each showing keeps the kind it started with: one opened before its part was read stays the
  // waiting kind once it arrives, so it is never drawn anew (and its state lost) mid-way.
  function Page(props: P) {
    const [Shown] = useState<ComponentType<P>>(() => loaded ?? Pending);
    return Shown === Pending ? (
      <Suspense fallback={<Reading />}>
        <Pending {...props} />
      </Suspense>
    ) : (
      <Shown {...props} />
    );
  }
  return { Page, load: () => load().then(() => undefined) };
}

// While a page's part is read: nothing drawn, but work under way.
function Reading() {
  useWorkSign(true);
  return null;
}
