// A sandboxed machine for `fakton-cli mcp`: its own home, XDG folders, temporary folder and
// PATH, every outside service pointed at a closed loopback port, and a database made by
// mcp_test_seed.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, chmodSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const CLI = process.env.FAKTON_CLI;
export const SEED = process.env.FAKTON_TEST_SEED;
if (!CLI || !SEED) throw new Error('FAKTON_CLI and FAKTON_TEST_SEED must name the programs');

const CLOSED = 'http://127.0.0.1:9';
export const DOCS_BASE = 'http://127.0.0.1:9/docs';

export const COMPANY_SQL = (env) =>
  "INSERT INTO company_config (company_name, nip, is_active, ksef_environment, street, building_number, " +
  `postal_code, city, country_code) VALUES ('Firma', '5260250274', 1, '${env}', 'Długa', '1', '00-001', ` +
  "'Warszawa', 'PL')";
export const INVOICE_SQL =
  'INSERT INTO invoices (company_id, invoice_number, issue_date, sale_date, direction, ksef_status, ' +
  'contractor_name, contractor_tax_id_type, contractor_country_code, currency_code, net_total, vat_total, ' +
  "gross_total) VALUES ((SELECT max(id) FROM company_config), 'FV/1', '2026-03-10', '2026-03-10', 'issued', " +
  "'draft', 'ACME', 'NIP', 'PL', 'PLN', 100, 23, 123)";

export class Machine {
  constructor() {
    this.home = mkdtempSync(join(tmpdir(), 'fakton-mcp-'));
    this.dataDir = join(this.home, 'data', 'pl.quell.fakton');
    this.bin = join(this.home, 'bin');
    for (const dir of [this.dataDir, this.bin, join(this.home, 'tmp'), join(this.home, 'config'), join(this.home, 'cache')])
      mkdirSync(dir, { recursive: true });
  }

  // Runs the statements on the environment's database; the row ids they inserted.
  seed(env, ...sql) {
    return JSON.parse(execFileSync(SEED, [this.dataDir, env, ...sql], { encoding: 'utf8' }));
  }

  env(extra = {}) {
    const ksef = {};
    for (const e of ['TEST', 'DEMO', 'PRODUCTION']) ksef[`FAKTON_KSEF_API_HOST_${e}`] = CLOSED;
    return {
      HOME: this.home,
      XDG_DATA_HOME: join(this.home, 'data'),
      XDG_CONFIG_HOME: join(this.home, 'config'),
      XDG_CACHE_HOME: join(this.home, 'cache'),
      TMPDIR: join(this.home, 'tmp'),
      PATH: `${this.bin}:${process.env.PATH}`,
      FAKTON_NBP_BASE_URL: CLOSED,
      FAKTON_COMPANY_LOOKUP_URL: CLOSED,
      FAKTON_WHITELIST_BASE_URL: CLOSED,
      FAKTON_WHITELIST_FALLBACK_BASE_URL: CLOSED,
      FAKTON_DOCS_BASE_URL: DOCS_BASE,
      ...ksef,
      ...extra,
    };
  }

  // A stand-in program on this machine's PATH that appends its arguments to `marker`.
  fakeProgram(name, marker) {
    const path = join(this.bin, name);
    writeFileSync(path, `#!/bin/sh\necho "$@" >> '${marker}'\n`);
    chmodSync(path, 0o755);
  }

  // daemon.json naming a live process (ours) that serves on `port` with `token`.
  registerDaemon(port, token) {
    const info = { pid: process.pid, version: '0.19.1', started_at: new Date().toISOString(), port, token };
    writeFileSync(join(this.dataDir, 'daemon.json'), JSON.stringify(info), { mode: 0o600 });
  }

  remove() {
    rmSync(this.home, { recursive: true, force: true });
  }
}

// `fakton-cli --env ENV mcp` on the machine, with an SDK client connected; `extra` adds to its
// environment (FAKTON_LOG, say), `cwd` is the server's working directory (default: the test's own).
export async function connect(machine, env, extra = {}, { cwd } = {}) {
  const transport = new StdioClientTransport({ command: CLI, args: ['--env', env, 'mcp'], env: machine.env(extra), stderr: 'pipe', cwd });
  let stderr = '';
  transport.stderr.on('data', (chunk) => (stderr += chunk));
  const client = new Client({ name: 'fakton-tests', version: '1.0.0' });
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  // Standard error is a pipe of its own: a line written before a reply may be read after it.
  const stderrHas = async (pattern, waitMs = 10000) => {
    for (const end = Date.now() + waitMs; !pattern.test(stderr) && Date.now() < end; ) await new Promise((r) => setTimeout(r, 25));
    return stderr;
  };
  return { client, transport, errors, stderr: () => stderr, stderrHas };
}

// Children of `pid` that ended and were never waited for.
export function zombiesOf(pid) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) === pid && fields[0] === 'Z') found.push(Number(entry));
  }
  return found;
}
