// The KSeF visualisation with its PDF maker and fonts is two thirds of the page's script; it is
// read the first time a PDF is made from a KSeF document, not at the window's start.
export const loadVisualiser = () => import("./generateInvoice");
