import { Activity, Cpu, HardDrive, History, Package, Settings, Trash } from 'lucide-preact';
import type { ComponentType } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { appVersion } from './bridge';
import { getBuildFlavor, onTrayOptimize, onTrayScan } from './commands';
import { AppMark } from './components/AppMark';
import { dragHandler } from './drag';
import { DEFAULT_FLAVOR, FlavorContext, PAGES, parseFlavor, sidebarPages, type PageIcon, type UiPage } from './flavor';
import { useI18n } from './i18n';
import { ApplicationsPage } from './pages/applications/ApplicationsPage';
import { CachePage } from './pages/cache/CachePage';
import { HistoryPage } from './pages/history/HistoryPage';
import { ProcessPage } from './pages/process/ProcessPage';
import { ScanPage } from './pages/scan/ScanPage';
import { SettingsPage } from './pages/settings/SettingsPage';
import type { PageProps } from './pages/types';
import { UninstallerPage } from './pages/uninstaller/UninstallerPage';
import { holdSubscription } from './subscription';

const ICONS: Record<PageIcon, ComponentType<{ size?: number }>> = {
  activity: Activity,
  cpu: Cpu,
  package: Package,
  drive: HardDrive,
  trash: Trash,
  history: History,
  settings: Settings,
};

const PAGE_COMPONENTS: Record<UiPage, ComponentType<PageProps>> = {
  scan: ScanPage,
  process: ProcessPage,
  applications: ApplicationsPage,
  cache: CachePage,
  uninstaller: UninstallerPage,
  history: HistoryPage,
  settings: SettingsPage,
};

const dragFromRegion = dragHandler('open');
const dragFromGutter = dragHandler('self');
const dragFromContent = dragHandler('background');

export function App() {
  const { t } = useI18n();
  const [page, setPage] = useState<UiPage>('scan');
  const [flavor, setFlavor] = useState(DEFAULT_FLAVOR);
  const [version, setVersion] = useState<string | null>(null);
  // Set once the flavour is known and the frame's own subscription has settled; tests wait for it.
  const [ready, setReady] = useState(false);
  const content = useRef<HTMLElement>(null);
  // The shown page renders alone first; the others join right after the window's first frame,
  // so that building them does not hold that frame back. Their start-up work runs then.
  const [othersMounted, setOthersMounted] = useState(false);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setOthersMounted(true), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);

  useEffect(() => {
    let disposed = false;
    const releases: Array<() => void> = [];
    (async () => {
      // The flavour decides the sidebar; it is resolved before anything listens.
      let reply: unknown = null;
      try {
        reply = await getBuildFlavor();
      } catch {
        // Keep the full build.
      }
      if (disposed) return;
      setFlavor(parseFlavor(reply));
      // Both menu-bar actions run on Smart Scan, so both bring it forward.
      const scan = onTrayScan(() => setPage('scan'));
      const optimize = onTrayOptimize(() => setPage('scan'));
      releases.push(
        holdSubscription(scan, '托盘扫描', (err) => console.error('注册托盘扫描监听失败', err)),
        holdSubscription(optimize, '托盘优化', (err) => console.error('注册托盘优化监听失败', err)),
      );
      Promise.allSettled([scan, optimize]).then(() => !disposed && setReady(true));
    })();
    return () => {
      disposed = true;
      for (const release of releases) release();
    };
  }, []);

  // The pages share one scroller: a page is always shown from its top.
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [page]);

  useEffect(() => {
    appVersion()
      .then((v) => setVersion(v))
      .catch(() => undefined);
  }, []);

  return (
    <FlavorContext.Provider value={flavor}>
      <div class="app" data-frame-ready={ready ? '' : undefined}>
        <aside class="sidebar" onMouseDown={dragFromRegion}>
          <div class="brand">
            <AppMark />
            <span class="brand-name">{t('common.appName')}</span>
          </div>
          <nav class="nav">
            {sidebarPages(flavor).map((entry) => {
              const Icon = ICONS[entry.icon];
              return (
                <button
                  key={entry.id}
                  type="button"
                  class={entry.id === page ? 'nav-item active' : 'nav-item'}
                  data-page={entry.id}
                  aria-current={entry.id === page ? 'page' : undefined}
                  onClick={() => setPage(entry.id)}
                >
                  <Icon size={16} />
                  <span>{t(`nav.${entry.id}`)}</span>
                </button>
              );
            })}
          </nav>
          <div class="app-version">{version !== null ? `v${version}` : ''}</div>
        </aside>
        <div class="main">
          <header class="topbar" onMouseDown={dragFromRegion}>
            <h1 class="topbar-title">{t(`nav.${page}`)}</h1>
          </header>
          <div class="gutter" onMouseDown={dragFromGutter} />
          <main class="content" ref={content} onMouseDown={dragFromContent}>
            {PAGES.map(({ id }) => {
              const Page = PAGE_COMPONENTS[id];
              return (
                <section key={id} class="page-host" data-page-host={id} hidden={id !== page}>
                  {(othersMounted || id === page) && <Page active={id === page} />}
                </section>
              );
            })}
          </main>
        </div>
      </div>
    </FlavorContext.Provider>
  );
}
