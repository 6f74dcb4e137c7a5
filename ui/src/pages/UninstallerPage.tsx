import type { PageProps } from './types';

export function UninstallerPage(_props: PageProps) {
  return <div class="page" data-page="uninstaller" />;
}
