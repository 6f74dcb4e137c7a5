import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export type BuildFlavor = 'developer_id' | 'mas';

export type BuildFeature =
  | 'processMonitor'
  | 'terminateProcess'
  | 'appGrouping'
  | 'cacheClean'
  | 'appSizeAnalysis'
  | 'appUninstall'
  | 'autoStart'
  | 'inAppUpdate'
  | 'dockerCleanup'
  | 'folderGrant';

export const FLAVOR_FEATURES: Readonly<Record<BuildFlavor, readonly BuildFeature[]>> = {
  developer_id: [
    'processMonitor',
    'terminateProcess',
    'appGrouping',
    'cacheClean',
    'appSizeAnalysis',
    'appUninstall',
    'autoStart',
    'inAppUpdate',
    'dockerCleanup',
  ],
  mas: ['processMonitor', 'cacheClean', 'appSizeAnalysis', 'folderGrant'],
};

export const DEFAULT_FLAVOR: BuildFlavor = 'developer_id';

/** The reply of get_build_flavor; anything unexpected keeps the full build. */
export function parseFlavor(reply: unknown): BuildFlavor {
  return reply === 'mas' || reply === 'developer_id' ? reply : DEFAULT_FLAVOR;
}

export function hasFeature(flavor: BuildFlavor, feature: BuildFeature): boolean {
  return FLAVOR_FEATURES[flavor].includes(feature);
}

/** Whether the process lists offer selection boxes and actions. */
export function mayTerminate(flavor: BuildFlavor): boolean {
  return flavor !== 'mas';
}

export type UiPage = 'scan' | 'process' | 'applications' | 'cache' | 'uninstaller' | 'history' | 'settings';

export type PageIcon = 'activity' | 'cpu' | 'package' | 'drive' | 'trash' | 'history' | 'settings';

export interface PageEntry {
  id: UiPage;
  icon: PageIcon;
  feature: BuildFeature | null;
}

export const PAGES: readonly PageEntry[] = [
  { id: 'scan', icon: 'activity', feature: null },
  { id: 'process', icon: 'cpu', feature: 'processMonitor' },
  { id: 'applications', icon: 'package', feature: 'appGrouping' },
  { id: 'cache', icon: 'drive', feature: 'cacheClean' },
  { id: 'uninstaller', icon: 'trash', feature: 'appSizeAnalysis' },
  { id: 'history', icon: 'history', feature: null },
  { id: 'settings', icon: 'settings', feature: null },
];

/** The sidebar's entries for a flavour, in sidebar order. */
export function sidebarPages(flavor: BuildFlavor): PageEntry[] {
  return PAGES.filter((page) => page.feature === null || hasFeature(flavor, page.feature));
}

export const FlavorContext = createContext<BuildFlavor>(DEFAULT_FLAVOR);

export function useFlavor(): BuildFlavor {
  return useContext(FlavorContext);
}
