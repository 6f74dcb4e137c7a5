// The reply shapes of types.ts against the C++ functions that write them: the same keys in the
// same order, nullable exactly where the core may write null, optional where it may leave the
// key out. Both sides are read as source text, so a key added on one side fails here.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const repo = fileURLToPath(new URL('../..', import.meta.url));

interface Field {
  name: string;
  nullable: boolean;
  optional: boolean;
}

/** interface name → [writer function, the Json variable it fills, which declaration of it]. */
const WRITERS: Record<string, [string, string, number?]> = {
  UserErrorJson: ['user_error_to_json', 'out'],
  SnapshotEnvelope: ['snapshot_envelope', 'out'],
  ScanProgress: ['scan_progress_to_json', 'out'],
  SystemHealth: ['serialize_system_health', 'out'],
  ProcessRow: ['process_row_to_json', 'o'],
  FullScan: ['process_scan_to_json', 'o'],
  ProcessListEntry: ['process_list_entry_to_json', 'o'],
  RunningAppChild: ['running_app_child_to_json', 'out'],
  RunningApp: ['running_app_to_json', 'out'],
  InstalledApp: ['installed_app_to_json', 'out'],
  ResidueItem: ['residue_item_to_json', 'out'],
  AppResidue: ['app_residue_to_json', 'inner'],
  ResidueBatchEntry: ['app_residue_to_json', 'out'],
  CacheItem: ['cache_item_view_to_json', 'out'],
  CacheScan: ['cache_snapshot_reply_to_json', 'value'],
  DockerImage: ['docker_inventory_to_json', 'o', 0],
  DockerContainer: ['docker_inventory_to_json', 'o', 1],
  DockerVolume: ['docker_inventory_to_json', 'o', 2],
  DockerBuilderUsage: ['docker_inventory_to_json', 'builder'],
  DockerInventory: ['docker_inventory_to_json', 'out'],
  FolderAccessStatus: ['folder_access_status_to_json', 'out'],
  FdaStatus: ['fda_status_to_json', 'out'],
  PrepareReply: ['prepare_reply_to_json', 'out'],
  CacheItemReport: ['cache_result_json', 'item'],
  CacheCleanSummary: ['cache_result_json', 'out'],
  TerminationDetail: ['termination_report_json', 'detail'],
  TerminationReport: ['termination_report_json', 'out'],
  QuitResult: ['quit_results_json', 'item'],
  TrashPathResult: ['uninstall_results_json', 'detail'],
  UninstallResult: ['uninstall_results_json', 'item'],
  DockerResult: ['docker_result_json', 'out'],
  HistoryEntry: ['history_entry_to_json', 'out'],
  WhitelistEntry: ['whitelist_entry_to_json', 'out'],
  UpdateInfo: ['update_info_json', 'json'],
};

// Shapes the page builds for itself.
const PAGE_ONLY = new Set(['ProtectedRow']);

function cppSources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return cppSources(path);
    return entry.name.endsWith('.cpp') && !entry.name.endsWith('_test.cpp') ? [path] : [];
  });
}

const CPP = cppSources(join(repo, 'src')).map((path) => readFileSync(path, 'utf8'));

/** The body of `Json name(...) { ... }`, braces matched. */
function functionBody(name: string): string {
  const head = new RegExp(`^Json ${name}\\(`, 'm');
  for (const text of CPP) {
    const at = text.search(head);
    if (at < 0) continue;
    const open = text.indexOf('{', at);
    let depth = 0;
    for (let i = open; i < text.length; i++) {
      if (text[i] === '{') depth++;
      else if (text[i] === '}' && --depth === 0) return text.slice(open, i + 1);
    }
  }
  throw new Error(`no C++ function "Json ${name}(" under src/: update WRITERS`);
}

// What a writer does to a Json variable: declares it, sets a key (or appends it), or calls a
// helper that sets one.
const STEP =
  /\bJson\s+(\w+)\s*[={]|(\bif\s*\(.*?\)\s*)?\b(\w+)\["(\w+)"\]\s*=\s*([^;]*);|\b(write_process_ports|write_parent_pid)\((\w+),|\bjson_append_new\((\w+),\s*"(\w+)",\s*([^;]*)\);/g;
const HELPER_KEYS: Record<string, Field> = {
  write_process_ports: { name: 'ports', nullable: false, optional: false },
  write_parent_pid: { name: 'parent_pid', nullable: true, optional: false },
};
const WRITES_NULL = /\bjson_f(32|64)\(|\boptional_\w+\(|\bparent_pid_json\(|nullptr/;

/** The keys each declaration of each variable receives, in order. */
function cppObjects(name: string): Map<string, Field[][]> {
  const objects = new Map<string, Field[][]>();
  const current = (variable: string) => {
    if (!objects.has(variable)) objects.set(variable, [[]]);
    const list = objects.get(variable)!;
    return list[list.length - 1];
  };
  for (const m of functionBody(name).matchAll(STEP)) {
    if (m[1] !== undefined) {
      const list = objects.get(m[1]);
      if (list) list.push([]);
      else objects.set(m[1], [[]]);
    } else if (m[3] !== undefined) {
      current(m[3]).push({ name: m[4], nullable: WRITES_NULL.test(m[5]), optional: m[2] !== undefined });
    } else if (m[8] !== undefined) {
      current(m[8]).push({ name: m[9], nullable: WRITES_NULL.test(m[10]), optional: false });
    } else {
      current(m[7]).push(HELPER_KEYS[m[6]]);
    }
  }
  return objects;
}

function tsInterfaces(file: string): Map<string, Field[]> {
  const text = readFileSync(join(repo, 'ui', 'src', file), 'utf8');
  const out = new Map<string, Field[]>();
  for (const m of text.matchAll(/^export interface (\w+)(?:<[^>]*>)? \{\n([\s\S]*?)^\}/gm)) {
    const fields: Field[] = [];
    for (const line of m[2].split('\n')) {
      const field = /^\s+(\w+)(\?)?: (.+);$/.exec(line);
      if (field) fields.push({ name: field[1], optional: field[2] === '?', nullable: /\|\s*null\b/.test(field[3]) });
    }
    out.set(m[1], fields);
  }
  return out;
}

const INTERFACES = new Map([...tsInterfaces('types.ts'), ...tsInterfaces('bridge.ts')]);

describe('reply shapes', () => {
  it('every shape in types.ts mirrors a C++ writer or is the page’s own', () => {
    const unmapped = [...tsInterfaces('types.ts').keys()].filter((name) => !(name in WRITERS) && !PAGE_ONLY.has(name));
    expect(unmapped).toEqual([]);
  });

  it.each(Object.entries(WRITERS))('%s has the keys of %j', (name, [writer, variable, occurrence]) => {
    const declared = cppObjects(writer).get(variable);
    expect(declared, `${writer} fills no Json variable "${variable}"`).toBeDefined();
    const written = declared!.filter((fields) => fields.length > 0)[occurrence ?? 0];
    expect(INTERFACES.get(name)).toEqual(written);
  });
});
