import type { PageProps } from './types';

export function SettingsPage(_props: PageProps) {
  return <div class="page" data-page="settings" />;
}
