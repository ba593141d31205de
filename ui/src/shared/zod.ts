// zod without its compiled fast path: that path builds functions from text, which the page's
// policy refuses. Every schema takes `z` from here.
import { z } from "zod";

z.config({ jitless: true });

export { z };
