import { Slot, Tooltip as TooltipPrimitive } from "radix-ui";
import { useCallback, useRef, useState, type ComponentProps, type ReactNode } from "react";
import { cn } from "./cn";

// A tooltip's root with a provider of its own (opening after 300 ms), so that none need be above
// the page: the page's first screen is drawn without the tooltips' code.
export function TooltipRoot({ children, ...props }: ComponentProps<typeof TooltipPrimitive.Root>) {
  return (
    <TooltipPrimitive.Provider delayDuration={300}>
      <TooltipPrimitive.Root {...props}>{children}</TooltipPrimitive.Root>
    </TooltipPrimitive.Provider>
  );
}

// Merged only with a caller's classes: a tooltip drawn with none needs no class merger.
const CONTENT_CLASSES = "z-50 max-w-xs rounded-md bg-primary px-3 py-1.5 text-xs text-primary-foreground";

type TooltipProps = {
  text: ReactNode;
  children: ReactNode;
  // Set the tooltip up only when the pointer or the focus first reaches the element: for
  // elements drawn many times over (a long list's rows), where most are never pointed at. The
  // element is drawn anew then, so it must hold nothing focusable but itself.
  deferred?: boolean;
} & Omit<ComponentProps<typeof TooltipPrimitive.Content>, "content">;

export function Tooltip({ text, children, className, deferred = false, ...props }: TooltipProps) {
  const [armed, setArmed] = useState(!deferred);
  // A focus that set it up moves to the element as drawn with the tooltip, which opens on it.
  const refocus = useRef(false);
  const focusAgain = useCallback((element: HTMLElement | null) => {
    if (element && refocus.current) {
      refocus.current = false;
      element.focus();
    }
  }, []);
  if (!armed)
    return (
      <Slot.Root
        onPointerEnter={() => setArmed(true)}
        onFocus={(event) => {
          refocus.current = event.target === event.currentTarget;
          setArmed(true);
        }}
      >
        {children}
      </Slot.Root>
    );
  return (
    <TooltipRoot>
      <TooltipPrimitive.Trigger asChild ref={deferred ? focusAgain : undefined}>
        {children}
      </TooltipPrimitive.Trigger>
      <TooltipPrimitive.Portal>
        <TooltipPrimitive.Content
          data-slot="tooltip-content"
          sideOffset={4}
          className={className ? cn(CONTENT_CLASSES, className) : CONTENT_CLASSES}
          {...props}
        >
          {text}
        </TooltipPrimitive.Content>
      </TooltipPrimitive.Portal>
    </TooltipRoot>
  );
}
