import type { PageProps } from '../types';
import './uninstaller.css';

export function UninstallerPage(_props: PageProps) {
  return <div class="page page-uninstaller" data-page="uninstaller" />;
}
