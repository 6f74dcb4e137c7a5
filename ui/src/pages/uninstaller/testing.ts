// Rows for the Uninstaller's tests; the browser tests read the same samples.
import type { InstalledApp, ResidueItem } from '../../types';
import samples from './samples.json';

/** Where the sample applications lie. */
export const APPS_DIR = '/home/u/Applications';

/** A listed application named `name`, its path, identifier and key taken from the name. */
export function installedApp(name: string, over: Partial<InstalledApp> = {}): InstalledApp {
  return {
    ...(samples.app as InstalledApp),
    bundle_path: `${APPS_DIR}/${name}.app`,
    name,
    bundle_id: `com.example.${name.toLowerCase().replace(/[^a-z]/g, '')}`,
    selection_key: `key-${name}`,
    ...over,
  };
}

/** A leftover item at `path`, selected as the scan offers it. */
export function residueItem(path: string, category: string, size: number, over: Partial<ResidueItem> = {}): ResidueItem {
  return { ...samples.item, path, category, size_bytes: size, selection_key: `r-${path}`, ...over };
}
