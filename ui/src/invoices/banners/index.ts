// The invoice screens' notices; the shell's own blocker banner is re-exported for the editor.
export { DetailBlockerBanner, NumberClashNotice, useSendQueueBlocker } from "./Banners";
export { SendQueueBlockerBanner } from "../../shell/SendQueueBlockerBanner";
