export { DetailBlockerBanner, NumberClashNotice, SendQueueBlockerBanner, useSendQueueBlocker } from "./Banners";
