#pragma once

// The blocks of command rows kept in files of their own; `command_rows` appends each block
// to the table once. A block is written with the pieces of app_shell/row_kit.hpp.

#include <vector>

#include "app_shell/router.hpp"

namespace fakton::app_shell {

// KSeF: UPOs, syncing, the token and certificates, sending, each company's background work,
// rate limits, outages and the send queue's blocker.
void add_ksef_rows(std::vector<CommandRow>& table);
void add_config_rows(std::vector<CommandRow>& table);
// Company profiles, their settings and logos, master data, preferences and the log tail.
void add_master_data_rows(std::vector<CommandRow>& table);
// export_data, with the window's event sink for its progress.
void add_backup_rows(std::vector<CommandRow>& table);
// import_data, with the window's event sink for its progress.
void add_restore_rows(std::vector<CommandRow>& table);
// check_for_updates, install_update, restart_for_update and the command-line alias rows.
void add_update_rows(std::vector<CommandRow>& rows);
// ZIP export, payment QR, payment files and whitelist checks (11 rows).
void add_export_rows(std::vector<CommandRow>& table);
void add_invoice_rows(std::vector<CommandRow>& table);
void add_proforma_recurring_template_rows(std::vector<CommandRow>& table);
void add_integration_rows(std::vector<CommandRow>& table);
void add_smtp_rows(std::vector<CommandRow>& table);
void add_environment_rows(std::vector<CommandRow>& table);
void add_profile_routing_rows(std::vector<CommandRow>& table);
// daemon_start, daemon_stop, set_daemon_disabled and daemon_status.
void add_daemon_rows(std::vector<CommandRow>& table);

}  // namespace fakton::app_shell
