import type { PageProps } from '../types';
import './settings.css';

export function SettingsPage(_props: PageProps) {
  return <div class="page page-settings" data-page="settings" />;
}
