// The registry's fixed order: the one place that names every group of entries.

#include "cli/registry/registry.hpp"

#include "cli/registry/attachments.hpp"
#include "cli/registry/contractors.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "cli/registry/invoice_create.hpp"
#include "cli/registry/invoices_read.hpp"
#include "cli/registry/invoices_write.hpp"
#include "cli/registry/products.hpp"
#include "cli/registry/proformas.hpp"
#include "cli/registry/recurring.hpp"
#include "cli/registry/reports.hpp"

namespace fakton::cli::registry {

// Joins the groups one after another and keeps each group's own order: attachments gives three
// entries, so the first contractor entry lands at index 3. Only pointers are copied, so the
// entries stay owned by their groups and must outlive the result. Nothing is sorted or checked for
// duplicates, and a new group appears only once it has its own loop here.
std::vector<const Entry*> all() {
    std::vector<const Entry*> out;
    for (const Entry* e : attachments::entries()) out.push_back(e);
    for (const Entry* e : contractors::entries()) out.push_back(e);
    for (const Entry* e : daemon_ops::entries()) out.push_back(e);
    for (const Entry* e : invoice_create::entries()) out.push_back(e);
    for (const Entry* e : invoices_read::entries()) out.push_back(e);
    for (const Entry* e : invoices_write::entries()) out.push_back(e);
    for (const Entry* e : products::entries()) out.push_back(e);
    for (const Entry* e : proformas::entries()) out.push_back(e);
    for (const Entry* e : recurring::entries()) out.push_back(e);
    for (const Entry* e : reports::entries()) out.push_back(e);
    return out;
}

}  // namespace fakton::cli::registry
